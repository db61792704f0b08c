/*
 * Builds, checks, seals and opens the sign-in options of an auth collection. Defaults combine
 * fixed mail texts and lifetimes with freshly drawn token secrets. Each option type checks itself,
 * and nested failures are reported under the field that holds them. Sealing encrypts the secrets
 * in place and opening reverses it, both through one shared walk and with a key the caller passes
 * in. A process-wide key and the name of its variable sit behind one mutex, and opening reads that
 * name for its error message.
 */
#include "framework/core/collection_auth_options.h"

#include <functional>
#include <mutex>
#include <set>

#include "framework/core/collection.h"
#include "framework/core/sealing_keys.h"
#include "framework/tools/auth/provider.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/list/list.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {

namespace {

// Has to stay within the 30 to 255 characters TokenConfig::Validate accepts, or the defaults would
// fail their own check.
constexpr size_t kTokenSecretLength = 50;

// Lower bound in seconds for token, MFA and OTP durations alike; 10 passes and 9 does not.
constexpr int64_t kMinDuration = 10;
constexpr int64_t kMaxMFAOrOTPDuration = 86400;
// 3 * 365.2425 days * 86400 seconds = 94670856, counting in average Gregorian years.
constexpr int64_t kMaxTokenDuration = 94670856;  // three years
constexpr int64_t kMinOTPLength = 4;

// --- default templates ---------------------------------------------------------

constexpr std::string_view kVerificationSubject = "Verify your {APP_NAME} email";
// The braces belong to the placeholder: Resolve searches for its map keys literally, so a caller
// passes "{TOKEN}" and not "TOKEN". A placeholder without an entry in the map stays in the text.
constexpr std::string_view kVerificationBody = R"(<p>Hello,</p>
<p>Thank you for joining {APP_NAME}.</p>
<p>Please verify your email address with the button below.</p>
<p>
  <a class="btn" href="{APP_URL}/_/#/auth/confirm-verification/{TOKEN}" target="_blank" rel="noopener">Verify</a>
</p>
<p><i>If you did not register recently, you can safely ignore this email.</i></p>
<p>
  Thanks,<br/>
  {APP_NAME} team
</p>)";

constexpr std::string_view kResetPasswordSubject = "Reset your {APP_NAME} password";
constexpr std::string_view kResetPasswordBody = R"(<p>Hello,</p>
<p>Use the button below to choose a new password.</p>
<p>
  <a class="btn" href="{APP_URL}/_/#/auth/confirm-password-reset/{TOKEN}" target="_blank" rel="noopener">Reset password</a>
</p>
<p><i>If you did not ask to reset your password, you can safely ignore this email.</i></p>
<p>
  Thanks,<br/>
  {APP_NAME} team
</p>)";

constexpr std::string_view kConfirmEmailChangeSubject = "Confirm your {APP_NAME} new email address";
constexpr std::string_view kConfirmEmailChangeBody = R"(<p>Hello,</p>
<p>Use the button below to confirm your new email address.</p>
<p>
  <a class="btn" href="{APP_URL}/_/#/auth/confirm-email-change/{TOKEN}" target="_blank" rel="noopener">Confirm new email</a>
</p>
<p><i>If you did not ask to change your email address, you can safely ignore this email.</i></p>
<p>
  Thanks,<br/>
  {APP_NAME} team
</p>)";

constexpr std::string_view kOTPSubject = "OTP for {APP_NAME}";
constexpr std::string_view kOTPBody = R"(<p>Hello,</p>
<p>Your one-time password is: <strong>{OTP}</strong></p>
<p><i>If you did not ask for a one-time password, you can safely ignore this email.</i></p>
<p>
  Thanks,<br/>
  {APP_NAME} team
</p>)";

