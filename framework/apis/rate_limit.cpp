/*
 * Counts requests per client network against the settings' rules and answers 429 once a window is
 * used up. Both middlewares ask skipRateLimitFor, look for a rule by labels and audience, and pass
 * it with a limiter id to checkRateLimit, which takes the limiter from a store kept inside the app
 * store. The first use builds that store together with a clean-up job and a settings handler; a
 * settings reload drops all three and the next counted request builds them again. A limiter takes
 * its limits from the rule when it is created, so this drop is what brings changed rules into
 * force.
 */
#include "framework/apis/rate_limit.h"

#include <utility>

#include "framework/apis/ip_list.h"
#include "framework/apis/rate_limiter.h"
#include "framework/apis/server/client_network.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/app_store_object.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/store/store.h"

namespace qs::apis {

namespace {

using LimitersStore = store::Store<std::shared_ptr<rateLimiter>>;

// Binds the clean-up job and the drop after a settings reload; runs once
// per store, under the app store's lock (it does not touch that store).
std::shared_ptr<LimitersStore> initRateLimitersStore(core::App& app) {
  auto limiters = std::make_shared<LimitersStore>();
  // The job holds only a weak pointer; a shared one would keep the limiters alive after the app
  // store let go of them.
  std::weak_ptr<LimitersStore> weak = limiters;
  (void)app.Cron().Add(kRateLimitersCronId, kRateLimitersCronExpr, [weak] {
    auto live = weak.lock();
    if (!live) return;
    for (const auto& limiter : live->Values()) limiter->clean();
  });
  app.OnSettingsReload().Bind(hook::Handler<core::SettingsReloadEvent>{
      [](core::SettingsReloadEvent& e) -> Status {
        // The rest of the reload runs first; if it fails, the counters stay.
        QS_TRY(e.Next());
        // This unbinds the handler that is running. The next initRateLimitersStore binds a new
        // one.
        if (e.App) destroyRateLimitersStore(*e.App);
        return ok();
      },
      std::string(kRateLimitersSettingsHookId), 0});
  return limiters;
}

std::shared_ptr<LimitersStore> rateLimitersStore(core::App& app) {
  return core::AppStoreObject<LimitersStore>(app, kRateLimitersStoreKey,
                                             [&app] { return initRateLimitersStore(app); });
}

core::RateLimitsConfig rateLimitsOf(core::App& app) {
  const auto settings = app.Settings();
  return settings ? settings->rateLimits() : core::RateLimitsConfig{};
}

bool skipRateLimitFor(core::RequestEvent& e, const core::RateLimitsConfig& config) {
  if (!config.Enabled) return true;
  if (e.HasSuperuserAuth()) return true;
  return isIPInList(config.ExcludedIPs, e.RealIP());
}

}  // namespace

void destroyRateLimitersStore(core::App& app) {
  // The handler and the job go along with the store because building the next store adds both
  // again.
  app.OnSettingsReload().Unbind({kRateLimitersSettingsHookId});
  app.Cron().Remove(kRateLimitersCronId);
  app.Store().Remove(kRateLimitersStoreKey);
}

std::vector<std::string> defaultRateLimitLabels(const core::RequestEvent& e) {
  std::string withMethod = e.Request->Method;
  withMethod.push_back(' ');
  withMethod += e.Request->Path;
  return {std::move(withMethod), e.Request->Path};
}

std::vector<std::string> defaultRateLimitAudience(const core::RequestEvent& e) {
  if (e.Auth) return {"", "@auth"};
  return {"", "@guest"};
}

bool skipRateLimit(core::RequestEvent& e) { return skipRateLimitFor(e, rateLimitsOf(*e.App)); }

Status checkRateLimit(core::RequestEvent& e, std::string_view limiterId, const core::RateLimitRule& rule) {
  // Checked here as well because callers may bring a rule that was not chosen by audience. Any
  // other audience text, the empty one included, applies to everybody.
  if (rule.Audience == "@auth" && !e.Auth) return ok();
  if (rule.Audience == "@guest" && e.Auth) return ok();

  auto limiters = rateLimitersStore(*e.App);
  if (!limiters) {
    e.App->Logger().Warn("Failed to retrieve app rate limiters store");
    return ok();
  }
  // The rule's limits matter only when the id is new; a later call with the same id gets the
  // existing limiter and its limits.
  auto limiter =
      limiters->GetOrSet(limiterId, [&rule] { return std::make_shared<rateLimiter>(rule.MaxRequests, rule.Duration); });
  if (!limiter) {
    e.App->Logger().Warn("Failed to retrieve app rate limiter", {{"id", std::string(limiterId)}});
    return ok();
  }
  // The key is the client's network as clientNetworkOf gives it, so addresses that map to the same
  // text share one counter.
  const std::string key = server::clientNetworkOf(e.RealIP());
  if (key.empty()) {
    e.App->Logger().Warn("Empty rate limit client key");
    return ok();
  }
  if (!limiter->isAllowed(key)) {
    return fail(e.TooManyRequestsError("", Error("triggered rate limit rule: " + rule.String())));
  }
  return ok();
}

Status checkCollectionRateLimit(core::RequestEvent& e, const core::Collection& collection,
                                const std::vector<std::string>& actions) {
  const core::RateLimitsConfig config = rateLimitsOf(*e.App);
  if (skipRateLimitFor(e, config)) return ok();

  std::vector<std::string> labels;
  // Two labels for each action plus the two route labels: two actions make six.
  labels.reserve(actions.size() * 2 + 2);
  // For "posts" with the actions "authWithPassword" and "auth" the order is
  // posts:authWithPassword, posts:auth, *:authWithPassword, *:auth, then method with path, then
  // path. The separate loops keep every collection label ahead of the wildcards.
  for (const auto& action : actions) labels.push_back(collection.Name + ":" + action);
  for (const auto& action : actions) labels.push_back("*:" + action);
  for (auto& label : defaultRateLimitLabels(e)) labels.push_back(std::move(label));

  auto rule = config.FindRateLimitRule(labels, defaultRateLimitAudience(e));
  if (!rule) return ok();

  // Uses the route pattern, not the path, so requests that differ only in other path values share
  // a counter. The audience at the end keeps guests and signed-in users in separate limiters, each
  // with its own maximum.
  std::string id = collection.Id;
  id += e.Request->Pattern;
  for (const auto& action : actions) id += action;
  id += rule->Audience;
  return checkRateLimit(e, id, *rule);
}

Middleware collectionPathRateLimit(std::string collectionPathParam, std::vector<std::string> actions) {
  return Middleware{[param = std::move(collectionPathParam), actions = std::move(actions)](
                        core::RequestEvent& e) -> Status {
                      // An unknown collection answers 404 here, before anything is counted.
                      QS_ASSIGN_OR_RETURN(auto collection,
                                          pathCollectionOr404(e, param, "Missing or invalid collection context."));
                      QS_TRY(checkCollectionRateLimit(e, *collection, actions));
                      return e.Next();
                    },
                    std::string(kRateLimitMiddlewareId), kRateLimitMiddlewarePriority};
}

Middleware RateLimit() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      const core::RateLimitsConfig config = rateLimitsOf(*e.App);
                      if (!skipRateLimitFor(e, config)) {
                        if (auto rule =
                                config.FindRateLimitRule(defaultRateLimitLabels(e), defaultRateLimitAudience(e))) {
                          // The id comes from the rule, not from the request, so all paths that
                          // match the prefix rule "/api/" use up the same window. A refusal
                          // returns here and the handler does not run.
                          QS_TRY(checkRateLimit(e, rule->Label + rule->Audience, *rule));
                        }
                      }
                      return e.Next();
                    },
                    std::string(kRateLimitMiddlewareId), kRateLimitMiddlewarePriority};
}

}  // namespace qs::apis
