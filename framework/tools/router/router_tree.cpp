/*
 * Middleware exclusions and route lookups both work on one tree of groups and routes. Unbinding
 * records ids at the nodes, and forEachChainMiddleware reads those records later, when it picks
 * what goes into a route's chain. The lookups run on walkRoutes, which hands each route to a
 * visitor with the groups above it, and they compare the full text that routePattern joins from
 * that context.
 */
#include "framework/tools/router/router_tree.h"

#include <re2/re2.h>

#include <algorithm>

namespace qs::router {

bool RouterNode::excludes(std::string_view id) const {
  return excludedMiddlewares_ && excludedMiddlewares_->find(id) != excludedMiddlewares_->end();
}

void RouterNode::exclude(std::string_view id) {
  if (!excludedMiddlewares_) excludedMiddlewares_.emplace();
  excludedMiddlewares_->emplace(id);
}

void RouterNode::unexclude(std::string_view id) {
  if (!excludedMiddlewares_) return;
  // The search takes a string_view through the set's transparent comparison, and erasing by
  // iterator then needs no temporary string.
  if (auto it = excludedMiddlewares_->find(id); it != excludedMiddlewares_->end()) excludedMiddlewares_->erase(it);
}

void GroupNode::unbind(std::string_view id) {
  // A handler without an id reports an empty one, so excluding "" would drop every such handler
  // from the chain.
  if (id.empty()) return;
  eraseMiddlewares(id);
  // Last to first, over the children that exist now; later children
  // carry no exclusion.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->unbind(id);
  exclude(id);
}

void RouteNode::unbind(std::string_view id) {
  if (id.empty()) return;
  eraseMiddlewares(id);
  exclude(id);
}

namespace {

Status walk(const GroupNode& group, std::vector<const GroupNode*>& parents,
            const std::function<Status(const RouteContext&)>& visit) {
  for (const auto& child : group.children()) {
    if (const auto* sub = dynamic_cast<const GroupNode*>(child.get())) {
      parents.push_back(&group);
      Status st = walk(*sub, parents, visit);
      // The stack is popped before the error check, so `parents` is restored on failure too.
      parents.pop_back();
      QS_TRY(st);
    } else if (const auto* route = dynamic_cast<const RouteNode*>(child.get())) {
      // For a route in group v1 under api under the root, `parents` is [root, api] and `group` is
      // v1. The context refers to the live stack, so a visitor must not keep it.
      QS_TRY(visit(RouteContext{parents, group, *route}));
    } else {
      return fail("invalid Group item type");
    }
  }
  return ok();
}

}  // namespace

Status walkRoutes(const GroupNode& root, const std::function<Status(const RouteContext&)>& visit) {
  std::vector<const GroupNode*> parents;
  return walk(root, parents, visit);
}

std::string routePattern(const RouteContext& ctx) {
  std::string out;
  if (!ctx.route.Method.empty()) {
    out += ctx.route.Method;
    out.push_back(' ');
  }
  // No slash is added or merged: GET with prefix "/api" and path "/users" gives "GET /api/users",
  // but "/api/" would give "GET /api//users".
  for (const GroupNode* p : ctx.parents) out += p->Prefix;
  out += ctx.group.Prefix;
  out += ctx.route.Path;
  return out;
}

void forEachChainMiddleware(const RouteContext& ctx, const ChainBinder& bind) {
  const GroupNode& group = ctx.group;
  const RouteNode& route = ctx.route;
  // The id is read right before each bind: binding writes a generated id
  // into a handler that had none.
  for (const GroupNode* p : ctx.parents) {
    for (size_t i = 0; i < p->middlewareCount(); ++i) {
      const std::string& id = p->middlewareId(i);
      // Groups between `p` and the route's own group are not asked; unbind covers them by
      // excluding the id at each node below.
      if (!p->excludes(id) && !group.excludes(id) && !route.excludes(id)) bind(p, nullptr, i);
    }
  }
  for (size_t i = 0; i < group.middlewareCount(); ++i) {
    const std::string& id = group.middlewareId(i);
    if (!group.excludes(id) && !route.excludes(id)) bind(&group, nullptr, i);
  }
  for (size_t i = 0; i < route.middlewareCount(); ++i) {
    if (!route.excludes(route.middlewareId(i))) bind(nullptr, &route, i);
  }
}

std::string stripWildcard(std::string_view pattern) {
  static const RE2 kTrailingRest(R"(/{.+\.\.\.}$)");
  std::string out(pattern);
  RE2::Replace(&out, kTrailingRest, "/");
  return out;
}

bool hasRoute(const GroupNode& root, std::string_view method, std::string_view path) {
  std::string target;
  if (!method.empty()) {
    target.reserve(method.size() + 1 + path.size());
    for (char c : method) target.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    target.push_back(' ');
  }
  target += path;
  // With both sides stripped, "GET /files/" finds a route registered as "GET /files/{path...}".
  const std::string strippedTarget = stripWildcard(target);
  bool found = false;
  (void)walkRoutes(root, [&](const RouteContext& ctx) -> Status {
    const std::string pattern = routePattern(ctx);
    if (pattern == target || stripWildcard(pattern) == strippedTarget) {
      found = true;
      return fail("found");  // stops the walk
    }
    return ok();
  });
  return found;
}

bool hasCatchAllRoute(const GroupNode& root) {
  bool found = false;
  (void)walkRoutes(root, [&](const RouteContext& ctx) -> Status {
    if (!ctx.route.Method.empty()) return ok();
    const std::string pattern = routePattern(ctx);
    const std::string_view p = pattern;
    // "/{...}" is 6 bytes, so a longer text has a name in it. The search for a second slash rules
    // out "/{id}/{rest...}", which needs two segments.
    const bool restOfPath = p.size() > 6 && p.starts_with("/{") && p.ends_with("...}") &&
                            p.find('/', 1) == std::string_view::npos;
    if (p == "/" || restOfPath) {
      found = true;
      return fail("found");
    }
    return ok();
  });
  return found;
}

}  // namespace qs::router
