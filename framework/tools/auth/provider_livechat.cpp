/*
 * Signs a user in with LiveChat from one account request. The constructor sets the endpoints and
 * PKCE flag but no scopes. FetchAuthUser maps the answer to an AuthUser, with "account_id" as the
 * id and no Username.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Livechat::Livechat() {
  displayName_ = "LiveChat";
  logo_ = providerLogo("L", "#ff5100");
  order_ = 27;
  pkce_ = true;
  authURL_ = "https://accounts.livechat.com/";
  tokenURL_ = "https://accounts.livechat.com/token";
  userInfoURL_ = "https://accounts.livechat.com/v2/accounts/me";
}

std::unique_ptr<Livechat> NewLivechatProvider() { return std::make_unique<Livechat>(); }

// Profile: "account_id", "name", "avatar_url", "email" when
// "email_verified" is true.
Result<AuthUser> Livechat::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, avatar, email;
  bool verified = false;
  QS_TRY(profile.node.text("account_id", id));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("avatar_url", avatar));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.boolean("email_verified", verified));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.AvatarURL = std::move(avatar);
  // An unverified address does not stop the sign-in; the user is returned without it.
  if (verified) {
    user.Email = std::move(email);
    // Set from the moved-to field, so a verified flag next to an empty address gives false.
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
