/*
 * Maps a single profile answer to a user. The query in the profile URL selects what the answer
 * holds, so a field read in FetchAuthUser has to stay in step with that list.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Facebook::Facebook() {
  displayName_ = "Facebook";
  logo_ = providerLogo("f", "#0866ff");
  order_ = 5;
  pkce_ = true;
  scopes_ = {"email"};
  authURL_ = "https://www.facebook.com/v19.0/dialog/oauth";
  tokenURL_ = "https://graph.facebook.com/v19.0/oauth/access_token";
  userInfoURL_ = "https://graph.facebook.com/me?fields=name,email,picture.type(large)";
}

std::unique_ptr<Facebook> NewFacebookProvider() { return std::make_unique<Facebook>(); }

// Profile: "id", "name", "email" (as given: the answer does not say it was
// verified), "picture.data.url".
Result<AuthUser> Facebook::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, email, picture;
  QS_TRY(profile.node.text("id", id));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("email", email));
  // The path steps through two nested objects; if either is absent or null, the picture stays
  // empty and the sign-in goes on.
  QS_TRY(profile.node.text("picture.data.url", picture));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  // An account without an e-mail still signs in, with this field empty.
  user.Email = std::move(email);
  user.AvatarURL = std::move(picture);
  return user;
}

}  // namespace qs::auth
