/*
 * Signs a user in with a configurable OpenID Connect issuer. FetchRawUserInfo picks the source,
 * either the profile endpoint or the claims of the id_token, and gives back JSON text in both
 * cases. FetchAuthUser can therefore decode and map the two in the same way. The optional settings
 * "issuers" and "jwksURL" in extra_ add checks to the id_token path.
 */
#include "framework/tools/auth/id_token.h"
#include "framework/tools/auth/internal/jwk/jwk.h"
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/json/json.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth {

// Sets no endpoints. An empty userInfoURL_ has a meaning here: it sends FetchRawUserInfo to the
// id_token.
OIDC::OIDC() {
  displayName_ = "OIDC";
  logo_ = providerLogo("O", "#f78c40");
  order_ = 99;
  pkce_ = true;
  scopes_ = {"openid", "email", "profile"};
}

std::unique_ptr<OIDC> NewOIDCProvider() { return std::make_unique<OIDC>(); }

// Returns the claims only after each configured check has passed: first the claims with this
// client's id as audience, then the issuer list, then the signature against the key set. The first
// failure is returned as the error.
Result<Any::Map> OIDC::parseIdToken(const Token& token) const {
  QS_ASSIGN_OR_RETURN(std::string idToken, readIdToken(token));
  jwk::ClaimsCheck check;
  check.leeway = idTokenLeeway();
  check.checkIat = true;
  check.audience = clientId_;
  QS_ASSIGN_OR_RETURN(Any::Map claims, checkIdTokenClaims(idToken, check));

  const std::vector<std::string> issuers = looseTexts(memberOf(extra_, "issuers"));
  if (!issuers.empty()) {
    const Any* iss = memberOf(claims, "iss");
    const std::string* issText = iss ? iss->ifString() : nullptr;
    // A missing or non-text "iss" is compared as an empty text.
    const std::string_view given = issText ? std::string_view(*issText) : std::string_view();
    bool allowed = false;
    // Runs through the whole list without stopping at a match, in keeping with the constant-time
    // comparison.
    for (const std::string& candidate : issuers) {
      if (security::constantTimeEqual(candidate, given)) allowed = true;
    }
    if (!allowed) {
      return fail("iss must be one of " + textfmt::formatList(issuers) + ", got " + sourceForm(iss));
    }
  }

  const std::string jwksURL = looseText(memberOf(extra_, "jwksURL"));
  if (!jwksURL.empty()) {
    if (Status st = jwk::ValidateTokenSignature(ctx_, idToken, jwksURL); !st) {
      return fail(Error::wrap("id_token validation failed", st.error()));
    }
  }
  return claims;
}

// The profile endpoint when one is configured, else the id_token claims.
Result<std::string> OIDC::FetchRawUserInfo(const Token& token) const {
  if (!userInfoURL_.empty()) return BaseProvider::FetchRawUserInfo(token);
  QS_ASSIGN_OR_RETURN(Any::Map claims, parseIdToken(token));
  // Claims are turned back into JSON because fetchProfile expects text to decode.
  return json::marshal(Any(std::move(claims)));
}

// Profile or claims: "sub", "name", "preferred_username", "picture",
// "email" when "email_verified" is loosely true.
Result<AuthUser> OIDC::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string sub, name, username, picture, email;
  // Kept as Any, not bool, so that looselyTrue can judge whatever type the issuer sent.
  Any verified;
  QS_TRY(profile.node.text("sub", sub));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("preferred_username", username));
  QS_TRY(profile.node.text("picture", picture));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.value("email_verified", verified));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(sub);
  user.Name = std::move(name);
  user.Username = std::move(username);
  user.AvatarURL = std::move(picture);
  if (looselyTrue(&verified)) {
    user.Email = std::move(email);
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
