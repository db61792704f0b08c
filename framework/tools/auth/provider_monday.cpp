/*
 * Signs a user in with monday.com, whose profile comes from a GraphQL endpoint. fetchProfile calls
 * the FetchRawUserInfo defined here, which posts the query, and FetchAuthUser reads the decoded
 * answer. A disabled account ends in an error, while an unverified e-mail is merely left out.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Monday::Monday() {
  displayName_ = "monday.com";
  logo_ = providerLogo("m", "#ff3d57");
  order_ = 18;
  pkce_ = true;
  scopes_ = {"me:read"};
  authURL_ = "https://auth.monday.com/oauth2/authorize";
  tokenURL_ = "https://auth.monday.com/oauth2/token";
  userInfoURL_ = "https://api.monday.com/v2";
}

std::unique_ptr<Monday> NewMondayProvider() { return std::make_unique<Monday>(); }

// The profile is a GraphQL query of the current user.
Result<std::string> Monday::FetchRawUserInfo(const Token& token) const {
  HttpRequest req = userInfoRequest();
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/json");
  // Each field read below "data.me" in FetchAuthUser has to be named in this query, "enabled" and
  // "is_verified" included.
  req.body = R"({"query": "query { me { id enabled name email is_verified photo_small }}"})";
  return sendRawUserInfoRequest(token, std::move(req));
}

// Profile: "data.me" with "id", "name", "email" when "is_verified" is
// true, "photo_small" and "enabled" (a disabled account is refused).
Result<AuthUser> Monday::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, email, photo;
  bool enabled = false;
  bool verified = false;
  QS_TRY(profile.node.text("data.me.id", id));
  QS_TRY(profile.node.text("data.me.name", name));
  QS_TRY(profile.node.text("data.me.email", email));
  QS_TRY(profile.node.text("data.me.photo_small", photo));
  QS_TRY(profile.node.boolean("data.me.enabled", enabled));
  QS_TRY(profile.node.boolean("data.me.is_verified", verified));
  // Stands before newAuthUser so that no user is built for a disabled account. The message takes
  // its name from displayName_; with the default it reads "the monday.com user account is not
  // enabled".
  if (!enabled) {
    std::string text = "the ";
    text += displayName_;
    text += " user account is not enabled";
    return fail(std::move(text));
  }

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.AvatarURL = std::move(photo);
  // Reached by enabled accounts only; the two flags are independent, so an enabled account may
  // still lack a verified e-mail.
  if (verified) {
    user.Email = std::move(email);
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