constexpr std::string_view kAuthAlertSubject = "Login from a new location";
constexpr std::string_view kAuthAlertBody = R"(<p>Hello,</p>
<p>Your {APP_NAME} account was just signed in to from a new location:</p>
<p><em>{ALERT_INFO}</em></p>
<p><strong>If this wasn't you, change your {APP_NAME} account password right away to revoke access from all other locations.</strong></p>
<p>If this was you, you may disregard this email.</p>
<p>
  Thanks,<br/>
  {APP_NAME} team
</p>)";

EmailTemplate makeTemplate(std::string_view subject, std::string_view body) {
  return EmailTemplate{std::string(subject), std::string(body)};
}

// --- validation helpers --------------------------------------------------------

using validation::errorOf;
using validation::firstFailure;
using validation::setIf;
using validation::toStatus;

// The limit also fills the message: 94670857 against 94670856 gives "must be no greater than
// 94670856".
std::optional<Error> maxValue(int64_t value, int64_t threshold) {
  if (value <= threshold) return std::nullopt;
  return validation::newError("validation_max_less_equal_than_required", "must be no greater than {{.threshold}}",
                              {{"threshold", Any(threshold)}});
}

// Reports one failure at a time: 0 counts as missing, 9 and -5 as below the minimum, and 86401 as
// above a maximum of 86400.
std::optional<Error> durationChecks(int64_t duration, int64_t maxSeconds) {
  return firstFailure({
      [&] { return validation::required(Any(duration)); },
      [&] { return validation::minValue(Any(duration), kMinDuration); },
      [&] { return maxValue(duration, maxSeconds); },
  });
}

// --- sealing ---------------------------------------------------------------------

std::mutex& secretsKeyMutex() {
  // A function-local static is built on first use, so callers do not depend on the initialisation
  // order of other source files.
  static std::mutex mu;
  return mu;
}

// The key and the name of the variable it was read from.
struct SecretsKey {
  std::string key;
  std::string envName;
};

// Returns a reference, so a caller must hold the lock for as long as it uses the result.
SecretsKey& secretsKeyStorage() {
  static SecretsKey stored;  // guarded by secretsKeyMutex()
  return stored;
}

// Names the variable the key is read from, as the settings' own error does.
Error missingSecretsKeyError() {
  std::string envName;
  {
    // The mutex is not recursive, so this function must not be called with it held. The name is
    // copied so that the message is built after the lock is released.
    std::lock_guard lock(secretsKeyMutex());
    envName = secretsKeyStorage().envName;
  }
  std::string message = "a sealed collection secret needs the encryption key, which is not set: ";
  if (envName.empty()) {
    message += "no encryption key variable is configured (--encryptionEnv)";
  } else {
    message += "missing encryption key ";
    message += textfmt::quote(envName);
  }
  return Error(std::move(message));
}

// Hands fn a mutable reference to the token secrets first, then to the providers' client secrets.
// The first failure ends the walk, and secrets visited before it keep what fn wrote. Sealing and
// opening both rely on this list, so a new secret field must be added here to be covered.
template <class Fn>
Status forEachSecret(CollectionAuthOptions& o, Fn&& fn) {
  for (TokenConfig* t : {&o.AuthToken, &o.PasswordResetToken, &o.EmailChangeToken, &o.VerificationToken,
                         &o.FileToken}) {
    QS_TRY(fn(t->Secret));
  }
  for (auto& p : o.OAuth2.Providers) QS_TRY(fn(p.ClientSecret));
  return ok();
}

// Goes by the prefix alone. Generated secrets hold just letters and digits, so the colons in the
// prefix keep them from matching.
bool isSealed(std::string_view secret) { return secret.starts_with(kSealedSecretPrefix); }

