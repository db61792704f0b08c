/*
 * Builds a user from two requests: the profile, then the e-mail list under the same base URL. The
 * account status is checked between them, so an inactive account costs no second request. An
 * address is set only when the list has an entry that is both primary and confirmed, which is why
 * EmailVerified is set together with it.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Bitbucket::Bitbucket() {
  displayName_ = "Bitbucket";
  logo_ = providerLogo("B", "#2684ff");
  order_ = 9;
  pkce_ = false;
  scopes_ = {"account"};
  authURL_ = "https://bitbucket.org/site/oauth2/authorize";
  tokenURL_ = "https://bitbucket.org/site/oauth2/access_token";
  userInfoURL_ = "https://api.bitbucket.org/2.0/user";
}

std::unique_ptr<Bitbucket> NewBitbucketProvider() { return std::make_unique<Bitbucket>(); }

namespace bitbucket_detail {

// The first primary and confirmed entry of the e-mail list ("values");
// a refused list gives none.
Result<std::optional<std::string>> primaryEmail(TokenClient& client, std::string url) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  QS_ASSIGN_OR_RETURN(HttpResponse res, client.Do(std::move(req)));
  // A refusal is not an error, so the user still signs in, without an e-mail; a failed request
  // returned above does end the sign-in.
  if (res.status >= 400) return std::optional<std::string>();
  QS_ASSIGN_OR_RETURN(ProfileNode doc, ProfileNode::parse(res.body));
  // A null body passes, and list() then gives no entries. Other kinds are refused here because the
  // path walk would report them as a wrong "(profile)".
  if (doc.kindName() != "object" && !doc.isNull()) {
    return fail("json: cannot unmarshal " + std::string(doc.kindName()) + " into an e-mail list object");
  }
  QS_ASSIGN_OR_RETURN(std::vector<ProfileNode> values, doc.list("values"));
  std::optional<std::string> found;
  for (const ProfileNode& v : values) {
    std::string email;
    bool primary = false;
    bool confirmed = false;
    QS_TRY(v.text("email", email));
    QS_TRY(v.boolean("is_primary", primary));
    QS_TRY(v.boolean("is_confirmed", confirmed));
    // The loop goes on after a match, so a later entry with a member of the wrong kind still fails
    // the call; !found keeps the first match.
    if (primary && confirmed && !found) found = std::move(email);
  }
  return found;
}

}  // namespace bitbucket_detail

// Profile: "uuid", "display_name", "username", "account_status" (only
// "active" signs in), "links.avatar.href". The e-mail comes from the list
// next to the profile.
Result<AuthUser> Bitbucket::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string uuid, name, username, status, avatar;
  QS_TRY(profile.node.text("uuid", uuid));
  QS_TRY(profile.node.text("display_name", name));
  QS_TRY(profile.node.text("username", username));
  QS_TRY(profile.node.text("account_status", status));
  QS_TRY(profile.node.text("links.avatar.href", avatar));
  // An absent or null status leaves the text empty and is refused too.
  if (status != "active") return fail("the Bitbucket user is not active");

  TokenClient client = Client(token);
  QS_ASSIGN_OR_RETURN(std::optional<std::string> email,
                      bitbucket_detail::primaryEmail(client, userInfoURL_ + "/emails"));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(uuid);
  user.Name = std::move(name);
  user.Username = std::move(username);
  user.AvatarURL = std::move(avatar);
  if (email) {
    user.Email = std::move(*email);
    user.EmailVerified = true;
  }
  return user;
}

}  // namespace qs::auth
