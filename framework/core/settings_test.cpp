/*
 * Exercises the settings at three levels: the plain record functions (writing, masking,
 * overlaying, validating), the objects built on them (merge, clone, rate-limit lookup), and a real
 * app over a temporary data directory. The table-driven tests start from defaultSettingsRecord(),
 * apply one edit and compare the outcome. The app tests look at both ends, the live object and the
 * raw _params row, and count successful reloads through a bound handler. The encryption key and
 * the cloud switch are process-wide environment variables, so each has to be set before the reload
 * or save that depends on it and cleared afterwards.
 */
#include "framework/core/settings.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/migrations/initial_schema.h"

#include "framework/core/base_app.h"
#include "framework/core/core_test_support.h"
#include "framework/core/param.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {
namespace {

using testing::TempDir;

// The exact text of the default document, compared byte for byte here and with the stored row in
// the app tests. A changed default, a new field or a different key order must be repeated in it.
// The SMTP password appears as "" while the two S3 sections have no "secret" key, because only the
// latter is left out when empty.
constexpr const char* kDefaultsJSON =
    R"({"superuserIPs":[],)"
    R"("smtp":{"enabled":false,"port":587,"host":"smtp.example.com","username":"","password":"","authMethod":"",)"
    R"("tls":false,"localName":""},)"
    R"("backups":{"cron":"","cronMaxKeep":3,"s3":{"enabled":false,"bucket":"","region":"","endpoint":"",)"
    R"("accessKey":"","forcePathStyle":false}},)"
    R"("s3":{"enabled":false,"bucket":"","region":"","endpoint":"","accessKey":"","forcePathStyle":false},)"
    R"("meta":{"accentColor":"#1055c9","appName":"Dava","appURL":"http://localhost:8090","senderName":"Support",)"
    R"("senderAddress":"support@example.com","hideControls":false},)"
    R"("rateLimits":{"rules":[{"label":"*:auth","audience":"","duration":3,"maxRequests":2},)"
    R"({"label":"*:requestEmailChange","audience":"","duration":300,"maxRequests":3},)"
    R"({"label":"*:create","audience":"","duration":5,"maxRequests":20},)"
    R"({"label":"/api/batch","audience":"","duration":1,"maxRequests":3},)"
    R"({"label":"/api/","audience":"","duration":10,"maxRequests":300}],"excludedIPs":[],"enabled":false},)"
    R"("trustedProxy":{"headers":[],"proxyIPs":["127.0.0.0/8","::1"],"useLeftmostIP":false},)"
    R"("batch":{"enabled":false,"maxRequests":50,"timeout":3,"maxBodySize":0},)"
    R"("logs":{"maxDays":5,"minLevel":0,"logIP":true,"logAuthId":false,"maxSize":536870912}})";

// The app's configuration receives this name, not the key itself; start() puts the key into the
// variable.
constexpr const char* kSettingsKeyEnv = "QS_SETTINGS_TEST_KEY";
// Thirty-two characters, the length of an AES-256 key. SecretsWithoutAKey shows that a
// five-character key is refused.
constexpr const char* kSettingsKey = "0123456789abcdef0123456789abcdef";

// The error filed under a dotted path of nested validation errors.
const Error* errorAt(const Error& err, const std::string& path) {
  // Descends one level for each dotted segment: "rateLimits.rules.1.label" looks up rateLimits,
  // rules, 1 and label in turn, list elements being filed under their index.
  const Error* current = &err;
  size_t start = 0;
  // The loop normally ends at the break after the last segment. With <= a path ending in a dot
  // still looks up its empty last key.
  while (start <= path.size()) {
    const size_t dot = path.find('.', start);
    const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // An error that holds no nested errors cannot be descended into, so a path longer than the
    // nesting gives nullptr.
    const validation::Errors* errs = validation::asErrors(*current);
    if (!errs) return nullptr;
    current = errs->find(key);
    if (!current) return nullptr;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

// Fills all three secret fields, each with a different value, so a failed check shows which one
// leaked or got lost.
SettingsRecord withSecrets() {
  SettingsRecord s = defaultSettingsRecord();
  s.SMTP.Password = "smtp-pass";
  s.S3.Secret = "s3-secret";
  s.Backups.S3.Secret = "backup-secret";
  return s;
}

// Pins the default values together with their key order, and checks that a new Settings object
// starts out new and passes its own validation.
TEST(SettingsDocument, DefaultsAreWrittenInFieldOrder) {
  auto json = marshalSettingsRecord(defaultSettingsRecord());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, kDefaultsJSON);
  auto settings = newDefaultSettings();
  EXPECT_TRUE(settings->IsNew());
  EXPECT_EQ(settings->PK(), "settings");
  EXPECT_EQ(settings->TableName(), "_params");
  EXPECT_TRUE(validateSettingsRecord(*settings)) << "the defaults are valid";
}

TEST(SettingsDocument, MaskedJSONDropsEverySecret) {
  auto masked = marshalMaskedSettingsRecord(withSecrets());
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->find("password"), std::string::npos);
  // This word is both the JSON key and a part of the two S3 values, so one search rules out all of
  // them.
  EXPECT_EQ(masked->find("secret"), std::string::npos);
  EXPECT_EQ(masked->find("smtp-pass"), std::string::npos);
  // The user name is followed directly by authMethod, which proves that the password key is gone
  // rather than blank.
  EXPECT_NE(masked->find(R"("username":"","authMethod")"), std::string::npos);

  auto full = marshalSettingsRecord(withSecrets());
  ASSERT_TRUE(full);
  for (const char* secret : {R"("password":"smtp-pass")", R"("secret":"s3-secret")", R"("secret":"backup-secret")"}) {
    EXPECT_NE(full->find(secret), std::string::npos) << secret;
  }

  auto settings = newDefaultSettings();
  // Loads the object through its record base, without the stored row or the encryption key being
  // involved. The new flag stays set, which the clone check at the end relies on.
  ASSERT_TRUE(unmarshalSettingsRecord(*full, *settings));
  EXPECT_EQ(settings->String(), *masked);
  auto clone = settings->Clone();
  ASSERT_TRUE(clone);
  // Would fail if Clone copied through the masked JSON, since the three secrets would be missing.
  EXPECT_EQ((*clone)->snapshot(), withSecrets()) << "a clone keeps the secrets";
  EXPECT_TRUE((*clone)->IsNew());
}

// Each case reads one document over the defaults. `expect` makes the same change by hand on a
// second default record, and comparing the whole records also catches a write to a field the case
// does not mention.
TEST(SettingsDocument, ReadingOverlays) {
  struct Case {
    const char* name;
    std::string json;
    std::function<void(SettingsRecord&)> expect;  // applied to the defaults
    std::string error;                            // "" when the read succeeds
  } cases[] = {
      {"absent keys keep their values", R"({"meta":{"appName":"Other"}})",
       [](SettingsRecord& s) { s.Meta.AppName = "Other"; }, ""},
      {"keys match regardless of case", R"({"META":{"APPNAME":"Caps"},"Smtp":{"Port":25}})",
       [](SettingsRecord& s) {
         // Both the section and the field are spelled in another letter case in the document, so
         // matching is checked at both levels.
         s.Meta.AppName = "Caps";
         s.SMTP.Port = 25;
       },
       ""},
      {"the last duplicate wins", R"({"batch":{"timeout":1,"timeout":9}})",
       [](SettingsRecord& s) { s.Batch.Timeout = 9; }, ""},
      {"a list replaces the list", R"({"rateLimits":{"rules":[{"label":"x","duration":1,"maxRequests":2}]}})",
       [](SettingsRecord& s) { s.RateLimits.Rules = {{"x", "", 1, 2}}; }, ""},
      {"null clears a list and leaves other fields", R"({"rateLimits":{"rules":null},"meta":null})",
       [](SettingsRecord& s) { s.RateLimits.Rules.clear(); }, ""},
      {"unknown keys are ignored", R"({"other":1,"logs":{"maxDays":2,"extra":true}})",
       [](SettingsRecord& s) { s.Logs.MaxDays = 2; }, ""},
      {"a log size budget past 32 bits", R"({"logs":{"maxSize":4294967296}})",
       [](SettingsRecord& s) { s.Logs.MaxSize = int64_t{1} << 32; }, ""},
      {"a wrong type fails and changes nothing", R"({"meta":{"appName":"Changed"},"smtp":{"port":"25"}})",
       [](SettingsRecord&) {}, "json: cannot unmarshal string into field smtp.port of type int"},
      {"a fraction is not an integer", R"({"batch":{"timeout":1.5}})", [](SettingsRecord&) {},
       "json: cannot unmarshal number into field batch.timeout of type int"},
      {"text that is not JSON", "c2VhbGVk", [](SettingsRecord&) {}, "?"},
      {"a trusted proxy stored before proxies were named keeps the loopback default",
       R"({"trustedProxy":{"headers":["X-Forwarded-For"],"useLeftmostIP":false}})",
       [](SettingsRecord& s) { s.TrustedProxy.Headers = {"X-Forwarded-For"}; }, ""},
      {"named proxies replace the default", R"({"trustedProxy":{"proxyIPs":["10.0.0.5","100.64.0.0/10"]}})",
       [](SettingsRecord& s) { s.TrustedProxy.ProxyIPs = {"10.0.0.5", "100.64.0.0/10"}; }, ""},
      {"an empty list names no proxy", R"({"trustedProxy":{"proxyIPs":[]}})",
       [](SettingsRecord& s) { s.TrustedProxy.ProxyIPs.clear(); }, ""},
  };
  for (const auto& c : cases) {
    SettingsRecord got = defaultSettingsRecord();
    Status st = unmarshalSettingsRecord(c.json, got);
    SettingsRecord want = defaultSettingsRecord();
    c.expect(want);
    // Compared before the outcome is looked at, so a failing read is held to the untouched
    // defaults too. In the wrong-type case the new appName must not survive the bad port.
    EXPECT_EQ(got, want) << c.name;
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      // "?" stands for any message: the read must fail, but the parser's wording is not pinned.
      if (c.error != "?") {
        EXPECT_EQ(st.error().message(), c.error) << c.name;
      }
    }
  }
}

