/*
 * Signs a user in with Patreon from one identity request whose address names the wanted fields.
 * The answer keeps the id apart from the other values, so FetchAuthUser reads "data.id" and then
 * the entries under "data.attributes". The e-mail is passed on only with its verified flag.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Patreon::Patreon() {
  displayName_ = "Patreon";
  logo_ = providerLogo("P", "#000000");
  order_ = 24;
  pkce_ = true;
  scopes_ = {"identity", "identity[email]"};
  authURL_ = "https://www.patreon.com/oauth2/authorize";
  tokenURL_ = "https://www.patreon.com/api/oauth2/token";
  // The %5B and %5D are the encoded brackets of "fields[user]". An attribute read in FetchAuthUser
  // has to be listed here, or the answer will not carry it.
  userInfoURL_ =
      "https://www.patreon.com/api/oauth2/v2/identity?fields%5Buser%5D=full_name,email,vanity,image_url,"
      "is_email_verified";
}

std::unique_ptr<Patreon> NewPatreonProvider() { return std::make_unique<Patreon>(); }

// Profile: "data.id" and "data.attributes" with "full_name", "vanity",
// "image_url", "email" when "is_email_verified" is true.
Result<AuthUser> Patreon::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, vanity, image, email;
  bool verified = false;
  QS_TRY(profile.node.text("data.id", id));
  QS_TRY(profile.node.text("data.attributes.full_name", name));
  QS_TRY(profile.node.text("data.attributes.vanity", vanity));
  QS_TRY(profile.node.text("data.attributes.image_url", image));
  QS_TRY(profile.node.text("data.attributes.email", email));
  QS_TRY(profile.node.boolean("data.attributes.is_email_verified", verified));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.Username = std::move(vanity);
  user.AvatarURL = std::move(image);
  // Without the flag the user still signs in, but with no e-mail from this profile.
  if (verified) {
    user.Email = std::move(email);
    user.EmailVerified = !user.Email.empty();
  }
  return user;
}

}  // namespace qs::auth
