/*
 * Implements the OAuth2 steps shared by the providers on top of the stored settings. The client
 * configuration is built anew for each call, so a setter takes effect on the next one. A profile
 * fetch prepares a GET, sends it through a client made for the token and returns the raw body.
 */
#include "framework/tools/auth/base_provider.h"

namespace qs::auth {

OAuth2Config BaseProvider::oauth2Config() const {
  // The values are positional and mostly strings, so a swapped pair would still compile.
  return OAuth2Config{clientId_, clientSecret_, redirectURL_, scopes_, authURL_, tokenURL_};
}

std::string BaseProvider::BuildAuthURL(std::string_view state, const Params& params) const {
  return authCodeURL(oauth2Config(), state, params);
}

TokenClient BaseProvider::Client(const Token& token) const { return TokenClient(ctx_, oauth2Config(), token); }

Result<Token> BaseProvider::FetchToken(std::string_view code, const Params& params) const {
  return exchangeCode(ctx_, oauth2Config(), code, params);
}

HttpRequest BaseProvider::userInfoRequest() const {
  HttpRequest req;
  req.method = "GET";
  req.url = userInfoURL_;
  return req;
}

Result<std::string> BaseProvider::FetchRawUserInfo(const Token& token) const {
  return sendRawUserInfoRequest(token, userInfoRequest());
}

Result<std::string> BaseProvider::sendRawUserInfoRequest(const Token& token, HttpRequest req) const {
  if (req.url.empty()) return fail("the provider has no user profile URL");
  TokenClient client = Client(token);
  QS_ASSIGN_OR_RETURN(HttpResponse res, client.Do(std::move(req)));
  if (res.status >= 400) {
    std::string text = "failed to fetch OAuth2 user profile via ";
    // Names the configured profile URL, even when a caller passed a request for a different one.
    text += userInfoURL_;
    text += " (";
    text += std::to_string(res.status);
    text += "):\n";
    text += res.body;
    return fail(std::move(text));
  }
  // A member of a local is not moved implicitly, hence the explicit move.
  return std::move(res.body);
}

AuthUser BaseProvider::newAuthUser(const Token& token, Any::Map rawUser) {
  AuthUser user;
  user.RawUser = std::move(rawUser);
  user.AccessToken = token.AccessToken;
  user.RefreshToken = token.RefreshToken;
  // Without an expiry in the token the user keeps the default value.
  if (token.Expiry) user.Expiry = types::DateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(*token.Expiry));
  return user;
}

}  // namespace qs::auth
