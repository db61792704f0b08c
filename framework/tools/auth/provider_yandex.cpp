/*
 * Maps a Yandex profile into an AuthUser and builds the avatar address from an id, since the
 * profile holds no ready picture link.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Yandex::Yandex() {
  displayName_ = "Yandex";
  logo_ = providerLogo("Y", "#fc3f1d");
  order_ = 4;
  pkce_ = true;
  scopes_ = {"login:email", "login:avatar", "login:info"};
  authURL_ = "https://oauth.yandex.com/authorize";
  tokenURL_ = "https://oauth.yandex.com/token";
  userInfoURL_ = "https://login.yandex.ru/info?format=json";
}

std::unique_ptr<Yandex> NewYandexProvider() { return std::make_unique<Yandex>(); }

// Profile: "id", "real_name", "login", "default_email" (as given), and
// the avatar on the provider's image host by "default_avatar_id" unless
// "is_avatar_empty" is true.
Result<AuthUser> Yandex::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, login, email, avatarId;
  // Starts as false, so a profile without the flag is taken to have an avatar.
  bool noAvatar = false;
  QS_TRY(profile.node.text("id", id));
  QS_TRY(profile.node.text("real_name", name));
  QS_TRY(profile.node.text("login", login));
  QS_TRY(profile.node.text("default_email", email));
  QS_TRY(profile.node.text("default_avatar_id", avatarId));
  QS_TRY(profile.node.boolean("is_avatar_empty", noAvatar));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.Username = std::move(login);
  // The address is passed on without setting EmailVerified.
  user.Email = std::move(email);
  // The id goes between a fixed host path and a size suffix: "av1" gives an address ending in
  // "get-yapic/av1/islands-200". With the flag true, AvatarURL stays unset.
  if (!noAvatar) {
    user.AvatarURL = "https://avatars.yandex.net/get-yapic/";
    user.AvatarURL += avatarId;
    user.AvatarURL += "/islands-200";
  }
  return user;
}

}  // namespace qs::auth
