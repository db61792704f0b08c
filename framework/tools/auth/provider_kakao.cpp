/*
 * Signs a user in with Kakao from one profile request. The answer is nested, so FetchAuthUser
 * reaches the nickname, image and e-mail through dotted paths, while the id sits at the top level.
 * Two separate flags then decide whether the e-mail is kept.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Kakao::Kakao() {
  displayName_ = "Kakao";
  logo_ = providerLogo("K", "#fee500");
  order_ = 14;
  pkce_ = true;
  scopes_ = {"account_email", "profile_nickname", "profile_image"};
  authURL_ = "https://kauth.kakao.com/oauth/authorize";
  tokenURL_ = "https://kauth.kakao.com/oauth/token";
  userInfoURL_ = "https://kapi.kakao.com/v2/user/me";
}

std::unique_ptr<Kakao> NewKakaoProvider() { return std::make_unique<Kakao>(); }

// Profile: "id" (integer), "properties.nickname", "properties.profile_image",
// "kakao_account.email" when both "kakao_account.is_email_valid" and
// "kakao_account.is_email_verified" are true.
Result<AuthUser> Kakao::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  int64_t id = 0;
  std::string nickname, image, email;
  bool valid = false;
  bool verified = false;
  QS_TRY(profile.node.integer("id", id));
  QS_TRY(profile.node.text("properties.nickname", nickname));
  QS_TRY(profile.node.text("properties.profile_image", image));
  QS_TRY(profile.node.text("kakao_account.email", email));
  QS_TRY(profile.node.boolean("kakao_account.is_email_valid", valid));
  QS_TRY(profile.node.boolean("kakao_account.is_email_verified", verified));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::to_string(id);
  // The nickname goes to Username; Name is not set here.
  user.Username = std::move(nickname);
  user.AvatarURL = std::move(image);
  // One flag is not enough: with is_email_valid true and is_email_verified false, the user signs
  // in without an e-mail.
  if (valid && verified) {
    user.Email = std::move(email);
    // Reads user.Email, since the local email was moved from on the step before.
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
