#pragma once

// The untyped part of the route tree: groups with a prefix and children,
// routes with a method and a path, the middleware ids each node excludes,
// and the walks over the tree (unbinding, building patterns and chains,
// finding routes). The typed layer (router.h) adds the middleware
// handlers and the route actions.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::router {

class GroupNode;
class RouteNode;

// What groups and routes share: their own middleware list (held by the
// typed layer, seen here by id) and the ids excluded at the node.
class RouterNode {
 public:
  virtual ~RouterNode() = default;

  [[nodiscard]] virtual size_t middlewareCount() const = 0;
  [[nodiscard]] virtual const std::string& middlewareId(size_t index) const = 0;

  [[nodiscard]] bool excludes(std::string_view id) const;
  // Removes every own middleware with the id and excludes the id here
  // (and, for a group, at every node below it that exists now). An empty
  // id changes nothing.
  virtual void unbind(std::string_view id) = 0;

 protected:
  RouterNode() = default;
  virtual void eraseMiddlewares(std::string_view id) = 0;
  void exclude(std::string_view id);
  void unexclude(std::string_view id);

 private:
  // Absent until first needed.
  std::optional<std::set<std::string, std::less<>>> excludedMiddlewares_;
};

class GroupNode : public RouterNode {
 public:
  std::string Prefix;

  void unbind(std::string_view id) override;
  [[nodiscard]] const std::vector<std::unique_ptr<RouterNode>>& children() const { return children_; }

 protected:
  // Appends a child and returns it.
  template <class N>
  N& addChild(std::unique_ptr<N> child) {
    N& ref = *child;
    children_.push_back(std::move(child));
    return ref;
  }

 private:
  std::vector<std::unique_ptr<RouterNode>> children_;  // in registration order
};

class RouteNode : public RouterNode {
 public:
  std::string Method;  // as given; empty for every method
  std::string Path;

  void unbind(std::string_view id) override;
};

// A route with the groups above it: `parents` from the root down, not
// including `group`, the route's own group.
struct RouteContext {
  const std::vector<const GroupNode*>& parents;
  const GroupNode& group;
  const RouteNode& route;
};

// Visits every route below `root` in registration order (depth first);
// stops at the first error of the visitor. A child that is neither a group
// nor a route stops the walk with "invalid Group item type".
[[nodiscard]] Status walkRoutes(const GroupNode& root, const std::function<Status(const RouteContext&)>& visit);

// The mux pattern of a route: "METHOD " when it has a method, then the
// prefixes from the root down and the route's path, joined as they are.
[[nodiscard]] std::string routePattern(const RouteContext& ctx);

// Calls `bind` for each middleware that goes into the route's chain, in
// binding order: the parents' from the root down, then the group's, then
// the route's; each unless its id is excluded at its own node, at the
// route's group or at the route. Exactly one of the two node pointers is
// set: the group or the route that holds the middleware at `index`.
using ChainBinder = std::function<void(const GroupNode* group, const RouteNode* route, size_t index)>;
void forEachChainMiddleware(const RouteContext& ctx, const ChainBinder& bind);

// Whether a route with this method (upper-cased; empty for none) and path
// is registered below `root`, a trailing "{name...}" counting as the bare
// directory.
[[nodiscard]] bool hasRoute(const GroupNode& root, std::string_view method, std::string_view path);

// The text with a trailing "/{...}" rest-of-path wildcard cut back to "/"
// (from the leftmost "/{" that starts such a match).
[[nodiscard]] std::string stripWildcard(std::string_view pattern);

// Whether a route without a method already takes every path ("/" or
// "/{name...}"), so that no catch-all may be added.
[[nodiscard]] bool hasCatchAllRoute(const GroupNode& root);

}  // namespace qs::router