// Fills every placeholder in one left-to-right pass, so text that a value
// brings in is never searched again; where placeholders overlap the longest
// wins.
std::string fillPlaceholders(std::string_view text, const std::vector<std::pair<std::string, std::string>>& values,
                             bool escapeHTML) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // For "Hi {APP_NAME}" the first three characters are copied one by one; at i = 3 the key
  // matches, its value is appended and i moves on by the key's 10 characters to 13.
  while (i < text.size()) {
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& entry : values) {
      // An empty key would match everywhere and move i by nothing, so the loop would not end.
      if (entry.first.empty() || entry.first.size() > text.size() - i) continue;
      if (text.compare(i, entry.first.size(), entry.first) != 0) continue;
      // With the keys "AB" and "ABC" the text "ABCD" takes "ABC" and leaves "D", whichever entry
      // comes first.
      if (!best || entry.first.size() > best->first.size()) best = &entry;
    }
    if (!best) {
      out += text[i++];
      continue;
    }
    if (escapeHTML) {
      textfmt::appendEscapedHTML(out, best->second);
    } else {
      out += best->second;
    }
    i += best->first.size();
  }
  return out;
}

}  // namespace

// --- Resolve ---------------------------------------------------------------------

std::pair<std::string, std::string> EmailTemplate::Resolve(const Any::Map& placeholders) const {
  std::vector<std::pair<std::string, std::string>> values;
  values.reserve(placeholders.size());
  // A value with no text form, such as a list, becomes an empty string, so its placeholder
  // disappears from the result.
  for (const auto& [key, value] : placeholders) values.emplace_back(key, cast::ToString(value));
  // The subject is plain text; the body is HTML, so values that may come
  // from a request (the sign-in location, say) cannot add markup to it.
  return {fillPlaceholders(Subject, values, false), fillPlaceholders(Body, values, true)};
}

// --- checks ------------------------------------------------------------------------

Status EmailTemplate::Validate() const {
  validation::Errors errs;
  setIf(errs, "subject", validation::required(Any(Subject)));
  setIf(errs, "body", validation::required(Any(Body)));
  return toStatus(errs);
}

Status AuthAlertConfig::Validate() const {
  validation::Errors errs;
  // Checked even while the alert is disabled; a failure appears under a path such as
  // emailTemplate.body.
  setIf(errs, "emailTemplate", errorOf(EmailTemplate.Validate()));
  return toStatus(errs);
}

Status OAuth2ProviderConfig::Validate() const {
  validation::Errors errs;
  setIf(errs, "name", firstFailure({
                          [&] { return validation::required(Any(Name)); },
                          [&]() -> std::optional<Error> {
                            if (Name.empty() || auth::IsProviderName(Name)) return std::nullopt;
                            return validation::newError("validation_missing_provider",
                                                        "Invalid or missing provider with name {{.name}}.",
                                                        {{"name", Any(Name)}});
                          },
                      }));
  setIf(errs, "clientId", validation::required(Any(ClientId)));
  setIf(errs, "clientSecret", validation::required(Any(ClientSecret)));
  // An empty URL passes, which makes the three URLs optional; the provider then keeps its own
  // endpoint.
  setIf(errs, "authURL", validation::isURL(Any(AuthURL)));
  setIf(errs, "tokenURL", validation::isURL(Any(TokenURL)));
  setIf(errs, "userInfoURL", validation::isURL(Any(UserInfoURL)));
  return toStatus(errs);
}

Result<std::unique_ptr<auth::Provider>> OAuth2ProviderConfig::InitProvider() const {
  auth::ProviderConfig config;
  config.PKCE = PKCE;
  config.Name = Name;
  config.ClientId = ClientId;
  config.ClientSecret = ClientSecret;
  config.AuthURL = AuthURL;
  config.TokenURL = TokenURL;
  config.UserInfoURL = UserInfoURL;
  config.DisplayName = DisplayName;
  // Without this condition an absent "extra" would reach the provider as an empty map.
  if (hasExtra) config.Extra = Extra;
  return auth::InitProvider(config);
}

// Compares names case-sensitively and ignores Enabled, so a provider is found in a disabled
// configuration too.
std::optional<OAuth2ProviderConfig> OAuth2Config::GetProviderConfig(std::string_view name) const {
  for (const auto& p : Providers) {
    if (p.Name == name) return p;
  }
  return std::nullopt;
}

