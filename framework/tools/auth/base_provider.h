#pragma once

// The state and operations every provider type shares. A type derives
// from BaseProvider, sets its defaults in its constructor and adds
// FetchAuthUser (and, where its profile request differs, overrides
// FetchRawUserInfo); BaseProvider alone is no complete Provider.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/auth/provider.h"

namespace qs::auth {

class BaseProvider : public Provider {
 public:
  [[nodiscard]] const std::string& AuthURL() const override { return authURL_; }
  [[nodiscard]] std::string BuildAuthURL(std::string_view state, const Params& params = {}) const override;
  [[nodiscard]] TokenClient Client(const Token& token) const override;
  [[nodiscard]] const std::string& ClientId() const override { return clientId_; }
  [[nodiscard]] const std::string& ClientSecret() const override { return clientSecret_; }
  [[nodiscard]] const CallContext& Context() const override { return ctx_; }
  [[nodiscard]] const std::string& DisplayName() const override { return displayName_; }
  [[nodiscard]] std::optional<Any::Map> Extra() const override { return extra_; }
  // A GET of the user profile URL through Client(token).
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
  [[nodiscard]] Result<Token> FetchToken(std::string_view code, const Params& params = {}) const override;
  [[nodiscard]] const std::string& Logo() const override { return logo_; }
  [[nodiscard]] int Order() const override { return order_; }
  [[nodiscard]] bool PKCE() const override { return pkce_; }
  [[nodiscard]] const std::string& RedirectURL() const override { return redirectURL_; }
  [[nodiscard]] const std::vector<std::string>& Scopes() const override { return scopes_; }
  void SetAuthURL(std::string url) override { authURL_ = std::move(url); }
  void SetClientId(std::string id) override { clientId_ = std::move(id); }
  void SetClientSecret(std::string secret) override { clientSecret_ = std::move(secret); }
  void SetContext(CallContext ctx) override { ctx_ = std::move(ctx); }
  void SetDisplayName(std::string name) override { displayName_ = std::move(name); }
  void SetExtra(Any::Map extra) override { extra_ = std::move(extra); }
  void SetPKCE(bool on) override { pkce_ = on; }
  void SetRedirectURL(std::string url) override { redirectURL_ = std::move(url); }
  void SetScopes(std::vector<std::string> scopes) override { scopes_ = std::move(scopes); }
  void SetTokenURL(std::string url) override { tokenURL_ = std::move(url); }
  void SetUserInfoURL(std::string url) override { userInfoURL_ = std::move(url); }
  [[nodiscard]] const std::string& TokenURL() const override { return tokenURL_; }
  [[nodiscard]] const std::string& UserInfoURL() const override { return userInfoURL_; }

 protected:
  // The client configuration from the current settings.
  [[nodiscard]] OAuth2Config oauth2Config() const;

  // Sends a prepared profile request through Client(token): a transport or
  // read error as it is, a status of 400 or more as
  // "failed to fetch OAuth2 user profile via <user profile URL> (<status>):\n<body>",
  // else the body.
  [[nodiscard]] Result<std::string> sendRawUserInfoRequest(const Token& token, HttpRequest req) const;

  // A GET of the profile URL, as the default FetchRawUserInfo prepares it.
  [[nodiscard]] HttpRequest userInfoRequest() const;

  // The user with what every provider takes from the token (access and
  // refresh token, expiry) and the raw profile.
  [[nodiscard]] static AuthUser newAuthUser(const Token& token, Any::Map rawUser);

  CallContext ctx_;
  std::optional<Any::Map> extra_;
  std::string redirectURL_;
  std::string clientId_;
  std::string clientSecret_;
  std::string displayName_;
  std::string logo_;
  std::string authURL_;
  std::string tokenURL_;
  std::string userInfoURL_;
  std::vector<std::string> scopes_;
  int order_ = 0;
  bool pkce_ = false;
};

}  // namespace qs::auth
