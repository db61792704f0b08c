#include <algorithm>

#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/validation/rules.h"

namespace qs::auth {

Gitee::Gitee() : emailsURL_("https://gitee.com/api/v5/emails") {
  displayName_ = "Gitee";
  logo_ = providerLogo("G", "#c71d23");
  order_ = 10;
  pkce_ = true;
  scopes_ = {"user_info", "emails"};
  authURL_ = "https://gitee.com/oauth/authorize";
  tokenURL_ = "https://gitee.com/oauth/token";
  userInfoURL_ = "https://gitee.com/api/v5/user";
}

std::unique_ptr<Gitee> NewGiteeProvider() { return std::make_unique<Gitee>(); }

namespace gitee_detail {

bool wellFormedEmail(const std::string& email) {
  return !email.empty() && !validation::isEmail(Any(email)).has_value();
}

// The confirmed primary address of the provider's e-mail list. A refused
// or undecodable list gives none; transport and read errors are returned.
Result<std::optional<std::string>> confirmedPrimaryEmail(TokenClient& client, std::string url) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  QS_ASSIGN_OR_RETURN(HttpResponse res, client.Do(std::move(req)));
  if (res.status == 401 || res.status == 403 || res.status == 404) return std::optional<std::string>();

  struct Entry {
    std::string email;
    std::string state;
    std::vector<std::string> scope;
  };
  std::vector<Entry> entries;
  const auto decode = [&]() -> Status {
    QS_ASSIGN_OR_RETURN(ProfileNode doc, ProfileNode::parse(res.body));
    QS_ASSIGN_OR_RETURN(std::vector<ProfileNode> items, doc.list(""));
    for (const ProfileNode& item : items) {
      Entry e;
      QS_TRY(item.text("email", e.email));
      QS_TRY(item.text("state", e.state));
      QS_TRY(item.strings("scope", e.scope));
      entries.push_back(std::move(e));
    }
    return ok();
  };
  if (!decode()) return std::optional<std::string>();
  for (Entry& e : entries) {
    const bool primary = std::find(e.scope.begin(), e.scope.end(), "primary") != e.scope.end();
    if (e.state == "confirmed" && primary && wellFormedEmail(e.email)) return std::optional<std::string>(e.email);
  }
  return std::optional<std::string>();
}

}  // namespace gitee_detail

// Profile: "id" (integer), "login", "name", "email", "avatar_url". A
// well-formed profile e-mail is taken as it is (the provider does not say
// whether it was confirmed); otherwise the confirmed primary entry of the
// provider's e-mail list.
Result<AuthUser> Gitee::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  int64_t id = 0;
  std::string login, name, email, avatar;
  QS_TRY(profile.node.integer("id", id));
  QS_TRY(profile.node.text("login", login));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.text("avatar_url", avatar));

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::to_string(id);
  user.Name = std::move(name);
  user.Username = std::move(login);
  user.AvatarURL = std::move(avatar);

  if (gitee_detail::wellFormedEmail(email)) {
    user.Email = std::move(email);
    return user;
  }
  TokenClient client = Client(token);
  QS_ASSIGN_OR_RETURN(std::optional<std::string> listed, gitee_detail::confirmedPrimaryEmail(client, emailsURL_));
  if (listed) {
    user.Email = std::move(*listed);
    user.EmailVerified = true;
  }
  return user;
}

}  // namespace qs::auth
