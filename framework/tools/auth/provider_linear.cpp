/*
 * Signs a user in with Linear, whose profile comes from a GraphQL endpoint. FetchAuthUser calls
 * fetchProfile, which calls back into FetchRawUserInfo here, so the POST replaces the plain
 * profile request. The decoded answer is then checked for an active account and mapped to an
 * AuthUser.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Linear::Linear() {
  displayName_ = "Linear";
  logo_ = providerLogo("L", "#5e6ad2");
  order_ = 16;
  pkce_ = false;
  scopes_ = {"read"};
  authURL_ = "https://linear.app/oauth/authorize";
  tokenURL_ = "https://api.linear.app/oauth/token";
  userInfoURL_ = "https://api.linear.app/graphql";
}

std::unique_ptr<Linear> NewLinearProvider() { return std::make_unique<Linear>(); }

// The profile is a GraphQL query of the viewer.
Result<std::string> Linear::FetchRawUserInfo(const Token& token) const {
  HttpRequest req = userInfoRequest();
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/json");
  // The names in this query and the "data.viewer" paths read in FetchAuthUser belong together;
  // change one with the other.
  req.body = R"({"query": "query Me { viewer { id displayName name email avatarUrl active } }"})";
  return sendRawUserInfoRequest(token, std::move(req));
}

// Profile: "data.viewer" with "id", "name", "displayName", "email" (as
// given), "avatarUrl" and "active" (an inactive account is refused).
Result<AuthUser> Linear::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, displayName, email, avatar;
  bool active = false;
  QS_TRY(profile.node.text("data.viewer.id", id));
  QS_TRY(profile.node.text("data.viewer.name", name));
  QS_TRY(profile.node.text("data.viewer.displayName", displayName));
  QS_TRY(profile.node.text("data.viewer.email", email));
  QS_TRY(profile.node.text("data.viewer.avatarUrl", avatar));
  QS_TRY(profile.node.boolean("data.viewer.active", active));
  // Checked before the user is built, and active starts as false, so only an explicit true gets
  // past this line.
  if (!active) return fail("the Linear user account is not active");

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.Username = std::move(displayName);
  // The query asks for no verification flag, so EmailVerified stays as newAuthUser set it.
  user.Email = std::move(email);
  user.AvatarURL = std::move(avatar);
  return user;
}

}  // namespace qs::auth
