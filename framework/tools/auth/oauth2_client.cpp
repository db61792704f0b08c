/*
 * Runs the client side of the OAuth2 authorisation-code flow, from the sign-in URL to requests
 * that carry the token. Parameters are gathered in a sorted map, defaults first and the caller's
 * pairs after, and turned into a query or form body by one shared encoder. The code exchange and
 * the refresh both go through retrieveToken, which builds the request, sends it and has
 * readTokenResponse turn the answer into a Token or an error. TokenClient holds the token between
 * calls and replaces it through the same refresh path once it counts as expired.
 */
#include "framework/tools/auth/oauth2_client.h"

#include <charconv>
#include <climits>
#include <map>


#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth {

namespace oauth2_detail {

// How the client credentials reach the token endpoint.
enum class AuthStyle { Header, Params };

// Keys in sorted order; a later pair replaces an earlier one of its key.
std::map<std::string, std::string> asValues(const Params& params) {
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : params) values[k] = v;
  return values;
}

// The map's order gives the sorted keys. The separator test on `out` holds even for an empty key,
// since the first pair has by then written at least its "=".
std::string encodeValues(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(k);
    out += '=';
    out += queryEscape(v);
  }
  return out;
}

// Parameters after the first ";" are dropped and case is folded, so "Text/Plain; charset=utf-8"
// compares equal to "text/plain".
std::string mediaType(std::string_view contentType) {
  const size_t semi = contentType.find(';');
  if (semi != std::string_view::npos) contentType = contentType.substr(0, semi);
  return textfmt::toLowerAscii(textfmt::trimSpace(contentType));
}

// "expires_in": a JSON number or a text holding one; 0, absent or
// unreadable means no lifetime. Lifetimes beyond the 32-bit range are cut
// to it.
int64_t expiresIn(const Any* v) {
  if (!v) return 0;
  double n = 0;
  if (v->isNumber()) {
    n = v->numberAsDouble();
  } else if (const std::string* s = v->ifString()) {
    int64_t parsed = 0;
    const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), parsed);
    // The number must fill the whole text: "3600" gives 3600, while "3600s", " 3600", an empty
    // text or one overflowing 64 bits gives no lifetime.
    if (ec != std::errc() || end != s->data() + s->size()) return 0;
    n = static_cast<double>(parsed);
  } else {
    return 0;
  }
  // Written as a negation so that NaN is turned away too, along with negative values and fractions
  // below one such as 0.5.
  if (!(n >= 1)) return 0;
  // Capping comes before the cast, because converting a double outside the int64_t range is
  // undefined behaviour; 1e300 ends as INT32_MAX seconds.
  if (n > INT32_MAX) return INT32_MAX;
  return static_cast<int64_t>(n);
}

// A field that is present but no text reads as empty, just like an absent one, so callers see no
// difference between `"error": 5` and no error at all.
std::string textOf(const Any::Map& raw, std::string_view key) {
  const auto it = raw.find(key);
  if (it == raw.end()) return {};
  if (const std::string* s = it->second.ifString()) return *s;
  return {};
}

// The error of a refused exchange: the endpoint's error code, description
// and URI when it gave them, else its status and body.
Error retrieveError(int status, const std::string& body, const Any::Map& fields) {
  // Callers pass an empty map when the body could not be decoded, which leads to the status and
  // body form. With fields, code "invalid_grant" and description "expired" give: oauth2:
  // "invalid_grant" "expired".
  const std::string code = textOf(fields, "error");
  if (!code.empty()) {
    std::string text = "oauth2: " + textfmt::quote(code);
    const std::string description = textOf(fields, "error_description");
    if (!description.empty()) text += " " + textfmt::quote(description);
    const std::string uri = textOf(fields, "error_uri");
    if (!uri.empty()) text += " " + textfmt::quote(uri);
    return Error(std::move(text));
  }
  std::string text = "oauth2: cannot fetch token: " + std::to_string(status);
  text += "\nResponse: ";
  text += body;
  return Error(std::move(text));
}

