/*
 * Answers which sign-in methods an auth collection offers, as one JSON object with password,
 * OAuth2, MFA and OTP sections followed by older keys that restate parts of them. The handler
 * resolves the collection, a writer emits the members one after another, and the finished text is
 * sent as raw JSON. OAuth2 providers are first turned into plain entries and only then written.
 * Their states and PKCE verifiers are generated per request and handed to the client; nothing here
 * stores them.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "framework/apis/record_auth.h"
#include "framework/tools/auth/provider.h"
#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::apis {

namespace auth_detail {

// The match is exact and case-sensitive; an empty list, as when password sign-in is off, gives
// false.
bool hasIdentityField(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

}  // namespace auth_detail

namespace authflows_detail {

// One provider of the answer: how to send the user to it, with a fresh
// state and, for PKCE providers, a fresh verifier and its challenge.
struct OAuth2ProviderEntry {
  std::string name;
  std::string displayName;
  std::string logo;
  // The client has to keep this value and compare it with the state that comes back on the
  // redirect, as no copy stays here.
  std::string state;
  std::string authURL;
  // This and the two challenge fields stay empty for a provider without PKCE.
  std::string codeVerifier;
  std::string codeChallenge;
  std::string codeChallengeMethod;
};

// Keeps the configured order. A provider that cannot be set up is logged and left out instead of
// failing the whole answer, so the result may be shorter than the configuration, or even empty.
std::vector<OAuth2ProviderEntry> oauth2ProviderEntries(const core::Collection& collection,
                                                       const logger::Logger& log) {
  std::vector<OAuth2ProviderEntry> entries;
  for (const auto& config : collection.OAuth2.Providers) {
    auto provider = config.InitProvider();
    if (!provider) {
      log.Debug("Failed to setup OAuth2 provider", {{"name", Any(config.Name)}, {"error", provider.error()}});
      continue;
    }
    OAuth2ProviderEntry entry;
    entry.name = config.Name;
    // A provider without a display name is shown under its configured name.
    entry.displayName = (*provider)->DisplayName().empty() ? config.Name : (*provider)->DisplayName();
    entry.logo = (*provider)->Logo();
    entry.state = auth::NewOAuth2State();
    auth::Params params;
    // Apple posts its answer (and the user's name) to the redirect.
    if (config.Name == "apple") params.emplace_back("response_mode", "form_post");
    if ((*provider)->PKCE()) {
      // The challenge and the URL parameters must come from this same verifier: the client later
      // redeems the code with it, and the provider compares it with the challenge it saw in the
      // URL.
      entry.codeVerifier = auth::NewPKCEVerifier();
      entry.codeChallenge = auth::PKCEChallenge(entry.codeVerifier);
      entry.codeChallengeMethod = "S256";
      for (auto& param : auth::PKCEAuthParams(entry.codeVerifier)) params.push_back(std::move(param));
    }
    // The client appends its own encoded redirect address.
    entry.authURL = (*provider)->BuildAuthURL(entry.state, params) + "&redirect_uri=";
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Every key is written even when its value is empty, so clients can rely on the shape; leaving out
// the logo means an empty string, not a missing key.
void writeOAuth2ProviderEntry(json::Writer& w, const OAuth2ProviderEntry& entry, bool withLogo) {
  w.beginObject();
  w.key("name");
  w.string(entry.name);
  w.key("displayName");
  w.string(entry.displayName);
  w.key("logo");
  w.string(withLogo ? entry.logo : "");
  w.key("state");
  w.string(entry.state);
  w.key("authURL");
  w.string(entry.authURL);
  // The same URL under a second spelling of the key; both must carry the same value.
  w.key("authUrl");
  w.string(entry.authURL);
  w.key("codeVerifier");
  w.string(entry.codeVerifier);
  w.key("codeChallenge");
  w.string(entry.codeChallenge);
  w.key("codeChallengeMethod");
  w.string(entry.codeChallengeMethod);
  w.endObject();
}

}  // namespace authflows_detail

namespace auth_detail {

// The answer in its fixed member order (a dynamic map would sort it).
std::string authMethodsJSON(const core::Collection& collection, const logger::Logger& log) {
  const bool passwordOn = collection.PasswordAuth.Enabled;
  // With password sign-in off the list is emptied, whatever the collection still configures. That
  // also turns the two older password flags at the end false.
  const std::vector<std::string> identityFields =
      passwordOn ? collection.PasswordAuth.IdentityFields : std::vector<std::string>{};

  json::Writer w;
  w.beginObject();

  w.key("password");
  w.beginObject();
  w.key("identityFields");
  w.beginArray();
  for (const auto& field : identityFields) w.string(field);
  w.endArray();
  w.key("enabled");
  w.boolean(passwordOn);
  w.endObject();

  // Everything a client needs to start an OAuth2 sign-in with each
  // configured provider; "authProviders" below repeats the entries, without
  // logos, for older clients.
  using authflows_detail::OAuth2ProviderEntry;
  using authflows_detail::writeOAuth2ProviderEntry;
  // Built once for both lists below: each build draws new states and verifiers, so a second one
  // would make "authProviders" disagree with "oauth2". With OAuth2 off no provider is initialised.
  const std::vector<OAuth2ProviderEntry> providers = collection.OAuth2.Enabled
                                                         ? authflows_detail::oauth2ProviderEntries(collection, log)
                                                         : std::vector<OAuth2ProviderEntry>{};
  w.key("oauth2");
  w.beginObject();
  w.key("providers");
  w.beginArray();
  for (const auto& entry : providers) writeOAuth2ProviderEntry(w, entry, true);
  w.endArray();
  w.key("enabled");
  w.boolean(collection.OAuth2.Enabled);
  w.endObject();

  w.key("mfa");
  w.beginObject();
  w.key("enabled");
  w.boolean(collection.MFA.Enabled);
  w.key("duration");
  // A configured duration is hidden while the method is off: 1800 with MFA disabled is answered as
  // 0. OTP below follows the same rule.
  w.integer(collection.MFA.Enabled ? collection.MFA.Duration : 0);
  w.endObject();

  w.key("otp");
  w.beginObject();
  w.key("enabled");
  w.boolean(collection.OTP.Enabled);
  w.key("duration");
  w.integer(collection.OTP.Enabled ? collection.OTP.Duration : 0);
  w.endObject();

  // The older keys.
  w.key("authProviders");
  // Null means that OAuth2 is off, while an empty array means that it is on but no provider could
  // be set up.
  if (collection.OAuth2.Enabled) {
    w.beginArray();
    for (const auto& entry : providers) writeOAuth2ProviderEntry(w, entry, false);
    w.endArray();
  } else {
    w.null();
  }
  w.key("usernamePassword");
  // The older flags know two identity fields only. With "email" and "phone" configured, this one
  // is false, the next is true, and "phone" shows up solely in "identityFields" above.
  w.boolean(hasIdentityField(identityFields, "username"));
  w.key("emailPassword");
  w.boolean(hasIdentityField(identityFields, "email"));

  w.endObject();
  return w.take();
}

}  // namespace auth_detail

Status recordAuthMethods(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  // Wrapped as raw JSON because parsing the text into a map would lose the member order.
  return e.JSON(200, types::makeObject(types::JSONRaw(auth_detail::authMethodsJSON(*collection, e.App->Logger()))));
}

}  // namespace qs::apis