Status OAuth2Config::Validate() const {
  validation::Errors errs;
  if (Enabled) {
    // Duplicates are looked for first and reported alone: two "google" entries without client ids
    // give just providers.1.name, the index of the later one, and nothing about the ids.
    setIf(errs, "providers", [&]() -> std::optional<Error> {
      std::set<std::string, std::less<>> seen;
      for (size_t i = 0; i < Providers.size(); ++i) {
        const std::string& name = Providers[i].Name;
        // Two unnamed providers are not duplicates; the second loop reports both names as
        // required.
        if (name.empty()) continue;
        if (!seen.insert(name).second) {
          validation::Errors dup;
          dup.set("name", validation::newError("validation_duplicated_provider",
                                               "The provider {{.name}} is already registered.", {{"name", Any(name)}}));
          validation::Errors at;
          at.set(std::to_string(i), *dup.toError());
          return at.toError();
        }
      }
      validation::Errors each;
      for (size_t i = 0; i < Providers.size(); ++i) setIf(each, std::to_string(i), errorOf(Providers[i].Validate()));
      return each.toError();
    }());
  }
  return toStatus(errs);
}

Status PasswordAuthConfig::Validate() const {
  validation::Errors errs;
  if (Enabled) {
    // Making the list unique also drops empty names: {"", ""} shrinks to nothing and fails as
    // required, while {"email", "email"} shrinks to one name and passes. IdentityFields itself is
    // not changed.
    Any::List names;
    for (const auto& n : IdentityFields) names.emplace_back(n);
    Any::List unique;
    for (auto& n : list::ToUniqueStringSlice(Any(std::move(names)))) unique.emplace_back(std::move(n));
    setIf(errs, "identityFields", validation::required(Any(std::move(unique))));
  }
  return toStatus(errs);
}

Status MFAConfig::Validate() const {
  validation::Errors errs;
  if (Enabled) setIf(errs, "duration", durationChecks(Duration, kMaxMFAOrOTPDuration));
  return toStatus(errs);
}

Status OTPConfig::Validate() const {
  validation::Errors errs;
  if (Enabled) {
    setIf(errs, "duration", durationChecks(Duration, kMaxMFAOrOTPDuration));
    setIf(errs, "length", firstFailure({
                              [&] { return validation::required(Any(Length)); },
                              [&] { return validation::minValue(Any(Length), kMinOTPLength); },
                          }));
  }
  // Stands outside the Enabled block, so a disabled OTP configuration with an empty subject still
  // fails.
  setIf(errs, "emailTemplate", errorOf(EmailTemplate.Validate()));
  return toStatus(errs);
}

Status TokenConfig::Validate() const {
  validation::Errors errs;
  // The required check goes first so that an empty secret is reported as missing and not as out of
  // range. Lengths 30 and 255 both pass.
  setIf(errs, "secret", firstFailure({
                            [&] { return validation::required(Any(Secret)); },
                            [&] { return validation::length(Any(Secret), 30, 255); },
                        }));
  setIf(errs, "duration", durationChecks(Duration, kMaxTokenDuration));
  return toStatus(errs);
}

// --- defaults ----------------------------------------------------------------------

std::string newTokenSecret() { return security::RandomString(kTokenSecretLength); }

CollectionAuthOptions defaultAuthOptions() {
  CollectionAuthOptions o;
  // An empty rule and an absent one are distinct values: AuthRule holds an empty string,
  // ManageRule holds nothing.
  o.AuthRule = std::string();
  o.ManageRule.reset();
  o.AuthAlert.Enabled = true;
  o.AuthAlert.EmailTemplate = makeTemplate(kAuthAlertSubject, kAuthAlertBody);
  o.PasswordAuth.Enabled = true;
  o.PasswordAuth.IdentityFields = {"email"};
  // MFA and OTP start disabled but already hold values that pass once enabled: 600 and 180 lie
  // between 10 and 86400, and length 8 is above the minimum of 4.
  o.MFA.Duration = 600;
  o.OTP.Duration = 180;
  o.OTP.Length = 8;
  o.OTP.EmailTemplate = makeTemplate(kOTPSubject, kOTPBody);
  o.AuthToken = TokenConfig{newTokenSecret(), 432000};
  o.PasswordResetToken = TokenConfig{newTokenSecret(), 1800};
  o.EmailChangeToken = TokenConfig{newTokenSecret(), 1800};
  o.VerificationToken = TokenConfig{newTokenSecret(), 86400};
  o.FileToken = TokenConfig{newTokenSecret(), 180};
  o.VerificationTemplate = makeTemplate(kVerificationSubject, kVerificationBody);
  o.ResetPasswordTemplate = makeTemplate(kResetPasswordSubject, kResetPasswordBody);
  o.ConfirmEmailChangeTemplate = makeTemplate(kConfirmEmailChangeSubject, kConfirmEmailChangeBody);
  return o;
}

