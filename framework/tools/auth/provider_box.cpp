/*
 * Maps one profile answer to a user, with no further request for the e-mail. All fields are
 * decoded before the status is judged, so a member of the wrong kind is reported ahead of an
 * inactive account.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth {

Box::Box() {
  displayName_ = "Box";
  logo_ = providerLogo("b", "#0061d5");
  order_ = 20;
  pkce_ = true;
  scopes_ = {"root_readonly"};
  authURL_ = "https://account.box.com/api/oauth2/authorize";
  tokenURL_ = "https://api.box.com/oauth2/token";
  userInfoURL_ = "https://api.box.com/2.0/users/me";
}

std::unique_ptr<Box> NewBoxProvider() { return std::make_unique<Box>(); }

// Profile: "id", "name", "login" (the e-mail, as given), "avatar_url",
// "status" (only "active" signs in).
Result<AuthUser> Box::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, login, avatar, status;
  QS_TRY(profile.node.text("id", id));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("login", login));
  QS_TRY(profile.node.text("avatar_url", avatar));
  QS_TRY(profile.node.text("status", status));
  // A missing status is refused as well, since it stays empty; quoting keeps it visible in the
  // message.
  if (status != "active") return fail("Box user account is not active (status: " + textfmt::quote(status) + ")");

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  // EmailVerified is not set, because the login comes without any statement that the address was
  // confirmed.
  user.Email = std::move(login);
  user.AvatarURL = std::move(avatar);
  return user;
}

}  // namespace qs::auth
