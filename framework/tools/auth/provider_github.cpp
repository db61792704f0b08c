/*
 * Signs a user in with GitHub by way of two requests. The constructor sets the endpoints, scopes
 * and PKCE flag, and FetchAuthUser then reads the profile and asks a second address for the
 * e-mail. An error in either request ends the call, but a refused e-mail list only leaves the
 * e-mail unset.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Github::Github() {
  displayName_ = "GitHub";
  logo_ = providerLogo("G", "#24292f");
  order_ = 7;
  pkce_ = true;
  scopes_ = {"read:user", "user:email"};
  authURL_ = "https://github.com/login/oauth/authorize";
  tokenURL_ = "https://github.com/login/oauth/access_token";
  userInfoURL_ = "https://api.github.com/user";
}

std::unique_ptr<Github> NewGithubProvider() { return std::make_unique<Github>(); }

// Profile: "id" (integer), "login", "name", "avatar_url". The e-mail comes
// from the verified primary entry of the e-mail list next to the profile.
Result<AuthUser> Github::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  int64_t id = 0;
  std::string login, name, avatar;
  QS_TRY(profile.node.integer("id", id));
  QS_TRY(profile.node.text("login", login));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("avatar_url", avatar));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  // The integer id becomes decimal text, so 42 is stored as "42".
  user.Id = std::to_string(id);
  user.Name = std::move(name);
  user.Username = std::move(login);
  user.AvatarURL = std::move(avatar);

  TokenClient client = Client(token);
  // The list address is built from the profile address, so with the defaults its path is
  // /user/emails, and changing userInfoURL_ moves both requests.
  QS_ASSIGN_OR_RETURN(std::optional<std::string> email, fetchVerifiedPrimaryEmail(client, userInfoURL_ + "/emails"));
  if (email) {
    user.Email = std::move(*email);
    user.EmailVerified = true;
  }
  return user;
}

}  // namespace qs::auth
