/*
 * Signs a user in with Planning Center from one request for the current person. FetchAuthUser
 * reads the id and attributes, refuses people who are not active, and maps the rest to an
 * AuthUser.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Planningcenter::Planningcenter() {
  displayName_ = "Planning Center";
  logo_ = providerLogo("P", "#2266f7");
  order_ = 29;
  pkce_ = true;
  scopes_ = {"people"};
  authURL_ = "https://api.planningcenteronline.com/oauth/authorize";
  tokenURL_ = "https://api.planningcenteronline.com/oauth/token";
  userInfoURL_ = "https://api.planningcenteronline.com/people/v2/me";
}

std::unique_ptr<Planningcenter> NewPlanningcenterProvider() { return std::make_unique<Planningcenter>(); }

// Profile: "data.id" and "data.attributes" with "name", "avatar" and
// "status" (only "active" signs in); no e-mail.
Result<AuthUser> Planningcenter::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, avatar, status;
  QS_TRY(profile.node.text("data.id", id));
  QS_TRY(profile.node.text("data.attributes.name", name));
  QS_TRY(profile.node.text("data.attributes.avatar", avatar));
  QS_TRY(profile.node.text("data.attributes.status", status));
  // The comparison is exact, so "inactive", "Active" and an empty status are all refused. It comes
  // before newAuthUser, so a refused person yields an error and no user.
  if (status != "active") return fail("the user is not active");

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.AvatarURL = std::move(avatar);
  return user;
}

}  // namespace qs::auth
