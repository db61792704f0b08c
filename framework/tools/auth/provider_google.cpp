/*
 * Signs a user in with Google from one userinfo request. The constructor sets the endpoints and
 * the two scopes, one for the profile and one for the e-mail. FetchAuthUser maps the answer to an
 * AuthUser, taking "sub" as the id and setting no Username.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Google::Google() {
  displayName_ = "Google";
  logo_ = providerLogo("G", "#4285f4");
  order_ = 2;
  pkce_ = true;
  scopes_ = {"https://www.googleapis.com/auth/userinfo.profile", "https://www.googleapis.com/auth/userinfo.email"};
  authURL_ = "https://accounts.google.com/o/oauth2/v2/auth";
  tokenURL_ = "https://oauth2.googleapis.com/token";
  userInfoURL_ = "https://www.googleapis.com/oauth2/v3/userinfo";
}

std::unique_ptr<Google> NewGoogleProvider() { return std::make_unique<Google>(); }

// Profile: "sub", "name", "picture", "email", "email_verified" (a boolean;
// the e-mail counts only when it is true).
Result<AuthUser> Google::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string sub, name, picture, email;
  bool verified = false;
  QS_TRY(profile.node.text("sub", sub));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("picture", picture));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.boolean("email_verified", verified));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(sub);
  user.Name = std::move(name);
  user.AvatarURL = std::move(picture);
  // When the flag is false the address is dropped, not kept as unverified, so callers see no
  // e-mail from this profile.
  if (verified) {
    user.Email = std::move(email);
    // An empty address is not marked verified even when the flag is true.
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
