#pragma once

// The OAuth2 client side of the authorisation-code flow: the authorisation
// URL, the code exchange and refresh at the token endpoint, the token and
// an HTTP client that presents it.
//
// The client credentials are presented the way the token endpoint takes
// them: first as HTTP Basic authentication (both parts form-escaped), and
// when that exchange fails, once more as "client_id" / "client_secret"
// form fields. Bodies and queries are form-encoded with keys in sorted
// order and the blank as "+".

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/auth/http_client.h"
#include "framework/tools/errors/error.h"

namespace qs::auth {

// Query or form parameters, in the order given.
using Params = std::vector<std::pair<std::string, std::string>>;

// The token endpoint's answer.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // None when the provider gave no lifetime ("expires_in" absent or 0).
  std::optional<std::chrono::system_clock::time_point> Expiry;
  // Every field of the answer by name: JSON values as decoded (numbers as
  // doubles), or texts for a form-encoded answer.
  Any::Map Raw;

  // The raw field, or null when absent.
  [[nodiscard]] const Any* Extra(std::string_view key) const;
  // The authorization scheme: "Bearer" for an empty or any-case "bearer"
  // type, "MAC" and "Basic" likewise, else the type as given.
  [[nodiscard]] std::string Type() const;
  // Whether it counts as expired at `now`: from 10 seconds before its
  // expiry on; never without one.
  [[nodiscard]] bool Expired(std::chrono::system_clock::time_point now) const;
};

// How long before its expiry a token counts as expired.
inline constexpr std::chrono::seconds kTokenExpiryDelta{10};

// What the client needs to know of the provider, built afresh from its
// settings at each call.
struct OAuth2Config {
  std::string ClientId;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  std::string AuthURL;
  std::string TokenURL;
};

// Form encoding of the pairs, sorted by key (stable for equal keys),
// escaped as a query component with the blank as "+".
[[nodiscard]] std::string formEncode(Params params);
// The same escaping of one text.
[[nodiscard]] std::string queryEscape(std::string_view text);

// See Provider::BuildAuthURL.
[[nodiscard]] std::string authCodeURL(const OAuth2Config& config, std::string_view state, const Params& params);

// The code exchange: "grant_type" = "authorization_code", "code",
// "redirect_uri" when set, then `params`.
[[nodiscard]] Result<Token> exchangeCode(const CallContext& ctx, const OAuth2Config& config, std::string_view code,
                                         const Params& params);

// A renewal with the "refresh_token" grant; a new token without a refresh
// token keeps the given one.
[[nodiscard]] Result<Token> refreshToken(const CallContext& ctx, const OAuth2Config& config,
                                         std::string_view refresh);

// An HTTP client that sends its token's access token in the Authorization
// header under the token's type. An expired token is first renewed at the
// token endpoint when it has a refresh token; without one the request
// fails.
class TokenClient {
 public:
  TokenClient(CallContext ctx, OAuth2Config config, Token token)
      : ctx_(std::move(ctx)), config_(std::move(config)), token_(std::move(token)) {}

  [[nodiscard]] Result<HttpResponse> Do(HttpRequest req);
  // The token presented (the renewed one after a renewal).
  [[nodiscard]] const Token& token() const { return token_; }
  [[nodiscard]] const CallContext& context() const { return ctx_; }

 private:
  CallContext ctx_;
  OAuth2Config config_;
  Token token_;
};

}  // namespace qs::auth
