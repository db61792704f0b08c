/*
 * Maps the "data" object of the X/Twitter answer into an AuthUser, with the e-mail flag worked out
 * from the address itself.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Twitter::Twitter() {
  displayName_ = "X/Twitter";
  logo_ = providerLogo("X", "#000000");
  order_ = 13;
  pkce_ = true;
  scopes_ = {"users.read", "users.email", "tweet.read"};
  authURL_ = "https://twitter.com/i/oauth2/authorize";
  tokenURL_ = "https://api.twitter.com/2/oauth2/token";
  // The user.fields list asks for the same five keys that FetchAuthUser reads; a field added there
  // needs its name here too.
  userInfoURL_ = "https://api.twitter.com/2/users/me?user.fields=id,name,username,profile_image_url,confirmed_email";
}

std::unique_ptr<Twitter> NewTwitterProvider() { return std::make_unique<Twitter>(); }

// Profile: "data.id", "data.name", "data.username", "data.profile_image_url",
// "data.confirmed_email" (the provider gives only a confirmed address
// under that key).
Result<AuthUser> Twitter::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, username, picture, email;
  QS_TRY(profile.node.text("data.id", id));
  QS_TRY(profile.node.text("data.name", name));
  QS_TRY(profile.node.text("data.username", username));
  QS_TRY(profile.node.text("data.profile_image_url", picture));
  QS_TRY(profile.node.text("data.confirmed_email", email));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.Username = std::move(username);
  user.AvatarURL = std::move(picture);
  user.Email = std::move(email);
  // There is no separate flag to read, so a non-empty address counts as verified: "x@test" gives
  // true, while a missing key leaves the text empty and gives false. It must follow the move into
  // user.Email, which it tests.
  user.EmailVerified = !user.Email.empty();
  return user;
}

}  // namespace qs::auth
