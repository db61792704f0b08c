/*
 * Turns a GitLab token into an AuthUser with a single profile request. FetchAuthUser reads the
 * fields into locals first, so one that fails to read ends the call before a user is built. The
 * confirmation time then decides whether the e-mail is passed on.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Gitlab::Gitlab() {
  displayName_ = "GitLab";
  logo_ = providerLogo("G", "#fc6d26");
  order_ = 8;
  pkce_ = true;
  scopes_ = {"read_user"};
  authURL_ = "https://gitlab.com/oauth/authorize";
  tokenURL_ = "https://gitlab.com/oauth/token";
  userInfoURL_ = "https://gitlab.com/api/v4/user";
}

std::unique_ptr<Gitlab> NewGitlabProvider() { return std::make_unique<Gitlab>(); }

// Profile: "id" (integer), "name", "username", "email", "avatar_url",
// "confirmed_at". The e-mail counts only once confirmed: "confirmed_at"
// an RFC 3339 time that is not the zero time.
Result<AuthUser> Gitlab::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  int64_t id = 0;
  std::string name, username, email, avatar, confirmedAt;
  QS_TRY(profile.node.integer("id", id));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("username", username));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.text("avatar_url", avatar));
  QS_TRY(profile.node.text("confirmed_at", confirmedAt));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::to_string(id);
  user.Name = std::move(name);
  user.Username = std::move(username);
  user.AvatarURL = std::move(avatar);
  // An account without a usable confirmation time still signs in, just without its e-mail.
  if (isSetRFC3339Time(confirmedAt)) {
    user.Email = std::move(email);
    // Tests user.Email because the local email has been moved from by now; a confirmed profile
    // with an empty e-mail is not marked verified.
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