// Assigns to the options base alone, so other members such as Fields keep their values. The token
// secrets and providers are replaced along with the rest.
void Collection::setDefaultAuthOptions() { static_cast<CollectionAuthOptions&>(*this) = defaultAuthOptions(); }

void Collection::unsetMissingOAuth2MappedFields() {
  if (!IsAuth()) return;
  // A mapping to a field that does not exist is cleared without an error; field names have to
  // match exactly.
  for (std::string* name : {&OAuth2.MappedFields.Id, &OAuth2.MappedFields.Name, &OAuth2.MappedFields.Username,
                            &OAuth2.MappedFields.AvatarURL}) {
    if (!name->empty() && !Fields.GetByName(*name)) name->clear();
  }
}

// --- secrets at rest -----------------------------------------------------------------

void setCollectionSecretsKey(std::string key, std::string envName) {
  std::lock_guard lock(secretsKeyMutex());
  // Key and name change together under one lock, so an error cannot name the variable of an
  // earlier key.
  secretsKeyStorage() = SecretsKey{std::move(key), std::move(envName)};
}

std::string collectionSecretsKey() {
  std::lock_guard lock(secretsKeyMutex());
  // Returns a copy made under the lock, as a reference could be read while the key is being
  // replaced.
  return secretsKeyStorage().key;
}

Status sealAuthOptionsSecrets(CollectionAuthOptions& options, std::string_view key) {
  if (key.empty()) return ok();
  return forEachSecret(options, [&](std::string& secret) -> Status {
    // Skipping sealed secrets makes repeated calls harmless; sealing twice would leave a sealed
    // text after one opening.
    if (secret.empty() || isSealed(secret)) return ok();
    auto sealed = security::Encrypt(secret, key);
    if (!sealed) return fail(Error::wrap("failed to seal a collection secret", sealed.error()));
    secret = std::string(kSealedSecretPrefix) + *sealed;
    return ok();
  });
}

// Sets underPrevious to true but does not reset it to false, so the caller initialises it. An
// empty key is an error only once a sealed secret turns up.
Status openAuthOptionsSecrets(CollectionAuthOptions& options, std::string_view key, bool* underPrevious) {
  return forEachSecret(options, [&](std::string& secret) -> Status {
    if (!isSealed(secret)) return ok();
    if (key.empty()) return fail(missingSecretsKeyError());
    // A view into secret, valid until the assignment at the end; both decryption attempts read it.
    const std::string_view sealed = std::string_view(secret).substr(kSealedSecretPrefix.size());
    auto plain = security::Decrypt(sealed, key);
    if (!plain) {
      // Copied before the second attempt overwrites plain, so the reported cause is the failure
      // under the current key.
      const Error underKey = plain.error();
      if (const std::string previous = previousEncryptionKey(); !previous.empty() && previous != key) {
        plain = security::Decrypt(sealed, previous);
      }
      if (!plain) {
        return fail(sealedWithAnotherKey("failed to open a sealed collection secret: " + underKey.message(), underKey));
      }
      if (underPrevious) *underPrevious = true;
    }
    secret = std::move(*plain);
    return ok();
  });
}

}  // namespace qs::core
