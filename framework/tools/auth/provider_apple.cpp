/*
 * Signs a user in from the claims of an id_token instead of a profile endpoint. FetchRawUserInfo
 * takes the id_token out of the token, checks its claims and its signature, and returns the claims
 * as JSON; FetchAuthUser maps the decoded fields. The client id must be set beforehand, because it
 * is the audience the claims are checked against.
 */
#include "framework/tools/auth/id_token.h"
#include "framework/tools/auth/internal/jwk/jwk.h"
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/json/json.h"

namespace qs::auth {

namespace apple_detail {

// The issuer of Apple's id_tokens.
constexpr std::string_view kIssuer = "https://appleid.apple.com";

}  // namespace apple_detail

Apple::Apple() : jwksURL_("https://appleid.apple.com/auth/keys") {
  displayName_ = "Apple";
  logo_ = providerLogo("A", "#000000");
  order_ = 1;
  pkce_ = true;
  scopes_ = {"name", "email"};
  authURL_ = "https://appleid.apple.com/auth/authorize";
  tokenURL_ = "https://appleid.apple.com/auth/token";
}

std::unique_ptr<Apple> NewAppleProvider() { return std::make_unique<Apple>(); }

Result<Any::Map> Apple::parseAndVerifyIdToken(std::string_view idToken) const {
  if (idToken.empty()) return fail("empty id_token");
  jwk::ClaimsCheck check;
  check.leeway = idTokenLeeway();
  check.requireExp = true;
  check.checkIat = true;
  check.audience = clientId_;
  check.issuer = std::string(apple_detail::kIssuer);
  // Claims that fail end the call before the signature step, and the claims are returned only once
  // both checks have passed.
  QS_ASSIGN_OR_RETURN(Any::Map claims, checkIdTokenClaims(idToken, check));
  if (Status st = jwk::ValidateTokenSignature(ctx_, idToken, jwksURL_); !st) {
    return fail(Error::wrap("id_token validation failed", st.error()));
  }
  return claims;
}

// There is no profile endpoint: the verified id_token claims are the
// profile.
Result<std::string> Apple::FetchRawUserInfo(const Token& token) const {
  QS_ASSIGN_OR_RETURN(std::string idToken, readIdToken(token));
  QS_ASSIGN_OR_RETURN(Any::Map claims, parseAndVerifyIdToken(idToken));
  return json::marshal(Any(std::move(claims)));
}

// Claims: "sub", "name" (rarely given: the sign-in fills it from what the
// provider posted), "email" when "email_verified" is loosely true.
Result<AuthUser> Apple::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string sub, name, email;
  // Held as a dynamic value because boolean() would fail the sign-in if the claim came in another
  // JSON kind.
  Any verified;
  QS_TRY(profile.node.text("sub", sub));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.value("email_verified", verified));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(sub);
  user.Name = std::move(name);
  if (looselyTrue(&verified)) {
    user.Email = std::move(email);
    // Tests the moved-to field, since email has been moved from; a true flag without an address
    // must not count as verified.
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
