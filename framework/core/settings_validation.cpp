// Validation of the settings document: per section, per field the first
// failing check, nested by section and list index.

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/settings.h"
#include "framework/tools/cron/schedule.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {

namespace v = validation;
using Check = std::optional<Error>;
using validation::errorOf;

// Checks a settings record field by field and returns either ok or one error tree whose keys
// follow the shape of the settings. Each Validate method fills its own local error map through
// put, which ignores passing checks, and result turns that map into a Status.
// validateSettingsRecord calls the section methods and files each outcome under the section's key,
// so a bad SMTP host ends up at smtp, then host. No section stops another, so one pass reports
// failures from all of them. The methods share no state and change nothing in the settings.
constexpr std::string_view kRuleLabelPattern =
    R"(^(\w+\ \/[\w\/-]*|\/[\w\/-]*|^\w+\:\w+|\*\:\w+|\w+)$)";

// The first failure of a field's checks, listed in order.
Check first(std::initializer_list<Check> checks) {
  // The caller's braces have already evaluated each check, so list order decides which error is
  // reported, not which checks run. A check therefore can't rely on an earlier one having passed.
  for (const auto& c : checks) {
    if (c) return c;
  }
  return std::nullopt;
}

// When the condition is false the value isn't looked at, so a disabled section may leave the field
// blank.
Check requiredWhen(bool condition, const Any& value) {
  return condition ? v::required(value) : std::nullopt;
}

void put(v::Errors& errs, std::string key, Check err) {
  if (err) errs.set(std::move(key), std::move(*err));
}

// Overload for nested Validate calls: the inner error becomes the value under key, which adds one
// level to the tree.
void put(v::Errors& errs, std::string key, const Status& st) {
  if (!st) errs.set(std::move(key), st.error());
}

Status result(const v::Errors& errs) {
  if (auto err = errs.toError()) return fail(*err);
  return ok();
}

// Each item of a list of addresses: required, then an IP or subnet.
Check eachIPOrSubnet(const std::vector<std::string>& items) {
  v::Errors errs;
  // Bad items don't end the loop; each gets its own entry under its zero-based index.
  for (size_t i = 0; i < items.size(); ++i) {
    const Any item(items[i]);
    put(errs, std::to_string(i), first({v::required(item), v::ipOrSubnet(item)}));
  }
  return errs.toError();
}

// A rule conflicts with an earlier one when one's label@@audience key is a
// prefix of the other's, so an empty audience covers every audience of the
// same label.
Check checkUniqueRuleLabel(const std::vector<RateLimitRule>& rules) {
  std::vector<std::string> seen;
  seen.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    // With label /api/, an empty audience gives "/api/@@", a prefix of "/api/@@@guest", so the two
    // conflict. @guest and @auth can coexist, since neither key starts the other. The separator
    // also keeps /api/ apart from /api/users, because "/api/@@" doesn't begin "/api/users@@".
    const std::string key = rules[i].Label + "@@" + rules[i].Audience;
    for (const auto& earlier : seen) {
      // Both directions are tested because the rule with the empty audience may come before or
      // after the specific one.
      if (key.starts_with(earlier) || earlier.starts_with(key)) {
        v::Errors labelErr;
        labelErr.set("label", v::newError("validation_conflicting_rate_limit_rule",
                                          "Rate limit rule configuration with label {{.label}} already exists or "
                                          "conflicts with another rule.",
                                          {{"label", Any(rules[i].Label)}}));
        v::Errors errs;
        // The error sits at the later rule's index, then label, the same shape eachRule produces.
        // The search ends at the first conflict.
        errs.set(std::to_string(i), *labelErr.toError());
        return errs.toError();
      }
    }
    seen.push_back(key);
  }
  return std::nullopt;
}

Check eachRule(const std::vector<RateLimitRule>& rules) {
  v::Errors errs;
  for (size_t i = 0; i < rules.size(); ++i) put(errs, std::to_string(i), rules[i].Validate());
  return errs.toError();
}

Check cronExpression(const std::string& expr) {
  // An empty expression means no schedule is set, which is valid, so it never reaches the parser.
  if (expr.empty()) return std::nullopt;
  auto schedule = cron::NewSchedule(expr);
  if (schedule) return std::nullopt;
  return v::newError("validation_invalid_cron", schedule.error().message());
}

}  // namespace

Status SMTPConfig::Validate() const {
  v::Errors errs;
  put(errs, "host", first({requiredWhen(Enabled, Any(Host)), v::isHost(Any(Host))}));
  put(errs, "port", first({requiredWhen(Enabled, Any(Port)), v::minValue(Any(Port), 0)}));
  put(errs, "authMethod", v::inStrings(Any(AuthMethod), {"LOGIN", "PLAIN"}));
  put(errs, "localName", v::isHost(Any(LocalName)));
  return result(errs);
}

