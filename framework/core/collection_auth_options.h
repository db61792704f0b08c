#pragma once

// The options of an auth collection: how its records sign in (password,
// OTP, OAuth2, MFA), its token kinds with their secrets and lifetimes, its
// rules and its mail templates. Plain values owned by their collection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::auth {
class Provider;
}

namespace qs::core {

struct EmailTemplate {
  std::string Subject;
  std::string Body;  // HTML

  // "subject" and "body" required.
  [[nodiscard]] Status Validate() const;
  // The subject and body with every placeholder key replaced by the text
  // form of its value; values put into the HTML body are HTML-escaped.
  [[nodiscard]] std::pair<std::string, std::string> Resolve(const Any::Map& placeholders) const;
};

struct AuthAlertConfig {
  bool Enabled = false;
  core::EmailTemplate EmailTemplate;

  [[nodiscard]] Status Validate() const;
};

struct OAuth2KnownFields {
  std::string Id;
  std::string Name;
  std::string Username;
  std::string AvatarURL;
};

struct OAuth2ProviderConfig {
  std::optional<bool> PKCE;
  std::string Name;
  std::string ClientId;
  std::string ClientSecret;  // a secret: never in the public JSON
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::string DisplayName;
  Any::Map Extra;
  bool hasExtra = false;  // whether "extra" was given at all (absent versus {})

  [[nodiscard]] Status Validate() const;
  // The provider of that name configured with these settings (see
  // auth::InitProvider); an unknown name fails with "missing provider <name>".
  [[nodiscard]] Result<std::unique_ptr<auth::Provider>> InitProvider() const;
};

struct OAuth2Config {
  std::vector<OAuth2ProviderConfig> Providers;
  OAuth2KnownFields MappedFields;
  bool Enabled = false;

  // A copy of the first provider of exactly that name.
  [[nodiscard]] std::optional<OAuth2ProviderConfig> GetProviderConfig(std::string_view name) const;
  [[nodiscard]] Status Validate() const;
};

struct PasswordAuthConfig {
  bool Enabled = false;
  std::vector<std::string> IdentityFields;

  [[nodiscard]] Status Validate() const;
};

struct MFAConfig {
  bool Enabled = false;
  int64_t Duration = 0;  // seconds
  std::string Rule;

  [[nodiscard]] std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  [[nodiscard]] Status Validate() const;
};

struct OTPConfig {
  bool Enabled = false;
  int64_t Duration = 0;  // seconds
  int64_t Length = 0;
  core::EmailTemplate EmailTemplate;

  [[nodiscard]] std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  [[nodiscard]] Status Validate() const;
};

struct TokenConfig {
  std::string Secret;  // a secret: never in the public JSON
  int64_t Duration = 0;  // seconds

  [[nodiscard]] std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  [[nodiscard]] Status Validate() const;
};

struct CollectionAuthOptions {
  std::optional<std::string> AuthRule;
  std::optional<std::string> ManageRule;
  AuthAlertConfig AuthAlert;
  OAuth2Config OAuth2;
  PasswordAuthConfig PasswordAuth;
  MFAConfig MFA;
  OTPConfig OTP;
  TokenConfig AuthToken;
  TokenConfig PasswordResetToken;
  TokenConfig EmailChangeToken;
  TokenConfig VerificationToken;
  TokenConfig FileToken;
  core::EmailTemplate VerificationTemplate;
  core::EmailTemplate ResetPasswordTemplate;
  core::EmailTemplate ConfirmEmailChangeTemplate;
};

struct CollectionViewOptions {
  std::string ViewQuery;
};

// A fresh token secret: 50 characters of A-Z, a-z and 0-9 from the
// cryptographic source.
[[nodiscard]] std::string newTokenSecret();

// The options of a new auth collection: password sign-in by e-mail, the
// new-login alert on, OAuth2, MFA and OTP off, the default mail templates
// and five fresh token secrets.
[[nodiscard]] CollectionAuthOptions defaultAuthOptions();

// Secrets at rest. The token secrets and OAuth2 client secrets of the
// stored options column are sealed with the settings encryption key when
// one is configured: "sealed:v1:" followed by the AES-GCM text. Reading
// accepts both the sealed and the plain form.
inline constexpr std::string_view kSealedSecretPrefix = "sealed:v1:";

// The key that opens sealed secrets when a stored collection is read (the
// read has no app at hand); set once at bootstrap from the variable that
// --encryptionEnv names (`envName`, named in the error of a sealed secret
// read without a key). Empty means no key.
void setCollectionSecretsKey(std::string key, std::string envName = "");
[[nodiscard]] std::string collectionSecretsKey();

// Seals every non-empty secret that is not sealed yet; nothing without a
// key. Fails for a key of the wrong size.
[[nodiscard]] Status sealAuthOptionsSecrets(CollectionAuthOptions& options, std::string_view key);
// Opens every sealed secret; plain ones stay as they are. One the key does
// not open is tried with the key the data moves from (previousEncryptionKey),
// and `underPrevious`, when given, is set then. Fails when a sealed secret
// meets no key or keys that do not open it (ErrSealedWithAnotherKey).
[[nodiscard]] Status openAuthOptionsSecrets(CollectionAuthOptions& options, std::string_view key,
                                            bool* underPrevious = nullptr);

}  // namespace qs::core
