#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Mailcow::Mailcow() {
  displayName_ = "mailcow";
  logo_ = providerLogo("m", "#fdb813");
  order_ = 28;
  pkce_ = true;
  scopes_ = {"profile"};
  // No defaults: every deployment names its own server's endpoints.
}

std::unique_ptr<Mailcow> NewMailcowProvider() { return std::make_unique<Mailcow>(); }

// Profile: "id", "full_name", "username" (cut before its first "@"),
// "email" (as given), "active" (the number 1 for an active mailbox).
Result<AuthUser> Mailcow::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, username, email;
  Any active;
  QS_TRY(profile.node.text("id", id));
  QS_TRY(profile.node.text("full_name", name));
  QS_TRY(profile.node.text("username", username));
  QS_TRY(profile.node.text("email", email));
  QS_TRY(profile.node.value("active", active));
  if (!active.isNumber() || active.numberAsDouble() != 1) return fail("the mailcow user is not active");

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  if (const size_t at = username.find('@'); at != std::string::npos) username.resize(at);
  user.Username = std::move(username);
  user.Email = std::move(email);
  return user;
}

}  // namespace qs::auth