// Reads the token endpoint's answer.
Result<Token> readTokenResponse(const HttpResponse& res) {
  // A failing status does not end the reading here: the body is decoded first, because a refusal
  // usually carries its "error" fields there.
  const bool failed = res.status < 200 || res.status > 299;
  Token token;
  const std::string type = mediaType(res.header("Content-Type"));
  if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
    std::string_view rest = res.body;
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      // Without a further "&", `amp` is npos and substr takes all that is left. In "a=1&&b=2" the
      // empty piece between the two separators is skipped.
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const size_t eq = pair.find('=');
      // A pair without "=" becomes a key with an empty value: `eq` is npos, so the first substr
      // yields the whole pair.
      const std::optional<std::string> key = textfmt::unescapeQueryComponent(pair.substr(0, eq));
      const std::optional<std::string> value =
          textfmt::unescapeQueryComponent(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
      if (!key || !value) {
        // On a failing status the refusal is reported rather than the decoding problem, so the
        // caller still learns the status and sees the body.
        if (failed) return fail(retrieveError(res.status, res.body, {}));
        return fail("oauth2: cannot parse response: invalid escape in the form-encoded answer");
      }
      token.Raw.try_emplace(*key, Any(*value));  // the first value of a key counts
    }
  } else {
    Result<Any> parsed = json::parseAny(res.body);
    if (!parsed || !parsed->isMap()) {
      if (failed) return fail(retrieveError(res.status, res.body, {}));
      return fail("oauth2: cannot parse json: " +
                  (parsed ? std::string("the answer is no JSON object") : parsed.error().message()));
    }
    token.Raw = std::move(parsed->asMap());
  }
  // An "error" text counts as a refusal even under a 2xx status, so this check has to come before
  // the token fields are read.
  if (failed || !textOf(token.Raw, "error").empty()) return fail(retrieveError(res.status, res.body, token.Raw));

  token.AccessToken = textOf(token.Raw, "access_token");
  token.TokenType = textOf(token.Raw, "token_type");
  token.RefreshToken = textOf(token.Raw, "refresh_token");
  const auto it = token.Raw.find("expires_in");
  if (const int64_t secs = expiresIn(it == token.Raw.end() ? nullptr : &it->second); secs > 0) {
    token.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(secs);
  }
  if (token.AccessToken.empty()) return fail("oauth2: server response missing access_token");
  return token;
}

// `values` is taken by value: the form style adds the credentials to this copy, and the caller's
// map stays free of them for another attempt.
HttpRequest tokenRequest(const OAuth2Config& config, std::map<std::string, std::string> values, AuthStyle style) {
  HttpRequest req;
  req.method = "POST";
  req.url = config.TokenURL;
  req.maxBodyBytes = 1u << 20;
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  req.headers.emplace_back("Accept", "application/json");
  if (style == AuthStyle::Header) {
    // Each part is escaped before joining, so a ":" inside the client id becomes "%3A" and the
    // first ":" is the separator. "my client" and "s&cret" give "my+client:s%26cret" before the
    // Base64 step.
    const std::string credentials = queryEscape(config.ClientId) + ":" + queryEscape(config.ClientSecret);
    req.headers.emplace_back("Authorization", "Basic " + security::base64Encode(credentials, security::Base64::Std));
  } else {
    if (!config.ClientId.empty()) values["client_id"] = config.ClientId;
    if (!config.ClientSecret.empty()) values["client_secret"] = config.ClientSecret;
  }
  req.body = encodeValues(values);
  return req;
}

Result<Token> roundTrip(const CallContext& ctx, const HttpRequest& req) {
  Result<HttpResponse> res = sendHttp(ctx, req);
  // Wrapping keeps the cause reachable for is(), which retrieveToken relies on to recognise a
  // cancelled or timed-out call.
  if (!res) return fail(Error::wrap("oauth2: cannot fetch token", res.error()));
  return readTokenResponse(*res);
}

// One token request, the credentials first in the Authorization header
// and, when the endpoint refuses that, once more as form fields.
Result<Token> retrieveToken(const CallContext& ctx, const OAuth2Config& config,
                            const std::map<std::string, std::string>& values) {
  if (config.TokenURL.empty()) return fail("oauth2: the provider has no token endpoint");
  Result<Token> token = roundTrip(ctx, tokenRequest(config, values, AuthStyle::Header));
  // Every other failure leads to the second attempt, including an unreadable answer or one without
  // an access token, and the caller then sees the second attempt's result. Cancellation and a
  // passed deadline are left out because the second request would run under the same context.
  if (!token && !is(token.error(), ErrCanceled) && !is(token.error(), ErrDeadlineExceeded)) {
    token = roundTrip(ctx, tokenRequest(config, values, AuthStyle::Params));
  }
  return token;
}

}  // namespace oauth2_detail

// --- Token ---------------------------------------------------------------

const Any* Token::Extra(std::string_view key) const {
  // The pointer leads into Raw, so it is good only while this token lives and the entry stays in
  // place.
  const auto it = Raw.find(key);
  return it == Raw.end() ? nullptr : &it->second;
}

