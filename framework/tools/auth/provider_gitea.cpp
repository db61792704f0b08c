#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Gitea::Gitea() {
  displayName_ = "Gitea/Forgejo";
  logo_ = providerLogo("G", "#609926");
  order_ = 11;
  pkce_ = true;
  scopes_ = {"read:user", "user:email"};
  authURL_ = "https://gitea.com/login/oauth/authorize";
  tokenURL_ = "https://gitea.com/login/oauth/access_token";
  userInfoURL_ = "https://gitea.com/api/v1/user";
}

std::unique_ptr<Gitea> NewGiteaProvider() { return std::make_unique<Gitea>(); }

// Profile: "id" (integer), "login", "full_name", "avatar_url", "active"
// (an inactive account is refused). The e-mail comes from the verified
// primary entry of the e-mail list next to the profile, so a self-hosted
// server's list follows its configured profile URL.
Result<AuthUser> Gitea::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  int64_t id = 0;
  std::string login, name, avatar;
  bool active = false;
  QS_TRY(profile.node.integer("id", id));
  QS_TRY(profile.node.text("login", login));
  QS_TRY(profile.node.text("full_name", name));
  QS_TRY(profile.node.text("avatar_url", avatar));
  QS_TRY(profile.node.boolean("active", active));
  if (!active) return fail("user account is not active");

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::to_string(id);
  user.Name = std::move(name);
  user.Username = std::move(login);
  user.AvatarURL = std::move(avatar);

  TokenClient client = Client(token);
  Result<std::optional<std::string>> email = fetchVerifiedPrimaryEmail(client, userInfoURL_ + "/emails");
  if (!email) return fail(Error::wrap("failed to fetch primary email", email.error()));
  if (*email) {
    user.Email = std::move(**email);
    user.EmailVerified = true;
  }
  return user;
}

}  // namespace qs::auth
