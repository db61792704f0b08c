/*
 * Maps WakaTime's "data" object into an AuthUser, letting two flags of the profile decide whether
 * the e-mail and the photo are passed on. Both flags start as false, so a profile that lacks them
 * gives neither.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Wakatime::Wakatime() {
  displayName_ = "WakaTime";
  logo_ = providerLogo("W", "#000000");
  order_ = 26;
  pkce_ = true;
  scopes_ = {"email"};
  authURL_ = "https://wakatime.com/oauth/authorize";
  tokenURL_ = "https://wakatime.com/oauth/token";
  userInfoURL_ = "https://wakatime.com/api/v1/users/current";
}

std::unique_ptr<Wakatime> NewWakatimeProvider() { return std::make_unique<Wakatime>(); }

// Profile: "data" with "id", "display_name", "username", "email" when
// "is_email_confirmed" is true, "photo" when "photo_public" is true.
Result<AuthUser> Wakatime::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, username, email, photo;
  bool confirmed = false;
  bool photoPublic = false;
  QS_TRY(profile.node.text("data.id", id));
  QS_TRY(profile.node.text("data.display_name", name));
  QS_TRY(profile.node.text("data.username", username));
  QS_TRY(profile.node.text("data.email", email));
  QS_TRY(profile.node.boolean("data.is_email_confirmed", confirmed));
  QS_TRY(profile.node.text("data.photo", photo));
  QS_TRY(profile.node.boolean("data.photo_public", photoPublic));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.Username = std::move(username);
  // An unconfirmed address is dropped, not handed on as unverified. The inner test keeps
  // EmailVerified false when the flag is true but the address is empty.
  if (confirmed) {
    user.Email = std::move(email);
    user.EmailVerified = !user.Email.empty();
  }
  // A private photo leaves AvatarURL unset, though its address is still in the raw profile given
  // to the user.
  if (photoPublic) user.AvatarURL = std::move(photo);
  return user;
}

}  // namespace qs::auth
