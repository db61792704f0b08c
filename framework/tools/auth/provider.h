#pragma once

// OAuth2 sign-in providers.
//
// A Provider talks to one OAuth2 identity provider: it builds the URL the
// user is sent to, exchanges the authorisation code for a token and turns
// the provider's user profile into an AuthUser. Providers are made by name
// from the registry (NewProviderByName, InitProvider), configured from an
// auth collection's OAuth2 settings, used for one listing or one sign-in
// and dropped: they are never shared between requests and hold no locks.
//
// Every network call runs under the provider's CallContext (its deadline
// and cancellation) and is bounded by a time limit of its own even when
// the context has none. Secrets (client secret, codes, tokens) are never
// logged and never put into error texts.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/auth/oauth2_client.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/types/date_time.h"

namespace qs::json {
class Writer;
}

namespace qs::auth {

// The provider-neutral user every provider returns.
struct AuthUser {
  types::DateTime Expiry;  // of the access token; zero when it has none
  Any::Map RawUser;        // the decoded profile (numbers as doubles), or the id_token claims
  std::string Id;
  std::string Name;
  std::string Username;
  std::string AvatarURL;
  std::string AccessToken;
  std::string RefreshToken;
  std::string Email;  // set only where the provider's answer gives it (see EmailVerified)
  std::string AvatarUrl;  // older key; the JSON form always writes AvatarURL under it

  // Whether the provider itself asserted that Email belongs to the user (a
  // verified / confirmed flag in its answer, a confirmed entry of its
  // e-mail list, a verified id_token claim). False where the e-mail is
  // taken as it comes; a sign-in must not link an existing account by such
  // an e-mail. Not part of the JSON form.
  bool EmailVerified = false;

  // The ten keys "expiry", "rawUser", "id", "name", "username",
  // "avatarURL", "accessToken", "refreshToken", "email", "avatarUrl", in
  // that order ("expiry" "" for the zero time).
  [[nodiscard]] Status WriteJSON(json::Writer& w) const;
  [[nodiscard]] Result<std::string> MarshalJSON() const;
};

// An OAuth2 identity provider. Getters return the setting, setters replace
// it; a setter takes effect on the next call that uses it.
class Provider {
 public:
  virtual ~Provider() = default;