Status S3Config::Validate() const {
  v::Errors errs;
  put(errs, "endpoint", first({v::isURL(Any(Endpoint)), requiredWhen(Enabled, Any(Endpoint))}));
  put(errs, "bucket", requiredWhen(Enabled, Any(Bucket)));
  put(errs, "region", requiredWhen(Enabled, Any(Region)));
  put(errs, "accessKey", requiredWhen(Enabled, Any(AccessKey)));
  put(errs, "secret", requiredWhen(Enabled, Any(Secret)));
  return result(errs);
}

Status BackupsConfig::Validate() const {
  v::Errors errs;
  // Runs whatever the Cron value is; failures nest under s3 inside the backups error.
  put(errs, "s3", S3.Validate());
  put(errs, "cron", cronExpression(Cron));
  // Presence is demanded only with a schedule, but the minimum of 1 is checked either way.
  put(errs, "cronMaxKeep", first({requiredWhen(!Cron.empty(), Any(CronMaxKeep)), v::minValue(Any(CronMaxKeep), 1)}));
  return result(errs);
}

Status MetaConfig::Validate() const {
  v::Errors errs;
  // "#1a2b3c" has 7 characters and fits; the short form "#abc" has 4 and fails on length.
  put(errs, "accentColor", first({v::length(Any(AccentColor), 7, 7), v::isHexColor(Any(AccentColor))}));
  put(errs, "appName", first({v::required(Any(AppName)), v::length(Any(AppName), 1, 255)}));
  put(errs, "appURL", first({v::required(Any(AppURL)), v::isURL(Any(AppURL))}));
  put(errs, "senderName", first({v::required(Any(SenderName)), v::length(Any(SenderName), 1, 255)}));
  put(errs, "senderAddress", first({v::isEmail(Any(SenderAddress)), v::required(Any(SenderAddress))}));
  return result(errs);
}

Status RateLimitRule::Validate() const {
  v::Errors errs;
  // The pattern accepts "POST /api/x", "/api/", "users:create", "*:create" and "users". It rejects
  // "users:", which lacks the part after the colon.
  put(errs, "label", first({v::required(Any(Label)), v::match(Any(Label), kRuleLabelPattern)}));
  put(errs, "maxRequests", first({v::required(Any(MaxRequests)), v::minValue(Any(MaxRequests), 1)}));
  put(errs, "duration", first({v::required(Any(Duration)), v::minValue(Any(Duration), 1)}));
  put(errs, "audience", v::inStrings(Any(Audience), {"@guest", "@auth"}));
  return result(errs);
}

Status RateLimitsConfig::Validate() const {
  v::Errors errs;
  // Rules: required while enabled, then unique labels, then each rule.
  const Any rulesPresence = Rules.empty() ? Any() : Any(true);
  // A label conflict hides the per-rule errors: if rule 1 repeats rule 0's label and also has
  // maxRequests -5, only the conflict is reported.
  put(errs, "rules", first({requiredWhen(Enabled, rulesPresence), checkUniqueRuleLabel(Rules), eachRule(Rules)}));
  put(errs, "excludedIPs", eachIPOrSubnet(ExcludedIPs));
  return result(errs);
}

Status TrustedProxyConfig::Validate() const {
  v::Errors errs;
  put(errs, "proxyIPs", eachIPOrSubnet(ProxyIPs));
  return result(errs);
}

Status BatchConfig::Validate() const {
  v::Errors errs;
  put(errs, "maxRequests", first({requiredWhen(Enabled, Any(MaxRequests)), v::minValue(Any(MaxRequests), 0)}));
  put(errs, "timeout", first({requiredWhen(Enabled, Any(Timeout)), v::minValue(Any(Timeout), 0)}));
  put(errs, "maxBodySize", v::minValue(Any(MaxBodySize), 0));
  return result(errs);
}

Status LogsConfig::Validate() const {
  v::Errors errs;
  put(errs, "maxDays", v::minValue(Any(static_cast<int64_t>(MaxDays)), 0));
  put(errs, "maxSize", v::minValue(Any(MaxSize), kMinLogsMaxSize));
  return result(errs);
}

Status validateSettingsRecord(const SettingsRecord& s) {
  v::Errors errs;
  put(errs, "superuserIPs", eachIPOrSubnet(s.SuperuserIPs));
  put(errs, "smtp", errorOf(s.SMTP.Validate()));
  put(errs, "backups", errorOf(s.Backups.Validate()));
  put(errs, "s3", errorOf(s.S3.Validate()));
  put(errs, "meta", errorOf(s.Meta.Validate()));
  put(errs, "rateLimits", errorOf(s.RateLimits.Validate()));
  put(errs, "trustedProxy", errorOf(s.TrustedProxy.Validate()));
  put(errs, "batch", errorOf(s.Batch.Validate()));
  put(errs, "logs", errorOf(s.Logs.Validate()));
  return result(errs);
}

}  // namespace qs::core
