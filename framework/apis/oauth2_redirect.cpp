/*
 * Hands a provider's redirect answer to the realtime client whose id is the state, then sends the
 * browser to a success or failure page. The route action reads the fields from the POST body or
 * the GET query, finds the client in the app's broker and leaves the address check, the Apple name
 * and the message to relayToClient. Once the relay was tried the topic subscription is removed, so
 * a second redirect with the same state ends on the failure page. An Apple name goes into a timed
 * store entry under prefix plus code before the message leaves, so it is in place when the client
 * acts on that code.
 */
#include "framework/apis/oauth2_redirect.h"

#include <memory>
#include <string>
#include <utility>

#include "framework/apis/record_auth_oauth2.h"
#include "framework/apis/record_auth_verification_detail.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/subscriptions/broker.h"
#include "framework/tools/subscriptions/client.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace authflows_detail {

constexpr size_t kMaxAppleNameKeyBytes = 1000;
constexpr size_t kMaxAppleNameBytes = 150;

// What the provider sent back; Apple adds its "user" data to a POST.
struct OAuth2RedirectData final : router::BindDestination {
  std::string State;
  std::string Code;
  std::string Error;
  std::string AppleUser;

  // Used for POST bodies only. The GET branch fills State, Code and Error by hand and leaves
  // AppleUser empty, so a query never stores a name.
  void DescribeFields(router::FormFields& f) override {
    f.Field("state", "", State).Field("code", "", Code).Field("error", "", Error).Field("user", "", AppleUser);
  }

  // {"state","code"} and "error" when there is one; the Apple data stays
  // on the server.
  [[nodiscard]] std::string messageJSON() const {
    json::Writer w;
    w.beginObject();
    w.key("state");
    w.string(State);
    // The code is written even when empty: a denied sign-in gives
    // {"state":"x","code":"","error":"access_denied"}.
    w.key("code");
    w.string(Code);
    if (!Error.empty()) {
      w.key("error");
      w.string(Error);
    }
    w.endObject();
    return w.take();
  }
};

std::string firstRedirectQueryValue(const router::Request& request, const std::string& key) {
  const auto& query = request.Query();
  auto it = query.find(key);
  // A missing key and a key without values both read as empty text; of repeated values the first
  // counts.
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

Status redirectPage(core::RequestEvent& e, bool success) {
  // After a 303 the browser loads the page with GET; a 307 would make it repeat the POST, form
  // body included.
  const int status = e.Request->Method == "POST" ? 303 : 307;
  return e.Redirect(status, success ? kOAuth2RedirectSuccessPage : kOAuth2RedirectFailurePage);
}

// The object member named `key`, matched without letter case when no
// member has exactly that name.
const Any* memberFolded(const Any::Map& object, std::string_view key) {
  // The exact name wins over a folded one. The result points into `object` and must not outlive
  // it.
  if (auto it = object.find(std::string(key)); it != object.end()) return &it->second;
  for (const auto& [name, value] : object) {
    if (textfmt::equalFold(name, key)) return &value;
  }
  return nullptr;
}

std::string textMember(const Any::Map& object, std::string_view key) {
  const Any* value = memberFolded(object, key);
  // A member that is no text, such as a number, counts as missing rather than as an error.
  return value && value->isString() ? value->asString() : "";
}

// Relays the data to the client that waits for it; the page the browser
// lands on follows.
bool relayToClient(core::RequestEvent& e, const OAuth2RedirectData& data,
                   const std::shared_ptr<subscriptions::Client>& client) {
  const logger::Logger log = e.App->Logger();
  const Any storedIP = client->Get(kRealtimeClientIPKey);
  // A client without a stored address skips this check. On a mismatch nothing has been stored or
  // sent yet, so the waiting client gets no message.
  if (storedIP.isString() && !storedIP.asString().empty() && storedIP.asString() != e.RealIP()) {
    log.Debug("The client IP that completed the authentication is different from the one that initialized the "
              "OAuth2 realtime connection");
    return false;
  }

  // The code is part of the store key, so a name is kept only for an answer that has a code and no
  // error. A name that cannot be parsed is logged and the sign-in goes on without it.
  if (!data.AppleUser.empty() && data.Error.empty() && !data.Code.empty()) {
    const std::string key = std::string(kAppleRedirectNamePrefix) + data.Code;
    if (auto st = parseAndStoreAppleRedirectName(e.App, key, data.AppleUser); !st) {
      log.Debug("Failed to parse and load Apple Redirect name data", {{"error", st.error()}});
    }
  }

  // Sent for failed answers too, so the waiting client learns of the error; the result below only
  // picks the browser's page.
  client->Send(subscriptions::Message{std::string(kOAuth2RealtimeTopic), data.messageJSON()});

  if (!data.Error.empty() || data.Code.empty()) {
    log.Debug("Failed OAuth2 redirect due to an error or missing code parameter",
              {{"error", Any(data.Error)}, {"clientId", Any(client->Id())}});
    return false;
  }
  return true;
}

}  // namespace authflows_detail

