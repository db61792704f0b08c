// The settings object: defaults, the model of the _params row, sealing,
// merge, clone and the rate-limit rule lookup.

#include "framework/core/settings.h"

#include <cstdlib>
#include <mutex>

#include "framework/core/app.h"
#include "framework/core/sealing_keys.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"

namespace qs::core {

std::vector<std::string> defaultTrustedProxyIPs() { return {"127.0.0.0/8", "::1"}; }

// Of these labels only "/api/" ends in a slash, which makes it the one FindRateLimitRule also
// matches as a prefix; the others need an equal label.
SettingsRecord defaultSettingsRecord() {
  SettingsRecord s;
  s.RateLimits.Rules = {
      {"*:auth", "", 3, 2},
      // Each request mails an address the requester names: a signed-in
      // record must not turn the app into a relay of its sender.
      {std::string(kEmailChangeRateLimitLabel), "", 300, 3},
      {"*:create", "", 5, 20},
      {"/api/batch", "", 1, 3},
      {"/api/", "", 10, 300},
  };
  return s;
}

std::shared_ptr<Settings> newDefaultSettings() { return std::make_shared<Settings>(); }

// An empty variable name, an unset variable and an empty value all give "", which callers take as
// no key configured.
std::string settingsEncryptionKey(const std::string& encryptionEnv) {
  if (encryptionEnv.empty()) return "";
  const char* value = std::getenv(encryptionEnv.c_str());
  return value ? std::string(value) : std::string();
}

bool Settings::IsNew() const {
  std::shared_lock lock(mu_);
  return isNew_;
}

void Settings::MarkAsNew() {
  std::unique_lock lock(mu_);
  isNew_ = true;
}

void Settings::MarkAsNotNew() {
  std::unique_lock lock(mu_);
  isNew_ = false;
}

// The copy is made under the shared lock, so the caller gets one consistent state and can work on
// it without holding the lock.
SettingsRecord Settings::snapshot() const {
  std::shared_lock lock(mu_);
  return static_cast<const SettingsRecord&>(*this);
}

LogsConfig Settings::logs() const {
  std::shared_lock lock(mu_);
  return Logs;
}

TrustedProxyConfig Settings::trustedProxy() const {
  std::shared_lock lock(mu_);
  return TrustedProxy;
}

RateLimitsConfig Settings::rateLimits() const {
  std::shared_lock lock(mu_);
  return RateLimits;
}

std::vector<std::string> Settings::superuserIPs() const {
  std::shared_lock lock(mu_);
  return SuperuserIPs;
}

void Settings::setLogs(const LogsConfig& logs) {
  std::unique_lock lock(mu_);
  Logs = logs;
}

// Builds the columns of the settings row. "created" is added only while the settings are new, so a
// later save does not overwrite it.
Result<Any::Map> Settings::DBExport(App& app) {
  const std::string now = types::DateTime(std::chrono::system_clock::now()).String();
  Any::Map columns{{"id", Any(PK())}, {"updated", Any(now)}};
  std::string document;
  bool hasSecrets = false;
  {
    std::shared_lock lock(mu_);
    if (isNew_) columns.emplace("created", Any(now));
    QS_ASSIGN_OR_RETURN(document, marshalSettingsRecord(*this));
    // Noted while the lock is held, because the fields can change once it is released and the
    // answer must fit the document just encoded.
    hasSecrets = !SMTP.Password.empty() || !S3.Secret.empty() || !Backups.S3.Secret.empty();
  }
  // Logged only after the lock is released: the logger reads the settings.
  const std::string key = settingsEncryptionKey(app.EncryptionEnv());
  if (!key.empty()) {
    QS_ASSIGN_OR_RETURN(std::string sealed, security::Encrypt(document, key));
    columns.insert_or_assign("value", Any(std::move(sealed)));
    return columns;
  }
  if (hasSecrets) {
    const char* cloud = std::getenv(kCloudEnv);
    // A hosted process fails the export rather than write secrets in plain text; elsewhere they
    // are stored with a warning.
    if (cloud && std::string_view(cloud) == "1") {
      return fail("refusing to store the settings secrets unencrypted: set an encryption key in the variable named "
                  "by --encryptionEnv");
    }
    app.Logger().Warn(
        "The settings secrets (SMTP password, S3 secrets) are stored unencrypted; set an encryption key in the "
        "variable named by --encryptionEnv to seal them");
  }
  columns.insert_or_assign("value", Any(std::move(document)));
  return columns;
}

Status Settings::PostValidate(const Context&, App&) {
  std::shared_lock lock(mu_);
  return validateSettingsRecord(*this);
}

Status Settings::Merge(const Settings& other) {
  if (&other == this) return ok();
  // The source is encoded and released before the target is locked, so two
  // merges in opposite directions cannot wait on each other.
  std::string document;
  {
    std::shared_lock source(other.mu_);
    QS_ASSIGN_OR_RETURN(document, marshalSettingsRecord(other));
  }
  std::unique_lock target(mu_);
  return unmarshalSettingsRecord(document, *this);
}

Result<std::shared_ptr<Settings>> Settings::Clone() const {
  auto clone = std::make_shared<Settings>();
  {
    std::shared_lock lock(mu_);
    // The flag is copied by hand because Merge carries only the record's fields. The clone needs
    // no lock of its own here, as no other thread can see it yet.
    clone->isNew_ = isNew_;
  }
  QS_TRY(clone->Merge(*this));
  return clone;
}

Result<std::string> Settings::MarshalJSON() const { return marshalMaskedSettingsRecord(snapshot()); }

// An encoding error yields an empty string, so callers that need the cause must use MarshalJSON.
std::string Settings::String() const {
  auto text = MarshalJSON();
  return text ? std::move(*text) : std::string();
}

// Returns false only when the configured key opened the value, and true when it was plain JSON or
// was opened by the previous key.
Result<bool> Settings::loadParam(std::string_view value, const std::string& encryptionEnv) {
  {
    std::unique_lock lock(mu_);
    // Plain JSON is tried first, whether or not a key is configured; only a value that does not
    // parse is treated as sealed.
    if (unmarshalSettingsRecord(value, *this)) {
      isNew_ = false;
      return true;
    }
  }
  const std::string key = settingsEncryptionKey(encryptionEnv);
  if (key.empty()) return fail("invalid settings db data or missing encryption key " + textfmt::quote(encryptionEnv));
  auto document = security::Decrypt(value, key);
  bool underPrevious = false;
  if (!document) {
    // Kept before the second attempt replaces the result, so the error reported is that of the
    // configured key, not of the previous one.
    const Error underKey = document.error();
    if (const std::string previous = previousEncryptionKey(); !previous.empty() && previous != key) {
      document = security::Decrypt(value, previous);
      underPrevious = document.has_value();
    }
    if (!document) {
      return fail(sealedWithAnotherKey("failed to decrypt the stored settings with the key in " +
                                           textfmt::quote(encryptionEnv) + ": " + underKey.message(),
                                       underKey));
    }
  }
  // Decryption ran without the lock, so readers are held up only while the fields are replaced.
  std::unique_lock lock(mu_);
  QS_TRY(unmarshalSettingsRecord(*document, *this));
  isNew_ = false;
  return underPrevious;
}

// Labels are tried in the order given, and for each one an equal rule wins over a prefix rule. A
// prefix match on an earlier label therefore beats an equal match on a later one, and among equal
// candidates the first in Rules wins.
std::optional<RateLimitRule> RateLimitsConfig::FindRateLimitRule(const std::vector<std::string>& searchLabels,
                                                                 const std::vector<std::string>& audiences) const {
  auto audienceAllowed = [&](const RateLimitRule& r) {
    // With no audiences given every rule qualifies; otherwise a rule with an empty Audience
    // matches only if "" is in the list.
    if (audiences.empty()) return true;
    for (const auto& a : audiences) {
      if (a == r.Audience) return true;
    }
    return false;
  };
  std::vector<const RateLimitRule*> prefixRules;
  for (size_t i = 0; i < searchLabels.size(); ++i) {
    const std::string& label = searchLabels[i];
    for (const auto& rule : Rules) {
      if (rule.Label == label && audienceAllowed(rule)) return rule;
      // Collected during the first label's pass and reused for the later ones. The pointers stay
      // valid because Rules is not changed here.
      if (i == 0 && !rule.Label.empty() && rule.Label.back() == '/') prefixRules.push_back(&rule);
    }
    // The added slash lets a path match a rule for its own directory: "/api" becomes "/api/" and
    // matches the rule "/api/", while "/apix" becomes "/apix/" and does not.
    const std::string withSlash = label + "/";
    for (const RateLimitRule* rule : prefixRules) {
      if (withSlash.starts_with(rule->Label) && audienceAllowed(*rule)) return *rule;
    }
  }
  return std::nullopt;
}

}  // namespace qs::core