// Each case breaks the valid defaults in one way and names where the error must be filed and with
// which code. Other errors may be present as well: enabling S3 leaves bucket and secret blank at
// once, and two cases each look at one of them.
TEST(SettingsValidation, CodesPerField) {
  using Edit = std::function<void(SettingsRecord&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string path;  // "" when the document is valid
    std::string code;
    // Left empty where only the code is compared, as for the cron expression.
    std::string message;
  } cases[] = {
      {"smtp disabled without host", [](SettingsRecord& s) { s.SMTP.Host = ""; }, "", "", ""},
      {"smtp enabled without host",
       [](SettingsRecord& s) {
         // The same blank host passes in the case above, where mail is off. Enabling the section
         // is what makes the field required.
         s.SMTP.Enabled = true;
         s.SMTP.Host = "";
       },
       "smtp.host", "validation_required", "cannot be blank"},
      {"smtp host", [](SettingsRecord& s) { s.SMTP.Host = "bad host"; }, "smtp.host", "validation_is_host",
       "must be a valid IP address or DNS name"},
      {"smtp port", [](SettingsRecord& s) { s.SMTP.Port = -1; }, "smtp.port",
       "validation_min_greater_equal_than_required", "must be no less than 0"},
      {"smtp enabled port 0",
       [](SettingsRecord& s) {
         // Zero does not break the lower bound of 0, as -1 does, but it counts as blank once mail
         // is enabled.
         s.SMTP.Enabled = true;
         s.SMTP.Port = 0;
       },
       "smtp.port", "validation_required", "cannot be blank"},
      {"smtp auth method", [](SettingsRecord& s) { s.SMTP.AuthMethod = "login"; }, "smtp.authMethod",
       "validation_in_invalid", "must be a valid value"},
      {"smtp local name", [](SettingsRecord& s) { s.SMTP.LocalName = "a b"; }, "smtp.localName", "validation_is_host",
       "must be a valid IP address or DNS name"},
      {"s3 enabled needs a bucket", [](SettingsRecord& s) { s.S3.Enabled = true; }, "s3.bucket",
       "validation_required", "cannot be blank"},
      {"s3 enabled needs a secret", [](SettingsRecord& s) { s.S3.Enabled = true; }, "s3.secret",
       "validation_required", "cannot be blank"},
      {"s3 endpoint URL first",
       [](SettingsRecord& s) {
         // Bucket and secret are still blank here, yet the malformed endpoint must be reported
         // under its own path.
         s.S3.Enabled = true;
         s.S3.Endpoint = "not a url";
       },
       "s3.endpoint", "validation_is_url", "must be a valid URL"},
      {"backups s3 nests", [](SettingsRecord& s) { s.Backups.S3.Enabled = true; }, "backups.s3.region",
       "validation_required", "cannot be blank"},
      {"backups cron", [](SettingsRecord& s) { s.Backups.Cron = "nope"; }, "backups.cron", "validation_invalid_cron",
       ""},
      {"backups without cron keep 0", [](SettingsRecord& s) { s.Backups.CronMaxKeep = 0; }, "", "", ""},
      {"backups with cron keep 0",
       [](SettingsRecord& s) {
         // A valid schedule, midnight every day. Keeping 0 backups is accepted without a schedule
         // and refused with one.
         s.Backups.Cron = "0 0 * * *";
         s.Backups.CronMaxKeep = 0;
       },
       "backups.cronMaxKeep", "validation_required", "cannot be blank"},
      {"backups keep -1", [](SettingsRecord& s) { s.Backups.CronMaxKeep = -1; }, "backups.cronMaxKeep",
       "validation_min_greater_equal_than_required", "must be no less than 1"},
      {"accent colour of six characters", [](SettingsRecord& s) { s.Meta.AccentColor = "#10559"; },
       "meta.accentColor", "validation_length_invalid", "the length must be exactly 7"},
      {"accent colour digits", [](SettingsRecord& s) { s.Meta.AccentColor = "#1055cz"; }, "meta.accentColor",
       "validation_is_hex_color", "must be a valid hexadecimal color code"},
      {"app name required", [](SettingsRecord& s) { s.Meta.AppName = ""; }, "meta.appName", "validation_required",
       "cannot be blank"},
      {"app name length", [](SettingsRecord& s) { s.Meta.AppName = std::string(256, 'a'); }, "meta.appName",
       "validation_length_out_of_range", "the length must be between 1 and 255"},
      {"app URL", [](SettingsRecord& s) { s.Meta.AppURL = "x"; }, "meta.appURL", "validation_is_url",
       "must be a valid URL"},
      {"sender name", [](SettingsRecord& s) { s.Meta.SenderName = ""; }, "meta.senderName", "validation_required",
       "cannot be blank"},
      {"sender address format", [](SettingsRecord& s) { s.Meta.SenderAddress = "support"; }, "meta.senderAddress",
       "validation_is_email", "must be a valid email address"},
      {"sender address required", [](SettingsRecord& s) { s.Meta.SenderAddress = ""; }, "meta.senderAddress",
       "validation_required", "cannot be blank"},
      {"superuser IP item", [](SettingsRecord& s) { s.SuperuserIPs = {"10.0.0.0/8", "nope"}; }, "superuserIPs.1",
       "validation_invlaid_ip_or_subnet", "invalid IP or CIDR subnet"},
      {"superuser IP empty item", [](SettingsRecord& s) { s.SuperuserIPs = {""}; }, "superuserIPs.0",
       "validation_required", "cannot be blank"},
      {"rate limits enabled without rules",
       [](SettingsRecord& s) {
         // An empty rule list is an error only because limiting is switched on in the same edit.
         s.RateLimits.Enabled = true;
         s.RateLimits.Rules.clear();
       },
       "rateLimits.rules", "validation_required", "cannot be blank"},
      {"conflicting audiences",
       [](SettingsRecord& s) { s.RateLimits.Rules = {{"users:auth", "", 1, 1}, {"users:auth", "@auth", 1, 1}}; },
       "rateLimits.rules.1.label", "validation_conflicting_rate_limit_rule",
       "Rate limit rule configuration with label users:auth already exists or conflicts with another rule."},
      {"longer label does not conflict",
       [](SettingsRecord& s) { s.RateLimits.Rules = {{"users:auth", "", 1, 1}, {"users:authx", "", 1, 1}}; }, "",
       "", ""},
      {"same label, two audiences",
       [](SettingsRecord& s) {
         // Guests and authenticated callers do not overlap, so one label may have a rule for each.
         // In the conflicting case above, the empty audience means everyone and therefore collides
         // with "@auth".
         s.RateLimits.Rules = {{"users:auth", "@guest", 1, 1}, {"users:auth", "@auth", 1, 1}};
       },
       "", "", ""},
      {"rule duration 0", [](SettingsRecord& s) { s.RateLimits.Rules = {{"x", "", 0, 1}}; },
       "rateLimits.rules.0.duration", "validation_required", "cannot be blank"},
      {"rule duration -1", [](SettingsRecord& s) { s.RateLimits.Rules = {{"x", "", -1, 1}}; },
       "rateLimits.rules.0.duration", "validation_min_greater_equal_than_required", "must be no less than 1"},
      {"rule max requests", [](SettingsRecord& s) { s.RateLimits.Rules = {{"x", "", 1, 0}}; },
       "rateLimits.rules.0.maxRequests", "validation_required", "cannot be blank"},
      {"rule label format", [](SettingsRecord& s) { s.RateLimits.Rules = {{"a b c", "", 1, 1}}; },
       "rateLimits.rules.0.label", "validation_match_invalid", "must be in a valid format"},
      {"rule label forms",
       [](SettingsRecord& s) {
         // One example of each accepted label form: method and path, path alone, collection and
         // action, any collection and action, and a single word.
         s.RateLimits.Rules = {{"POST /api/x", "", 1, 1}, {"/a/b-c", "", 1, 1}, {"posts:list", "", 1, 1},
                               {"*:auth", "", 1, 1}, {"word", "", 1, 1}};
       },
       "", "", ""},
      {"rule audience", [](SettingsRecord& s) { s.RateLimits.Rules = {{"x", "@all", 1, 1}}; },
       "rateLimits.rules.0.audience", "validation_in_invalid", "must be a valid value"},
      {"excluded IP", [](SettingsRecord& s) { s.RateLimits.ExcludedIPs = {"1.2.3.4", "::1/200"}; },
       "rateLimits.excludedIPs.1", "validation_invlaid_ip_or_subnet", "invalid IP or CIDR subnet"},
      {"trusted proxy IP", [](SettingsRecord& s) { s.TrustedProxy.ProxyIPs = {"10.0.0.5", "proxy.local"}; },
       "trustedProxy.proxyIPs.1", "validation_invlaid_ip_or_subnet", "invalid IP or CIDR subnet"},
      {"trusted proxy entry blank", [](SettingsRecord& s) { s.TrustedProxy.ProxyIPs = {""}; },
       "trustedProxy.proxyIPs.0", "validation_required", "cannot be blank"},
      {"batch enabled needs max requests",
       [](SettingsRecord& s) {
         s.Batch.Enabled = true;
         s.Batch.MaxRequests = 0;
       },
       "batch.maxRequests", "validation_required", "cannot be blank"},
      {"batch timeout", [](SettingsRecord& s) { s.Batch.Timeout = -1; }, "batch.timeout",
       "validation_min_greater_equal_than_required", "must be no less than 0"},
      {"batch body size", [](SettingsRecord& s) { s.Batch.MaxBodySize = -1; }, "batch.maxBodySize",
       "validation_min_greater_equal_than_required", "must be no less than 0"},
      {"logs max days", [](SettingsRecord& s) { s.Logs.MaxDays = -1; }, "logs.maxDays",
       "validation_min_greater_equal_than_required", "must be no less than 0"},
      {"logs size budget below 1 MiB", [](SettingsRecord& s) { s.Logs.MaxSize = (1 << 20) - 1; }, "logs.maxSize",
       "validation_min_greater_equal_than_required", "must be no less than 1048576"},
      {"logs size budget of 1 MiB", [](SettingsRecord& s) { s.Logs.MaxSize = 1 << 20; }, "", "", ""},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that edits do not add up.
    SettingsRecord s = defaultSettingsRecord();
    c.edit(s);
    Status st = validateSettingsRecord(s);
    if (c.path.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      // A valid document has no error to look up, so the rest of the body must be skipped.
      continue;
    }
    // An ASSERT rather than an EXPECT: it leaves the test before error() is called on a status
    // that holds none.
    ASSERT_FALSE(st) << c.name;
    const Error* err = errorAt(st.error(), c.path);
    ASSERT_NE(err, nullptr) << c.name << ": " << st.error().message();
    // Requires a single rule's error at the path. A path that stops at a section would find a
    // group of nested errors and fail here.
    const validation::RuleError* rule = validation::asRuleError(*err);
    ASSERT_NE(rule, nullptr) << c.name;
    EXPECT_EQ(rule->code(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(err->message(), c.message) << c.name;
    }
  }
}

// The source is marked not new and the target is new, so a merge that copied the flag along with
// the document would show.
TEST(SettingsMerge, OverlaysTheWholeDocumentAndKeepsTheFlag) {
  auto source = newDefaultSettings();
  source->Meta.AppName = "Merged";
  // Arrives in the target only if the merge goes through the unmasked document.
  source->SMTP.Password = "kept";
  source->RateLimits.Rules = {{"only", "", 1, 1}};
  source->MarkAsNotNew();
  auto target = newDefaultSettings();
  // Must be overwritten: the source document holds every section, so its default timeout of 3
  // replaces the 42.
  target->Batch.Timeout = 42;
  ASSERT_TRUE(target->Merge(*source));
  EXPECT_EQ(target->snapshot(), source->snapshot()) << "every key is present in the source document";
  EXPECT_TRUE(target->IsNew()) << "merge copies the document only";
  // Merge gives up the read lock on its argument before write-locking the target. Holding both on
  // the same object would block forever.
  EXPECT_TRUE(target->Merge(*target)) << "merging into itself is a no-op";
}

// Two threads merge the same pair in opposite directions. If Merge held both locks at once, each
// thread could keep one and wait for the other, and the test would hang instead of failing a
// check.
TEST(SettingsMerge, OppositeMergesRunTogether) {
  auto a = newDefaultSettings();
  auto b = newDefaultSettings();
  a->Meta.AppName = "A";
  b->Meta.AppName = "B";
  std::thread ab([&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(b->Merge(*a));
  });
  std::thread ba([&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(a->Merge(*b));
  });
  // Both threads must have ended before the fields are read below, since direct field access takes
  // no lock.
  ab.join();
  ba.join();
  // Which name wins depends on timing, and the two objects may even end with different names, so
  // each is only required to hold one of the two original values.
  for (const auto& s : {a, b}) EXPECT_TRUE(s->Meta.AppName == "A" || s->Meta.AppName == "B") << s->Meta.AppName;
}

TEST(RateLimits, FindRateLimitRule) {
  RateLimitsConfig config;
  // The order matters: "/api/" stands before "/api/collections/", and both cover
  // /api/collections/users/records. The expected answer is "/api/" because the first matching
  // prefix rule wins, not the longest.
  config.Rules = {
      {"/api/", "", 10, 300},
      {"/api/collections/", "", 1, 1},
      {"*:create", "", 5, 20},
      {"users:create", "", 1, 2},
      {"posts:list", "@auth", 1, 3},
      {"/files/", "@guest", 1, 4},
  };
  struct Case {
    const char* name;
    // In order of preference: with users:create and *:create both given and both having a rule,
    // the first one is returned.
    std::vector<std::string> labels;
    // An empty list accepts a rule for any audience. With {"@guest"}, the posts:list rule meant
    // for "@auth" is passed over and nothing is found.
    std::vector<std::string> audiences;
    std::string want;  // "" when none
  } cases[] = {
      {"the first prefix rule wins, not the longest", {"/api/collections/users/records"}, {}, "/api/"},
      {"a prefix covers the bare path", {"/api"}, {}, "/api/"},
      {"an earlier label beats a later one", {"users:create", "*:create"}, {}, "users:create"},
      {"falls back to a later label", {"tags:create", "*:create"}, {}, "*:create"},
      {"audience filter", {"posts:list"}, {"@guest"}, ""},
      {"audience match", {"posts:list"}, {"@auth", "@guest"}, "posts:list"},
      {"prefix rules noted on the first label serve later ones", {"nothing", "/files/x"}, {}, "/files/"},
      {"exact beats prefix", {"/files/a", "/api/x"}, {"@guest"}, "/files/"},
      {"no rule", {"GET /other"}, {}, ""},
      {"no labels", {}, {}, ""},
  };
  for (const auto& c : cases) {
    auto rule = config.FindRateLimitRule(c.labels, c.audiences);
    // A missing result is compared as "", which none of the configured labels equals.
    EXPECT_EQ(rule ? rule->Label : "", c.want) << c.name;
  }
  EXPECT_EQ(config.Rules[0].DurationTime(), std::chrono::seconds(10));
  // The fifth rule, posts:list, which has a non-empty audience to show in the text.
  EXPECT_EQ(config.Rules[4].String(), R"({"label":"posts:list","audience":"@auth","duration":1,"maxRequests":3})");
}

// An app over a fresh data directory with the settings table.
class SettingsAppTest : public ::testing::Test {
 protected:
  // The environment outlives a test, so both variables are removed here; a leftover key or cloud
  // switch would change how the next test stores its settings.
  void TearDown() override {
    // Runs while the temporary directory still exists, since `dir` is destroyed with the fixture
    // after TearDown.
    for (auto& a : apps) (void)a->ResetBootstrapState();
    ::unsetenv(kSettingsKeyEnv);
    ::unsetenv(kCloudEnv);
  }

  // A fresh data directory each time, unless `shareDir` asks for the last.
  std::shared_ptr<BaseApp> start(const char* key = nullptr, bool shareDir = false) {
    // Passing no key also removes the variable, so a key set by an earlier start() in the same
    // test does not carry over. The change is process-wide and reaches apps already started under
    // the same variable name.
    if (key) {
      ::setenv(kSettingsKeyEnv, key, 1);
    } else {
      ::unsetenv(kSettingsKeyEnv);
    }
    BaseAppConfig config;
    // Gives data1, data2 and so on. With `shareDir` the number stays, so the new app opens the
    // database of the one before it.
    if (!shareDir) ++dirs;
    config.DataDir = (std::filesystem::path(dir.path()) / ("data" + std::to_string(dirs))).string();
    config.EncryptionEnv = kSettingsKeyEnv;
    auto app = BaseApp::New(config);
    // On a fresh directory this first bootstrap runs before the settings table is created below,
    // so the tests begin without a settings row.
    EXPECT_TRUE(app->Bootstrap());
    // The table as the initial migration creates it; a second app may share
    // the directory.
    if (!app->HasTable("_params")) {
      EXPECT_TRUE(migrations::createParamsTable(*app));
    }
    // Bound after the bootstrap above, so `reloads` starts counting only with what the test itself
    // does.
    app->OnSettingsReload().BindFunc([this](SettingsReloadEvent& e) -> Status {
      // The rest of the chain runs first, including the step that loads the stored value. If that
      // fails, this returns early and the counter stays put, so `reloads` counts successful loads
      // only.
      QS_TRY(e.Next());
      ++reloads;
      return ok();
    });
    // Keeps the app alive until TearDown resets it, even when the test drops its own pointer.
    apps.push_back(app);
    return app;
  }

  // Reads the row with plain SQL instead of through the settings object, so tests see what was
  // really stored. `kind` is the SQLite storage class, "text" or "blob", and reveals whether a
  // blob row has been rewritten as text.
  sqldb::Row row(BaseApp& app) {
    auto r = (*app.ConcurrentDB())
                 ->NewQuery("SELECT value, typeof(value) AS kind, created, updated FROM _params WHERE id = 'settings'")
                 .One();
    EXPECT_TRUE(r);
    // The failure is already recorded above; an empty row lets the helper return instead of
    // dereferencing a missing result.
    return r ? *r : sqldb::Row();
  }

  // Writes by SQL, past the model hooks, so nothing is validated, sealed or reloaded and the test
  // decides when the app reads the row. A failed ASSERT in here ends only this helper, not the
  // calling test.
  void storeRaw(BaseApp& app, sqldb::Value value) {
    ASSERT_TRUE((*app.NonconcurrentDB())
                    ->NewQuery("INSERT OR REPLACE INTO _params (id, value) VALUES ('settings', {:v})")
                    .Bind("v", std::move(value))
                    .Execute());
  }

  TempDir dir;
  std::vector<std::shared_ptr<BaseApp>> apps;
  // Shared by all apps of one test.
  int reloads = 0;
  int dirs = 0;
};

TEST_F(SettingsAppTest, FirstReloadStoresTheDefaultsThenUpdatesKeepCreated) {
  auto app = start();
  // With no row in the table, this call marks the settings new and saves them; the handler that
  // runs after the save reloads the stored row. Only that inner reload triggers the event, hence a
  // count of one.
  ASSERT_TRUE(app->ReloadSettings());
  EXPECT_EQ(reloads, 1);
  EXPECT_FALSE(app->Settings()->IsNew());
  sqldb::Row first = row(*app);
  EXPECT_EQ(first["value"].toText(), kDefaultsJSON);
  EXPECT_FALSE(first["created"].toText().empty());
  EXPECT_EQ(first["created"].toText(), first["updated"].toText());

  // Edits the live object in place, and the save below then writes it out.
  app->Settings()->Meta.AppName = "Renamed";
  ASSERT_TRUE(app->Save(app->Settings()));
  EXPECT_EQ(reloads, 2) << "a saved row is reloaded";
  sqldb::Row second = row(*app);
  // `created` is exported only while the settings are new, so an update leaves the stored time
  // alone.
  EXPECT_EQ(second["created"].toText(), first["created"].toText());
  EXPECT_NE(second["value"].toText().find(R"("appName":"Renamed")"), std::string::npos);

  // A copy saved through the model chain lands in the live object.
  auto clone = app->Settings()->Clone();
  ASSERT_TRUE(clone);
  (*clone)->Batch.Timeout = 30;
  // The clone is a separate object. Its save writes the row, and the handler that follows reloads
  // that row into the app's live object.
  ASSERT_TRUE(app->Save(*clone));
  EXPECT_EQ(app->Settings()->Batch.Timeout, 30);

  // Validation stops a save.
  (*clone)->Meta.AppName = "";
  // Rejected before anything is written, so the row still holds the name from the earlier save.
  // The error sits under the same dotted path as in the validation tests.
  Status st = app->Save(*clone);
  ASSERT_FALSE(st);
  EXPECT_NE(errorAt(st.error(), "meta.appName"), nullptr);
  EXPECT_NE(row(*app)["value"].toText().find(R"("appName":"Renamed")"), std::string::npos);
}

TEST_F(SettingsAppTest, AStoredPartialDocumentOverlaysTheDefaults) {
  auto app = start();
  // Both sections are present but incomplete, so the checks cover missing sections as well as
  // missing keys inside a section.
  storeRaw(*app, sqldb::Blob{R"({"meta":{"appName":"Stored"},"logs":{"maxDays":9}})"});
  ASSERT_TRUE(app->ReloadSettings());
  EXPECT_EQ(app->Settings()->Meta.AppName, "Stored");
  EXPECT_EQ(app->Settings()->Meta.SenderName, "Support") << "a key missing from the row keeps its default";
  EXPECT_EQ(app->logsConfig().MaxDays, 9) << "the app's log retention is the live logs section";
  EXPECT_EQ(app->logsConfig().MaxSize, kDefaultLogsMaxSize) << "a logs section written before the budget existed";
  EXPECT_FALSE(app->Settings()->IsNew());
  EXPECT_EQ(reloads, 1);
  // The document was recognised as plain, but without a key there is nothing to seal it with. A
  // rewrite would have turned the blob into text.
  EXPECT_EQ(row(*app)["kind"].toText(), "blob") << "nothing rewrites a plain row without a key";
}

TEST_F(SettingsAppTest, SealedRoundTrip) {
  auto app = start(kSettingsKey);
  // Set before the first reload, which finds no row and stores the current values. The password
  // therefore has to travel through the sealed row.
  app->Settings()->SMTP.Password = "smtp-pass";
  ASSERT_TRUE(app->ReloadSettings());
  sqldb::Row stored = row(*app);
  EXPECT_EQ(stored["kind"].toText(), "text");
  const std::string sealed = stored["value"].toText();
  EXPECT_EQ(sealed.find("smtp-pass"), std::string::npos);
  auto opened = security::Decrypt(sealed, kSettingsKey);
  ASSERT_TRUE(opened);
  // What is sealed is the full document with its secrets, not the masked form.
  EXPECT_EQ(*opened, *marshalSettingsRecord(app->Settings()->snapshot()));

  // Another app with the same key reads it back.
  auto second = start(kSettingsKey, true);
  // Starts from an app that holds only defaults, so the password can have come from nowhere but
  // the shared database.
  ASSERT_TRUE(second->ReloadSettings());
  EXPECT_EQ(second->Settings()->SMTP.Password, "smtp-pass");
}

TEST_F(SettingsAppTest, APlainDocumentReadWithAKeyIsSealedAtOnce) {
  auto app = start(kSettingsKey);
  const std::string plain = R"({"smtp":{"password":"in-the-clear"}})";
  // Stored as a blob, so sealing also has to find the row by comparing the value cast to text.
  storeRaw(*app, sqldb::Blob{plain});
  ASSERT_TRUE(app->ReloadSettings());
  EXPECT_EQ(app->Settings()->SMTP.Password, "in-the-clear");
  sqldb::Row stored = row(*app);
  EXPECT_EQ(stored["kind"].toText(), "text");
  auto opened = security::Decrypt(stored["value"].toText(), kSettingsKey);
  ASSERT_TRUE(opened) << stored["value"].toText();
  // The original short text is sealed as it stood and not expanded with the defaults; a later read
  // overlays it in the same way as before.
  EXPECT_EQ(*opened, plain) << "the stored document is sealed unchanged";
  // Sealing uses a direct UPDATE instead of a model save, so it does not set off a second reload.
  EXPECT_EQ(reloads, 1);
}

// Covers a key that does not fit and no key at all. Each case must leave the live settings, the
// new flag and the stored text as they were.
TEST_F(SettingsAppTest, AnUnreadableSealedDocumentChangesNothing) {
  struct Case {
    const char* name;
    const char* key;
    std::string error;
  } cases[] = {
      {"wrong key", "fedcba9876543210fedcba9876543210",
       "failed to decrypt the stored settings with the key in \"QS_SETTINGS_TEST_KEY\": message authentication "
       "failed"},
      {"no key", nullptr, "invalid settings db data or missing encryption key \"QS_SETTINGS_TEST_KEY\""},
  };
  for (const auto& c : cases) {
    // Sealed with the usual key, which neither case gives to its app.
    auto sealed = security::Encrypt(R"({"meta":{"appName":"Secret"}})", kSettingsKey);
    ASSERT_TRUE(sealed);
    auto app = start(c.key);
    storeRaw(*app, *sealed);
    // The cases share one fixture, so the counter is set back for each.
    reloads = 0;
    Status st = app->ReloadSettings();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    if (c.key) {
      // The readable message wraps the cipher's own error, which must stay recognisable to
      // callers. Without a key nothing is decrypted, so that case has no such error to find.
      EXPECT_TRUE(is(st.error(), security::ErrMessageAuthenticationFailed)) << c.name;
    }
    EXPECT_EQ(app->Settings()->snapshot(), defaultSettingsRecord()) << c.name;
    EXPECT_TRUE(app->Settings()->IsNew()) << c.name;
    // Loading fails before the event is passed on, so the counting handler leaves without adding
    // to the counter.
    EXPECT_EQ(reloads, 0) << c.name << ": handlers see no reload that failed";
    EXPECT_EQ(row(*app)["value"].toText(), *sealed) << c.name;
  }
}

// Each case holds a secret at its first save. A configured key seals it, no key stores it in the
// clear, and no key with the cloud variable at "1" refuses the save. A key of unusable length
// fails the save too instead of falling back to plain text.
TEST_F(SettingsAppTest, SecretsWithoutAKey) {
  struct Case {
    const char* name;
    const char* key;
    const char* cloud;
    bool saved;
  } cases[] = {
      {"plain outside the cloud", nullptr, nullptr, true},
      {"refused in the cloud", nullptr, "1", false},
      {"sealed in the cloud", kSettingsKey, "1", true},
      {"a key the cipher refuses", "short", nullptr, false},
  };
  for (const auto& c : cases) {
    auto app = start(c.key);
    // Set after the app has started, so it acts on the save made by the reload below.
    if (c.cloud) ::setenv(kCloudEnv, c.cloud, 1);
    app->Settings()->S3.Secret = "s3-secret";
    Status st = app->ReloadSettings();
    EXPECT_EQ(st.has_value(), c.saved) << c.name;
    // The number of rows shows whether a refused save left anything behind: it must be 0, not a
    // partial row.
    auto count = (*app->ConcurrentDB())->NewQuery("SELECT COUNT(*) FROM _params").Scalar();
    EXPECT_EQ(count->toInt(), c.saved ? 1 : 0) << c.name;
    // Plain SQL goes past the model hook that refuses to delete the settings row.
    ASSERT_TRUE((*app->NonconcurrentDB())->NewQuery("DELETE FROM _params").Execute());
    ::unsetenv(kCloudEnv);
  }
  // Without secrets nothing needs sealing, even in the cloud.
  auto app = start();
  ::setenv(kCloudEnv, "1", 1);
  // The default document holds no secrets, so the missing key is no reason to refuse it.
  EXPECT_TRUE(app->ReloadSettings());
}

TEST_F(SettingsAppTest, TheSettingsRowCannotBeDeleted) {
  auto app = start();
  ASSERT_TRUE(app->ReloadSettings());
  // Goes through the model chain, where the delete handler compares the primary key and stops
  // before the row is removed.
  Status st = app->Delete(app->Settings());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the app params settings cannot be deleted");

  auto other = std::make_shared<Param>();
  other->Id = "other";
  other->Value = types::JSONRaw("{}");
  ASSERT_TRUE(app->Save(other));
  // The count of one comes from the reload at the top. The handler runs for this row too but
  // returns on seeing a different id.
  EXPECT_EQ(reloads, 1) << "other rows do not reload the settings";
  ASSERT_TRUE(app->Delete(other));
  auto count = (*app->ConcurrentDB())->NewQuery("SELECT COUNT(*) FROM _params").Scalar();
  // The other row could be deleted, which leaves the settings row as the only one.
  EXPECT_EQ(count->toInt(), 1);
}

TEST_F(SettingsAppTest, AFreshBootstrapStoresTheDefaultsOnce) {
  auto app = start();
  // The second bootstrap of this app and the first to find the settings table, so this is where
  // the defaults are stored and read back.
  ASSERT_TRUE(app->Bootstrap());
  EXPECT_EQ(reloads, 1);
  sqldb::Row stored = row(*app);
  EXPECT_EQ(stored["value"].toText(), kDefaultsJSON);
  EXPECT_FALSE(stored["created"].toText().empty());
  ASSERT_TRUE(app->Bootstrap());
  EXPECT_EQ(reloads, 2) << "a later bootstrap reads the row back";
  // An unchanged creation time shows that the row was read and not created a second time.
  EXPECT_EQ(row(*app)["created"].toText(), stored["created"].toText());
}

TEST_F(SettingsAppTest, BootstrapLoadsTheStoredSettings) {
  auto app = start();
  // Stored as text this time, where other tests use a blob; both forms load.
  storeRaw(*app, std::string(R"({"batch":{"maxRequests":7}})"));
  ASSERT_TRUE(app->Bootstrap());
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(app->Settings()->Batch.MaxRequests, 7);
  auto copy = app->UnsafeWithoutHooks();
  // Compares pointers, not contents: the copy must refer to the same object, so that a reload
  // through either is seen by both.
  EXPECT_EQ(copy->Settings(), app->Settings()) << "copies share the live settings";
}

}  // namespace
}  // namespace qs::core