  // The authorisation endpoint.
  [[nodiscard]] virtual const std::string& AuthURL() const = 0;
  // The URL to send the user to: the authorisation endpoint, "?" (or "&"
  // when it already holds one) and the form-encoded query, keys sorted:
  // "response_type" = "code", "client_id", "redirect_uri" (when set),
  // "scope" (the scopes joined by blanks, when any), "state" (when not
  // empty), then `params`, each replacing a key of the same name.
  [[nodiscard]] virtual std::string BuildAuthURL(std::string_view state, const Params& params = {}) const = 0;
  // An HTTP client that presents the token (renewing it when expired).
  [[nodiscard]] virtual TokenClient Client(const Token& token) const = 0;
  [[nodiscard]] virtual const std::string& ClientId() const = 0;
  [[nodiscard]] virtual const std::string& ClientSecret() const = 0;
  [[nodiscard]] virtual const CallContext& Context() const = 0;
  [[nodiscard]] virtual const std::string& DisplayName() const = 0;
  // A copy of the extra settings, or none when none were set.
  [[nodiscard]] virtual std::optional<Any::Map> Extra() const = 0;
  // The user behind the token; the profile request, decoding and the
  // provider's own refusals fail with an error and no user.
  [[nodiscard]] virtual Result<AuthUser> FetchAuthUser(const Token& token) const = 0;
  // The bytes of the provider's user profile. A status of 400 or more
  // fails with "failed to fetch OAuth2 user profile via <url> (<status>):\n<body>".
  [[nodiscard]] virtual Result<std::string> FetchRawUserInfo(const Token& token) const = 0;
  // Exchanges the authorisation code at the token endpoint ("grant_type"
  // "authorization_code", "code", "redirect_uri" when set, then `params`,
  // e.g. "code_verifier").
  [[nodiscard]] virtual Result<Token> FetchToken(std::string_view code, const Params& params = {}) const = 0;
  // SVG markup of the provider's mark.
  [[nodiscard]] virtual const std::string& Logo() const = 0;
  // Position in provider lists.
  [[nodiscard]] virtual int Order() const = 0;
  [[nodiscard]] virtual bool PKCE() const = 0;
  [[nodiscard]] virtual const std::string& RedirectURL() const = 0;
  [[nodiscard]] virtual const std::vector<std::string>& Scopes() const = 0;
  virtual void SetAuthURL(std::string url) = 0;
  virtual void SetClientId(std::string id) = 0;
  virtual void SetClientSecret(std::string secret) = 0;
  virtual void SetContext(CallContext ctx) = 0;
  virtual void SetDisplayName(std::string name) = 0;
  virtual void SetExtra(Any::Map extra) = 0;
  virtual void SetPKCE(bool on) = 0;
  virtual void SetRedirectURL(std::string url) = 0;
  virtual void SetScopes(std::vector<std::string> scopes) = 0;
  virtual void SetTokenURL(std::string url) = 0;
  virtual void SetUserInfoURL(std::string url) = 0;
  // The token endpoint.
  [[nodiscard]] virtual const std::string& TokenURL() const = 0;
  // The user profile endpoint.
  [[nodiscard]] virtual const std::string& UserInfoURL() const = 0;
};

// --- registry --------------------------------------------------------------

// Makes a new provider object.
using ProviderFactoryFunc = std::unique_ptr<Provider> (*)();

// A new provider of the type registered under `name` (every call a new,
// independent object), else the error "missing provider <name>".
[[nodiscard]] Result<std::unique_ptr<Provider>> NewProviderByName(std::string_view name);

// Whether a provider type is registered under `name`.
[[nodiscard]] bool IsProviderName(std::string_view name);

// Every registered name, in registration order (thirty-two names).
[[nodiscard]] const std::vector<std::string_view>& ProviderNames();

// One registered provider as lists show it.
struct ProviderListEntry {
  std::string Name;
  std::string DisplayName;
  std::string Logo;
  int Order = 0;
};

// Every registered provider with its defaults, by order and then by name.
[[nodiscard]] std::vector<ProviderListEntry> ProviderList();

// One provider's settings in an auth collection (its "oauth2.providers"
// entry): empty texts keep the type's defaults, an absent PKCE the type's
// flag, absent Extra no extra settings.
struct ProviderConfig {
  std::optional<bool> PKCE;
  std::string Name;
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
  std::string DisplayName;
  std::optional<Any::Map> Extra;
};

// The provider registered under config.Name ("missing provider <name>"
// when none) with the non-empty settings applied in this order: client id,
// client secret, authorisation URL, user profile URL, token URL, display
// name; then PKCE when given and last the extra settings when given
// (through SetExtra). Scopes, logo and order stay the type's.
[[nodiscard]] Result<std::unique_ptr<Provider>> InitProvider(const ProviderConfig& config);

// --- PKCE and state ----------------------------------------------------------

// A fresh 30-character OAuth2 state (letters and digits, cryptographic
// source).
[[nodiscard]] std::string NewOAuth2State();
// A fresh 43-character PKCE code verifier (letters and digits,
// cryptographic source).
[[nodiscard]] std::string NewPKCEVerifier();
// The S256 challenge of a verifier: unpadded URL-safe Base64 of its SHA-256.
[[nodiscard]] std::string PKCEChallenge(std::string_view verifier);
// The authorisation parameters "code_challenge" (S256 of the verifier) and
// "code_challenge_method" = "S256".
[[nodiscard]] Params PKCEAuthParams(std::string_view verifier);
// The token-exchange parameter "code_verifier".
[[nodiscard]] Params PKCETokenParams(std::string_view verifier);

}  // namespace qs::auth
