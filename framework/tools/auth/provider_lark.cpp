/*
 * Signs a user in with Lark from one profile request, reading the fields from inside the answer's
 * "data" object. No scopes are set by default.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Lark::Lark() {
  displayName_ = "Lark";
  logo_ = providerLogo("L", "#00d6b9");
  order_ = 19;
  pkce_ = true;
  authURL_ = "https://accounts.larksuite.com/open-apis/authen/v1/authorize";
  tokenURL_ = "https://open.larksuite.com/open-apis/authen/v2/oauth/token";
  userInfoURL_ = "https://open.larksuite.com/open-apis/authen/v1/user_info";
}

std::unique_ptr<Lark> NewLarkProvider() { return std::make_unique<Lark>(); }

// Profile: "data" with "union_id", "name", "avatar_url"; no e-mail.
Result<AuthUser> Lark::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, avatar;
  QS_TRY(profile.node.text("data.union_id", id));
  QS_TRY(profile.node.text("data.name", name));
  QS_TRY(profile.node.text("data.avatar_url", avatar));

  // The three reads above come first, so a failed one returns its error and no user is built.
  // Email and EmailVerified stay as newAuthUser leaves them.
  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.AvatarURL = std::move(avatar);
  return user;
}

}  // namespace qs::auth
