#pragma once

// The framework's router, generic over the event its handlers receive (T
// derives from router::Event). Routes are registered in a tree of groups;
// each group adds a path prefix and middlewares, and a middleware is a
// hook handler with an id and a priority, so a middleware bound high up
// can be replaced by id or excluded further down. Nothing is matched at
// registration: BuildMux walks the finished tree once, turns every route
// into one mux pattern and one ready chain, and returns the mux as the
// server's handler. Registration and BuildMux belong to start-up (no
// locks); the returned handler serves requests concurrently.
//
// A route's chain holds, in binding order, the middlewares of its groups
// from the root down, then its own, sorted by priority (lower first;
// equal priorities keep that order; a handler whose id is already in the
// chain takes that one's place). The route's action always runs last.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/hook/hook.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/event.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/mux.h"
#include "framework/tools/router/request_scope.h"
#include "framework/tools/router/router_tree.h"

namespace qs::router {

template <class T>
concept RouterEvent = std::derived_from<T, Event>;

template <RouterEvent T>
using HandlerPtr = std::shared_ptr<hook::Handler<T>>;

// The middleware list and its operations, shared by groups and routes.
template <RouterEvent T, class Self, class Node>
class WithMiddlewares : public Node {
 public:
  // In binding order. The handlers are shared: binding into a chain may
  // write a generated id into one, which it then keeps.
  std::vector<HandlerPtr<T>> Middlewares;

  // Appends the handler; its id (when not empty) is no longer excluded at
  // this node (nodes below keep their exclusions).
  Self& Bind(HandlerPtr<T> handler) {
    if (!handler) return self();
    const std::string id = handler->Id;
    Middlewares.push_back(std::move(handler));
    if (!id.empty()) this->unexclude(id);
    return self();
  }
  Self& Bind(hook::Handler<T> handler) { return Bind(std::make_shared<hook::Handler<T>>(std::move(handler))); }
  Self& Bind(const std::vector<HandlerPtr<T>>& handlers) {
    for (const auto& h : handlers) Bind(h);
    return self();
  }
  template <class... Hs>
    requires(sizeof...(Hs) > 1)
  Self& Bind(Hs&&... handlers) {
    (Bind(std::forward<Hs>(handlers)), ...);
    return self();
  }

  // Appends each function as a handler with no id and priority 0.
  template <class... Fs>
  Self& BindFunc(Fs&&... fns) {
    (Middlewares.push_back(std::make_shared<hook::Handler<T>>(
         hook::Handler<T>{hook::HandlerFunc<T>(std::forward<Fs>(fns)), std::string(), 0})),
     ...);
    return self();
  }

  // Removes the handlers with these ids and excludes the ids here (for a
  // group also at every group and route below it that exists now).
  template <class... Ids>
  Self& Unbind(const Ids&... ids) {
    (this->unbind(std::string_view(ids)), ...);
    return self();
  }
  Self& Unbind(const std::vector<std::string>& ids) {
    for (const auto& id : ids) this->unbind(id);
    return self();
  }

  [[nodiscard]] size_t middlewareCount() const override { return Middlewares.size(); }
  [[nodiscard]] const std::string& middlewareId(size_t index) const override { return Middlewares[index]->Id; }

