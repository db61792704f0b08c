/*
 * Signs a user in with Spotify from one profile request. FetchAuthUser maps the id and display
 * name, and takes the avatar from a list of images.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Spotify::Spotify() {
  displayName_ = "Spotify";
  logo_ = providerLogo("S", "#1db954");
  order_ = 21;
  pkce_ = true;
  scopes_ = {"user-read-private"};
  authURL_ = "https://accounts.spotify.com/authorize";
  tokenURL_ = "https://accounts.spotify.com/api/token";
  userInfoURL_ = "https://api.spotify.com/v1/me";
}

std::unique_ptr<Spotify> NewSpotifyProvider() { return std::make_unique<Spotify>(); }

// Profile: "id", "display_name", the "url" of the first of "images"; no
// e-mail.
Result<AuthUser> Spotify::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name;
  QS_TRY(profile.node.text("id", id));
  QS_TRY(profile.node.text("display_name", name));
  QS_ASSIGN_OR_RETURN(std::vector<ProfileNode> images, profile.node.list("images"));
  std::vector<std::string> urls;
  // Reads the url of each image although only the first is used, so an error in a later entry
  // fails the sign-in too.
  for (const ProfileNode& image : images) {
    std::string url;
    QS_TRY(image.text("url", url));
    urls.push_back(std::move(url));
  }

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  // The check is needed because front() on an empty vector is undefined; without images AvatarURL
  // is not set.
  if (!urls.empty()) user.AvatarURL = std::move(urls.front());
  return user;
}

}  // namespace qs::auth
