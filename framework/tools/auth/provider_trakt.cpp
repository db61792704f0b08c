/*
 * Fetches a Trakt user's settings and maps the nested "user" object into an AuthUser.
 * FetchAuthUser calls fetchProfile, which comes back to this class through FetchRawUserInfo, so
 * the extra headers set there reach the profile request.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Trakt::Trakt() {
  displayName_ = "Trakt";
  logo_ = providerLogo("T", "#ed1c24");
  order_ = 22;
  pkce_ = true;
  authURL_ = "https://trakt.tv/oauth/authorize";
  tokenURL_ = "https://api.trakt.tv/oauth/token";
  userInfoURL_ = "https://api.trakt.tv/users/settings";
}

std::unique_ptr<Trakt> NewTraktProvider() { return std::make_unique<Trakt>(); }

// The API wants the application's key and its version with each request.
Result<std::string> Trakt::FetchRawUserInfo(const Token& token) const {
  HttpRequest req = userInfoRequest();
  req.headers.emplace_back("Content-type", "application/json");
  // The client id doubles as the API key, so it must be set on the provider before the profile is
  // fetched.
  req.headers.emplace_back("trakt-api-key", clientId_);
  req.headers.emplace_back("trakt-api-version", "2");
  return sendRawUserInfoRequest(token, std::move(req));
}

// Profile: "user" with "ids.uuid", "name", "username",
// "images.avatar.full"; no e-mail.
Result<AuthUser> Trakt::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, username, avatar;
  QS_TRY(profile.node.text("user.ids.uuid", id));
  QS_TRY(profile.node.text("user.name", name));
  QS_TRY(profile.node.text("user.username", username));
  QS_TRY(profile.node.text("user.images.avatar.full", avatar));

  // The raw profile is given away here, after the last field has been read from it.
  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.Username = std::move(username);
  user.AvatarURL = std::move(avatar);
  return user;
}

}  // namespace qs::auth
