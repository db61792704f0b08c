/*
 * Reads a Strava athlete record into an AuthUser; the constructor supplies the display, scope and
 * endpoint defaults. FetchAuthUser decodes its five fields first and builds the user last, so a
 * field that does not decode ends the call with an error and no half-filled user.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Strava::Strava() {
  displayName_ = "Strava";
  logo_ = providerLogo("S", "#fc4c02");
  order_ = 25;
  pkce_ = true;
  scopes_ = {"profile:read_all"};
  authURL_ = "https://www.strava.com/oauth/authorize";
  tokenURL_ = "https://www.strava.com/api/v3/oauth/token";
  userInfoURL_ = "https://www.strava.com/api/v3/athlete";
}

std::unique_ptr<Strava> NewStravaProvider() { return std::make_unique<Strava>(); }

// Profile (the athlete): "id" (integer; 0 means none), "firstname" and
// "lastname" (the name is both, a blank between), "username", "profile"
// (the picture); no e-mail.
Result<AuthUser> Strava::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  int64_t id = 0;
  std::string first, last, username, picture;
  QS_TRY(profile.node.integer("id", id));
  QS_TRY(profile.node.text("firstname", first));
  QS_TRY(profile.node.text("lastname", last));
  QS_TRY(profile.node.text("username", username));
  QS_TRY(profile.node.text("profile", picture));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  // With id 0 the user keeps the Id it got from newAuthUser, rather than the text "0", which would
  // read as a real account.
  if (id != 0) user.Id = std::to_string(id);
  user.Name = std::move(first);
  // The blank goes in even when both names are empty, so the name is then " ".
  user.Name += ' ';
  user.Name += last;
  user.Username = std::move(username);
  user.AvatarURL = std::move(picture);
  return user;
}

}  // namespace qs::auth