std::string Token::Type() const {
  if (TokenType.empty() || textfmt::equalFoldAscii(TokenType, "bearer")) return "Bearer";
  if (textfmt::equalFoldAscii(TokenType, "mac")) return "MAC";
  if (textfmt::equalFoldAscii(TokenType, "basic")) return "Basic";
  return TokenType;
}

bool Token::Expired(std::chrono::system_clock::time_point now) const {
  return Expiry && now + kTokenExpiryDelta >= *Expiry;
}

// --- encoding ------------------------------------------------------------

std::string queryEscape(std::string_view text) {
  // Form encoding is percent-encoding with the blank as "+". Every "%" of
  // the encoded text starts an escape, so each "%20" found is a blank.
  const std::string encoded = textfmt::percentEncode(text);
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // A literal "%20" in the input arrives here as "%2520"; the scan meets "%25" and then "20", so
    // it is not taken for a blank. Near the end compare() shortens its range, so no bounds check
    // is needed.
    if (encoded.compare(i, 3, "%20") == 0) {
      out += '+';
      i += 2;
    } else {
      out += encoded[i];
    }
  }
  return out;
}

std::string formEncode(Params params) { return oauth2_detail::encodeValues(oauth2_detail::asValues(params)); }

std::string authCodeURL(const OAuth2Config& config, std::string_view state, const Params& params) {
  std::map<std::string, std::string> values;
  values["response_type"] = "code";
  values["client_id"] = config.ClientId;
  if (!config.RedirectURL.empty()) values["redirect_uri"] = config.RedirectURL;
  if (!config.Scopes.empty()) {
    std::string scope;
    // The blanks between scopes turn into "+" on encoding: {"read", "write"} becomes
    // "scope=read+write".
    for (const std::string& s : config.Scopes) {
      if (!scope.empty()) scope += ' ';
      scope += s;
    }
    values["scope"] = std::move(scope);
  }
  if (!state.empty()) values["state"] = std::string(state);
  // Applied last so that the caller's pairs replace the defaults, for example a "response_type" of
  // "code id_token".
  for (const auto& [k, v] : params) values[k] = v;

  std::string url = config.AuthURL;
  url += url.find('?') != std::string::npos ? '&' : '?';
  url += oauth2_detail::encodeValues(values);
  return url;
}

// --- token endpoint ------------------------------------------------------

Result<Token> exchangeCode(const CallContext& ctx, const OAuth2Config& config, std::string_view code,
                           const Params& params) {
  std::map<std::string, std::string> values;
  values["grant_type"] = "authorization_code";
  values["code"] = std::string(code);
  if (!config.RedirectURL.empty()) values["redirect_uri"] = config.RedirectURL;
  // Extra pairs such as a PKCE "code_verifier" come in here and, being set last, win over the
  // entries above.
  for (const auto& [k, v] : params) values[k] = v;
  return oauth2_detail::retrieveToken(ctx, config, values);
}

Result<Token> refreshToken(const CallContext& ctx, const OAuth2Config& config, std::string_view refresh) {
  std::map<std::string, std::string> values;
  values["grant_type"] = "refresh_token";
  values["refresh_token"] = std::string(refresh);
  QS_ASSIGN_OR_RETURN(Token token, oauth2_detail::retrieveToken(ctx, config, values));
  // Without this a provider that does not send a new refresh token would leave the caller with a
  // token that cannot be renewed again.
  if (token.RefreshToken.empty()) token.RefreshToken = std::string(refresh);
  return token;
}

// --- TokenClient ---------------------------------------------------------

Result<HttpResponse> TokenClient::Do(HttpRequest req) {
  if (token_.Expired(std::chrono::system_clock::now())) {
    if (token_.RefreshToken.empty()) return fail("oauth2: token expired and refresh token is not set");
    // `token_` is replaced as a whole, including Raw and Expiry. The view of the old refresh token
    // passed in is used up before the assignment takes place.
    QS_ASSIGN_OR_RETURN(token_, refreshToken(ctx_, config_, token_.RefreshToken));
  }
  // An Authorization header set by the caller is removed in whatever case it was written, so the
  // request carries just the one built from the token.
  std::erase_if(req.headers, [](const auto& h) { return textfmt::equalFoldAscii(h.first, "Authorization"); });
  req.headers.emplace_back("Authorization", token_.Type() + " " + token_.AccessToken);
  return sendHttp(ctx_, req);
}

}  // namespace qs::auth
