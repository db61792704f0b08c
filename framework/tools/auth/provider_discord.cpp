#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Discord::Discord() {
  displayName_ = "Discord";
  logo_ = providerLogo("D", "#5865f2");
  order_ = 12;
  pkce_ = true;
  scopes_ = {"identify", "email"};
  authURL_ = "https://discord.com/api/oauth2/authorize";
  tokenURL_ = "https://discord.com/api/oauth2/token";
  userInfoURL_ = "https://discord.com/api/users/@me";
}

std::unique_ptr<Discord> NewDiscordProvider() { return std::make_unique<Discord>(); }

// Profile: "id", "username", "discriminator", "global_name", "avatar" (a
// hash on the provider's image host), "email" when "verified" is true.
// The name is the global name, else the username with a "#discriminator"
// suffix where the account still has one (not "0").
Result<AuthUser> Discord::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, username, discriminator, globalName, avatar, email;
  bool verified = false;
  QS_TRY(profile.node.text("id", id));
  QS_TRY(profile.node.text("username", username));
  QS_TRY(profile.node.text("discriminator", discriminator));
  QS_TRY(profile.node.text("global_name", globalName));
  QS_TRY(profile.node.text("avatar", avatar));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.boolean("verified", verified));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = id;
  user.Username = username;
  if (!globalName.empty()) {
    user.Name = std::move(globalName);
  } else {
    user.Name = username;
    if (!discriminator.empty() && discriminator != "0") {
      user.Name += '#';
      user.Name += discriminator;
    }
  }
  if (!avatar.empty()) {
    user.AvatarURL = "https://cdn.discordapp.com/avatars/";
    user.AvatarURL += id;
    user.AvatarURL += '/';
    user.AvatarURL += avatar;
    user.AvatarURL += ".png";
  }
  if (verified) {
    user.Email = std::move(email);
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
