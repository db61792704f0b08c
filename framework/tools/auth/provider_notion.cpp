/*
 * Signs a user in with Notion from one profile request that carries an extra version header.
 * FetchAuthUser reaches FetchRawUserInfo through fetchProfile, so the header is sent on sign-in
 * too. No scopes are set by default.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Notion::Notion() {
  displayName_ = "Notion";
  logo_ = providerLogo("N", "#000000");
  order_ = 17;
  pkce_ = true;
  authURL_ = "https://api.notion.com/v1/oauth/authorize";
  tokenURL_ = "https://api.notion.com/v1/oauth/token";
  userInfoURL_ = "https://api.notion.com/v1/users/me";
}

std::unique_ptr<Notion> NewNotionProvider() { return std::make_unique<Notion>(); }

// The profile endpoint wants the API version it answers in.
Result<std::string> Notion::FetchRawUserInfo(const Token& token) const {
  HttpRequest req = userInfoRequest();
  // The "bot.owner.user" paths in FetchAuthUser rely on the answer's layout, so check them when
  // changing this version.
  req.headers.emplace_back("Notion-Version", "2022-06-28");
  return sendRawUserInfoRequest(token, std::move(req));
}

// Profile: the integration's owner, "bot.owner.user" with "id", "name",
// "avatar_url" and "person.email" (as given).
Result<AuthUser> Notion::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, avatar, email;
  QS_TRY(profile.node.text("bot.owner.user.id", id));
  QS_TRY(profile.node.text("bot.owner.user.name", name));
  QS_TRY(profile.node.text("bot.owner.user.avatar_url", avatar));
  QS_TRY(profile.node.text("bot.owner.user.person.email", email));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.AvatarURL = std::move(avatar);
  // No verification flag is read from the profile, so EmailVerified keeps the value newAuthUser
  // gave it.
  user.Email = std::move(email);
  return user;
}

}  // namespace qs::auth
