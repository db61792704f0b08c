#include <algorithm>

#include "framework/tools/auth/id_token.h"
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Microsoft::Microsoft() {
  displayName_ = "Microsoft";
  logo_ = providerLogo("M", "#737373");
  order_ = 3;
  pkce_ = true;
  scopes_ = {"User.Read"};
  // The "common" tenant serves every tenant; a single-tenant set-up
  // configures its own endpoints.
  authURL_ = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  tokenURL_ = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  userInfoURL_ = "https://graph.microsoft.com/v1.0/me";
}

std::unique_ptr<Microsoft> NewMicrosoftProvider() { return std::make_unique<Microsoft>(); }

void Microsoft::SetExtra(Any::Map extra) {
  const bool wantsClaim = !looseText(memberOf(extra, "idTokenEmailClaim")).empty();
  BaseProvider::SetExtra(std::move(extra));
  if (wantsClaim && std::find(scopes_.begin(), scopes_.end(), "openid") == scopes_.end()) {
    scopes_.push_back("openid");
  }
}

Result<Any::Map> Microsoft::extractIdTokenClaims(const Token& token) const {
  QS_ASSIGN_OR_RETURN(std::string idToken, readIdToken(token));
  jwk::ClaimsCheck check;
  check.leeway = idTokenLeeway();
  check.checkIat = true;
  return checkIdTokenClaims(idToken, check);
}

std::string Microsoft::extractIdTokenVerifiedXmsEdovEmail(const Token& token) const {
  // A token that does not pass only leaves the e-mail empty.
  Result<Any::Map> claims = extractIdTokenClaims(token);
  if (!claims) return {};
  if (!looselyTrue(memberOf(*claims, "xms_edov"))) return {};
  const Any* email = memberOf(*claims, "email");
  const std::string* s = email ? email->ifString() : nullptr;
  return s ? *s : std::string();
}

namespace microsoft_detail {

// The text claim, "" when it is missing, not a text or the token did not
// pass.
std::string textClaim(const Result<Any::Map>& claims, std::string_view name) {
  if (!claims) return {};
  const Any* v = memberOf(*claims, name);
  const std::string* s = v ? v->ifString() : nullptr;
  return s ? *s : std::string();
}

}  // namespace microsoft_detail

// Profile: "id", "displayName", "mail". The e-mail is the profile's "mail",
// which the directory does not vouch for; the extra setting
// "idTokenEmailClaim" takes it from the id_token's claims instead:
// "email" (as the token states it), "verified_primary_email",
// "email_and_xms_edov" ("email" when the domain-owner flag "xms_edov" is
// set) or "any_verified" (the first, else the third).
Result<AuthUser> Microsoft::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, mail;
  QS_TRY(profile.node.text("id", id));
  QS_TRY(profile.node.text("displayName", name));
  QS_TRY(profile.node.text("mail", mail));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);

  const Any* setting = memberOf(extra_, "idTokenEmailClaim");
  const std::string* claim = setting ? setting->ifString() : nullptr;
  if (claim && *claim == "email") {
    user.Email = microsoft_detail::textClaim(extractIdTokenClaims(token), "email");
  } else if (claim && *claim == "verified_primary_email") {
    user.Email = microsoft_detail::textClaim(extractIdTokenClaims(token), "verified_primary_email");
    user.EmailVerified = !user.Email.empty();
  } else if (claim && *claim == "email_and_xms_edov") {
    user.Email = extractIdTokenVerifiedXmsEdovEmail(token);
    user.EmailVerified = !user.Email.empty();
  } else if (claim && *claim == "any_verified") {
    user.Email = microsoft_detail::textClaim(extractIdTokenClaims(token), "verified_primary_email");
    if (user.Email.empty()) user.Email = extractIdTokenVerifiedXmsEdovEmail(token);
    user.EmailVerified = !user.Email.empty();
  } else {
    user.Email = std::move(mail);
  }
  return user;
}

}  // namespace qs::auth
