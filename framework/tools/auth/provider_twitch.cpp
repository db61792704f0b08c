/*
 * Fetches a Twitch user and maps the answer, which is a list, into an AuthUser. The request is
 * made by FetchRawUserInfo with the client id added, and fetchProfile hands its decoded form to
 * FetchAuthUser, which uses the first entry.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Twitch::Twitch() {
  displayName_ = "Twitch";
  logo_ = providerLogo("T", "#9146ff");
  order_ = 23;
  pkce_ = true;
  scopes_ = {"user:read:email"};
  authURL_ = "https://id.twitch.tv/oauth2/authorize";
  tokenURL_ = "https://id.twitch.tv/oauth2/token";
  userInfoURL_ = "https://api.twitch.tv/helix/users";
}

std::unique_ptr<Twitch> NewTwitchProvider() { return std::make_unique<Twitch>(); }

// The API wants the application's client id with each request.
Result<std::string> Twitch::FetchRawUserInfo(const Token& token) const {
  HttpRequest req = userInfoRequest();
  req.headers.emplace_back("Client-Id", clientId_);
  return sendRawUserInfoRequest(token, std::move(req));
}

// Profile: the first entry of "data" with "id", "display_name", "login",
// "email" (as given), "profile_image_url"; no entry is refused.
Result<AuthUser> Twitch::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  QS_ASSIGN_OR_RETURN(std::vector<ProfileNode> entries, profile.node.list("data"));
  struct Entry {
    std::string id, name, login, email, image;
  };
  std::vector<Entry> decoded;
  // All entries are decoded although one is used, so a field of the wrong kind in a later entry
  // also fails the sign-in. A missing field is no error: a second entry with just an "id" passes.
  for (const ProfileNode& e : entries) {
    Entry d;
    QS_TRY(e.text("id", d.id));
    QS_TRY(e.text("display_name", d.name));
    QS_TRY(e.text("login", d.login));
    QS_TRY(e.text("email", d.email));
    QS_TRY(e.text("profile_image_url", d.image));
    decoded.push_back(std::move(d));
  }
  // This check must come before front(), which is undefined on an empty vector.
  if (decoded.empty()) return fail("failed to fetch AuthUser data");

  Entry& first = decoded.front();
  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(first.id);
  user.Name = std::move(first.name);
  user.Username = std::move(first.login);
  // EmailVerified is not set along with the address.
  user.Email = std::move(first.email);
  user.AvatarURL = std::move(first.image);
  return user;
}

}  // namespace qs::auth