 protected:
  void eraseMiddlewares(std::string_view id) override {
    std::erase_if(Middlewares, [&](const HandlerPtr<T>& h) { return h->Id == id; });
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

template <RouterEvent T>
class Route final : public WithMiddlewares<T, Route<T>, RouteNode> {
 public:
  // The final handler, run after every middleware.
  hook::HandlerFunc<T> Action;
};

template <RouterEvent T>
class RouterGroup : public WithMiddlewares<T, RouterGroup<T>, GroupNode> {
 public:
  using ActionFunc = hook::HandlerFunc<T>;

  // Appends a new empty group with the prefix.
  RouterGroup& Group(std::string prefix) {
    auto group = std::make_unique<RouterGroup>();
    group->Prefix = std::move(prefix);
    return this->addChild(std::move(group));
  }

  // Appends a route with exactly this method (no case change; empty for
  // every method) and path.
  router::Route<T>& Route(std::string method, std::string path, ActionFunc action) {
    auto route = std::make_unique<router::Route<T>>();
    route->Method = std::move(method);
    route->Path = std::move(path);
    route->Action = std::move(action);
    return this->addChild(std::move(route));
  }

  router::Route<T>& Any(std::string path, ActionFunc action) { return Route("", std::move(path), std::move(action)); }
  router::Route<T>& GET(std::string path, ActionFunc action) { return Route("GET", std::move(path), std::move(action)); }
  router::Route<T>& SEARCH(std::string path, ActionFunc action) {
    return Route("SEARCH", std::move(path), std::move(action));
  }
  router::Route<T>& POST(std::string path, ActionFunc action) { return Route("POST", std::move(path), std::move(action)); }
  router::Route<T>& DELETE(std::string path, ActionFunc action) {
    return Route("DELETE", std::move(path), std::move(action));
  }
  router::Route<T>& PATCH(std::string path, ActionFunc action) {
    return Route("PATCH", std::move(path), std::move(action));
  }
  router::Route<T>& PUT(std::string path, ActionFunc action) { return Route("PUT", std::move(path), std::move(action)); }
  router::Route<T>& HEAD(std::string path, ActionFunc action) { return Route("HEAD", std::move(path), std::move(action)); }
  router::Route<T>& OPTIONS(std::string path, ActionFunc action) {
    return Route("OPTIONS", std::move(path), std::move(action));
  }

  // Whether a route with this method and path is registered below this
  // group (prefixes counted from here); a trailing "{name...}" counts as
  // the bare directory, so GET "/_/" finds "GET /_/{path...}".
  [[nodiscard]] bool HasRoute(std::string_view method, std::string_view path) const {
    return hasRoute(*this, method, path);
  }
};

using EventCleanupFunc = std::function<void()>;

// What the event factory makes for one request: the event and, when the
// factory needs one, a clean-up run after the chain (before the event is
// destroyed).
template <RouterEvent T>
struct EventWithCleanup {
  std::unique_ptr<T> Event;
  EventCleanupFunc Cleanup;
};

template <RouterEvent T>
using EventFactoryFunc = std::function<EventWithCleanup<T>(ResponseWriter&, Request&)>;

template <RouterEvent T>
class Router final : public RouterGroup<T> {
 public:
  explicit Router(EventFactoryFunc<T> eventFactory)
      : eventFactory_(std::make_shared<const EventFactoryFunc<T>>(std::move(eventFactory))) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Builds the mux from the tree as it stands; later changes to the tree
  // do not reach the returned handler. Unless a route without a method
  // takes every path ("/" or "/{name...}"), a catch-all route "/" is added
  // first (and kept) that answers 404 "The requested resource wasn't
  // found." after the root's middlewares. Fails for a malformed pattern or
  // two conflicting ones.
  [[nodiscard]] Result<HTTPHandler> BuildMux() {
    if (!hasCatchAllRoute(*this)) {
      this->Any("/", [](T&) -> qs::Status { return fail(NewNotFoundError("")); });
    }
    auto mux = std::make_shared<Mux>();
    QS_TRY(walkRoutes(*this, [&](const RouteContext& ctx) -> qs::Status {
      const auto& route = static_cast<const router::Route<T>&>(ctx.route);
      auto chain = std::make_shared<hook::Hook<T>>();
      forEachChainMiddleware(ctx, [&](const GroupNode* group, const RouteNode* owner, size_t index) {
        const auto& list = group ? static_cast<const RouterGroup<T>*>(group)->Middlewares
                                 : static_cast<const router::Route<T>*>(owner)->Middlewares;
        chain->Bind(list[index]);
      });
      return mux->Handle(routePattern(ctx), requestFunc(std::move(chain), route.Action));
    }));
    return HTTPHandler([mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); });
  }

 private:
  // Runs once per matching request, on the thread serving it.
  HTTPHandler requestFunc(std::shared_ptr<hook::Hook<T>> chain, hook::HandlerFunc<T> action) const {
    return [chain = std::move(chain), action = std::move(action), factory = eventFactory_](ResponseWriter& w,
                                                                                          Request& r) {
      RequestScope scope(w, r);
      EventWithCleanup<T> made = *factory ? (*factory)(scope.writer(), r) : EventWithCleanup<T>{};
      if (!made.Event) {
        ErrorHandler(scope.writer(), r, NewInternalServerError("", Error("the event factory made no event")));
      } else if (qs::Status st = chain->Trigger(*made.Event, action); !st) {
        ErrorHandler(scope.writer(), r, st.error());
      }
      if (made.Cleanup) made.Cleanup();
    };
  }

  std::shared_ptr<const EventFactoryFunc<T>> eventFactory_;
};

template <RouterEvent T>
[[nodiscard]] std::unique_ptr<Router<T>> NewRouter(EventFactoryFunc<T> eventFactory) {
  return std::make_unique<Router<T>>(std::move(eventFactory));
}

}  // namespace qs::router