Status oauth2SubscriptionRedirect(core::RequestEvent& e) {
  const logger::Logger log = e.App->Logger();
  authflows_detail::OAuth2RedirectData data;
  if (e.Request->Method == "POST") {
    if (auto st = e.BindBody(data); !st) {
      log.Debug("Failed to read OAuth2 redirect data", {{"error", st.error()}});
      return authflows_detail::redirectPage(e, false);
    }
  } else {
    data.State = authflows_detail::firstRedirectQueryValue(*e.Request, "state");
    data.Code = authflows_detail::firstRedirectQueryValue(*e.Request, "code");
    data.Error = authflows_detail::firstRedirectQueryValue(*e.Request, "error");
  }

  if (data.State.empty()) {
    log.Debug("Missing OAuth2 state parameter");
    return authflows_detail::redirectPage(e, false);
  }

  auto found = e.App->SubscriptionsBroker().ClientById(data.State);
  // The lookup result is tested first because the other two conditions dereference it.
  if (!found || (*found)->IsDiscarded() || !(*found)->HasSubscription(kOAuth2RealtimeTopic)) {
    std::vector<logger::Attr> attrs;
    if (!found) attrs.emplace_back("error", found.error());
    attrs.emplace_back("clientId", Any(data.State));
    log.Debug("Missing or invalid OAuth2 subscription client", std::move(attrs));
    return authflows_detail::redirectPage(e, false);
  }
  const std::shared_ptr<subscriptions::Client> client = *found;

  // The subscription serves this one redirect, whatever its outcome.
  const bool success = authflows_detail::relayToClient(e, data, client);
  client->Unsubscribe({std::string(kOAuth2RealtimeTopic)});
  return authflows_detail::redirectPage(e, success);
}

Status parseAndStoreAppleRedirectName(const core::AppPtr& app, std::string_view key, std::string_view appleUser) {
  // Empty data returns before the key is measured or the app is touched.
  if (appleUser.empty()) return ok();
  if (key.size() > authflows_detail::kMaxAppleNameKeyBytes) return fail("nameKey is too large");

  QS_ASSIGN_OR_RETURN(Any parsed, json::parseAny(appleUser));
  if (!parsed.isMap()) return fail("the Apple user data is no JSON object");
  std::string first;
  std::string last;
  if (const Any* name = authflows_detail::memberFolded(parsed.asMap(), "name")) {
    // A missing or null name is accepted: both parts stay empty and nothing is stored.
    if (!name->isNull() && !name->isMap()) return fail("the Apple user name is no JSON object");
    if (name->isMap()) {
      first = authflows_detail::textMember(name->asMap(), "firstName");
      last = authflows_detail::textMember(name->asMap(), "lastName");
    }
  }
  std::string full = first;
  full += ' ';
  full += last;
  // The cut counts bytes and comes before the trim, which then drops the space left by a missing
  // part: "Ann" without a last name becomes "Ann " and then "Ann", and two empty parts become "".
  if (full.size() > authflows_detail::kMaxAppleNameBytes) full.resize(authflows_detail::kMaxAppleNameBytes);
  full = std::string(textfmt::trimSpace(full));
  if (full.empty()) return ok();

  authflows_detail::putTimedStoreValue(app, std::string(key), Any(std::move(full)), kAppleRedirectNameTTL);
  return ok();
}

}  // namespace qs::apis
