// The accessors of auth records' system fields, passwords and tokens.

#include "framework/core/field_password.h"
#include "framework/core/record.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/security/random.h"

namespace qs::core {

namespace {
}  // namespace

std::string Record::Email() const { return GetString("email"); }
// Like the other setters here, this goes through Set, so the collection's fields prepare the value
// or handle it with their own setter.
void Record::SetEmail(std::string_view email) { Set("email", Any(email)); }
bool Record::EmailVisibility() const { return GetBool("emailVisibility"); }
void Record::SetEmailVisibility(bool visible) { Set("emailVisibility", Any(visible)); }
bool Record::Verified() const { return GetBool("verified"); }
void Record::SetVerified(bool verified) { Set("verified", Any(verified)); }
std::string Record::TokenKey() const { return GetString("tokenKey"); }
void Record::SetTokenKey(std::string_view key) { Set("tokenKey", Any(key)); }
// The modified key is meant for a field's setter. newToken signs with the token key, so a new one
// changes the signing key of every later token of this record.
void Record::RefreshTokenKey() { Set("tokenKey:autogenerate", Any("")); }
void Record::SetPassword(std::string_view password) { Set("password", Any(password)); }

std::string Record::SetRandomPassword() {
  std::string password = security::RandomString(30);
  SetPassword(password);
  // The token key is renewed together with the password, so both change in the same save.
  RefreshTokenKey();
  // The generated password need not satisfy the field's rules for chosen
  // passwords: forget the plain text so they are not applied to it.
  if (auto pv = passwordValueFromAny(GetRaw("password"))) pv->Plain.clear();
  // The caller receives the plain text here, since the record's own copy has just been cleared.
  return password;
}

bool Record::ValidatePassword(std::string_view password) const {
  // GetRaw reads the stored password value itself, past any getter that would answer "password"
  // differently. A record without such a value matches no password.
  auto pv = passwordValueFromAny(GetRaw("password"));
  return pv && pv->Validate(password);
}

bool Record::IsSuperuser() const { return collection_->Name == "_superusers"; }

Result<std::string> Record::newToken(std::string_view type, const TokenConfig& config,
                                     std::chrono::seconds duration, Any::Map claims) const {
  if (!collection_->IsAuth()) return fail("not an auth collection record");
  // The key joins a part of this record with a part of the collection's token settings, so
  // changing either one changes the signature. An empty result is refused before signing.
  const std::string key = TokenKey() + config.Secret;
  if (key.empty()) return fail("missing or invalid signing key");
  // These three are assigned after the caller's claims and replace any of the same name.
  claims.insert_or_assign("type", Any(type));
  claims.insert_or_assign("id", Any(Id));
  claims.insert_or_assign("collectionId", Any(collection_->Id));
  return security::NewJWT(claims, key, duration);
}

Result<std::string> Record::NewAuthToken() const {
  return newToken("auth", collection_->AuthToken, collection_->AuthToken.DurationTime(),
                  Any::Map{{"refreshable", Any(true)}});
}

Result<std::string> Record::NewStaticAuthToken(std::chrono::seconds duration) const {
  // A zero or negative duration, such as -5 seconds, means the collection's configured one.
  if (duration <= std::chrono::seconds::zero()) duration = collection_->AuthToken.DurationTime();
  // Type and secret are those of NewAuthToken; only the claim "refreshable" tells the two kinds
  // apart.
  return newToken("auth", collection_->AuthToken, duration, Any::Map{{"refreshable", Any(false)}});
}

Result<std::string> Record::NewVerificationToken() const {
  // The claim fixes the address as it was when the token was made, even if the record's email
  // changes later.
  return newToken("verification", collection_->VerificationToken, collection_->VerificationToken.DurationTime(),
                  Any::Map{{"email", Any(Email())}});
}

Result<std::string> Record::NewPasswordResetToken() const {
  return newToken("passwordReset", collection_->PasswordResetToken,
                  collection_->PasswordResetToken.DurationTime(), Any::Map{{"email", Any(Email())}});
}

Result<std::string> Record::NewEmailChangeToken(std::string_view newEmail) const {
  // Carries both addresses, as the record itself is not changed by asking for the token.
  return newToken("emailChange", collection_->EmailChangeToken, collection_->EmailChangeToken.DurationTime(),
                  Any::Map{{"email", Any(Email())}, {"newEmail", Any(newEmail)}});
}

Result<std::string> Record::NewFileToken() const {
  // Adds no claims beyond the three that newToken sets.
  return newToken("file", collection_->FileToken, collection_->FileToken.DurationTime(), Any::Map{});
}

}  // namespace qs::core
