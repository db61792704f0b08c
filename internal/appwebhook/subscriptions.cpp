/*
 * Decodes and checks outbound webhook declarations, and notes on rows of qs_webhooks what became
 * of their deliveries. Decoding enforces JSON types only; a missing or unsuitable value passes
 * through and is left for validateSubscription to refuse. The two row writers share the status,
 * error and updated columns, so the later write replaces the earlier one. Both do nothing for an
 * empty record id, but one hands a database failure to its caller while the other logs it.
 */
#include "internal/appwebhook/subscriptions.h"

#include <algorithm>
#include <cstdlib>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/patterns.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/transport.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook {

namespace bj = boost::json;

// Only the exact value "1" counts; unset, empty or "true" means not hosted. The environment is
// read again on each call.
bool hostedMode() {
  const char* v = std::getenv("TAVIX_CLOUD");
  return v && std::string_view(v) == "1";
}

// Unknown keys are ignored. If two keys differ only in letter case, the later text wins:
// {"url":"a","URL":"b"} gives "b".
qs::Result<SubscriptionConfig> decodeSubscriptionConfig(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto doc, qs::json::parse(text));
  if (!doc.is_object()) return qs::fail("json: cannot unmarshal into subscriptionConfig");
  SubscriptionConfig c;
  for (const auto& item : doc.as_object()) {
    const std::string_view k(item.key().data(), item.key().size());
    const bj::value& v = item.value();
    // A null leaves the field as it was, so it acts like a missing key and not like an error.
    auto text = [&](std::string& out) -> qs::Status {
      if (v.is_null()) return qs::ok();
      if (!v.is_string()) return qs::fail(fmt::format("json: cannot unmarshal {} into a text", k));
      out = std::string(v.as_string());
      return qs::ok();
    };
    if (qs::textfmt::equalFold(k, "collection")) {
      QS_TRY(text(c.Collection));
    } else if (qs::textfmt::equalFold(k, "url")) {
      QS_TRY(text(c.URL));
    } else if (qs::textfmt::equalFold(k, "events")) {
      // Clearing first makes a second spelling of the key replace the list instead of adding to
      // it, and turns null into an empty list.
      c.Events.clear();
      if (v.is_null()) continue;
      if (!v.is_array()) return qs::fail("json: cannot unmarshal events into a list of texts");
      for (const auto& e : v.as_array()) {
        if (!e.is_string()) return qs::fail("json: cannot unmarshal events into a list of texts");
        c.Events.emplace_back(e.as_string());
      }
    }
  }
  return c;
}

// Returns the first rule broken, so the order of the checks decides which message a declaration
// with several faults gets.
qs::Status validateSubscription(const Subscription& s, bool hosted) {
  if (!validWebhookID(s.ID)) return qs::fail("invalid subscription id");
  if (s.Provider != "standard-webhooks") {
    return qs::fail(fmt::format("unsupported outbound provider {}", qs::textfmt::quote(s.Provider)));
  }
  if (!allowedCollection(s.Config.Collection)) return qs::fail("invalid source collection");
  if (s.Config.Events.empty() || s.Config.Events.size() > 3) return qs::fail("events must contain 1-3 entries");
  for (size_t i = 0; i < s.Config.Events.size(); ++i) {
    const std::string& e = s.Config.Events[i];
    if (e != "create" && e != "update" && e != "delete") {
      return qs::fail(fmt::format("unsupported record event {}", qs::textfmt::quote(e)));
    }
    // Looks only at the entries before i. For {"update", "update"} the range is empty at i = 0,
    // and at i = 1 the search stops at entry 0, which is not the end of the range.
    if (std::find(s.Config.Events.begin(), s.Config.Events.begin() + static_cast<std::ptrdiff_t>(i), e) !=
        s.Config.Events.begin() + static_cast<std::ptrdiff_t>(i)) {
      return qs::fail(fmt::format("duplicate record event {}", qs::textfmt::quote(e)));
    }
  }
  return validateDestinationURL(s.Config.URL, hosted);
}

qs::Status markSubscriptionIssue(qs::core::App& app, std::string_view recordID, std::string_view message) {
  if (recordID.empty()) return qs::ok();
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  const std::string now = qs::types::NowDateTime().String();
  // The count is raised inside the statement, so no earlier read can go stale, and COALESCE makes
  // the first drop on a NULL count give 1.
  QS_TRY(writer
             ->NewQuery(
                 "UPDATE qs_webhooks SET lastStatus = 'blocked', lastError = {:msg}, lastDroppedAt = {:now}, "
                 "droppedCount = COALESCE(droppedCount, 0) + 1, updated = {:now} WHERE id = {:id}")
             .Bind({{"msg", cutDiagnostic(message)}, {"now", now}, {"id", std::string(recordID)}})
             .Execute());
  return qs::ok();
}

void writeSubscriptionResult(qs::core::App& app, std::string_view recordID, std::string_view status,
                             std::string_view message) {
  if (recordID.empty()) return;
  // The lambda gives the QS macros a Status to return, which the void function itself can't;
  // failures then meet in one place below.
  auto run = [&]() -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
    QS_TRY(writer
               ->NewQuery("UPDATE qs_webhooks SET lastStatus = {:status}, lastError = {:msg}, updated = {:now} "
                          "WHERE id = {:id}")
               .Bind({{"status", std::string(status)},
                      {"msg", cutDiagnostic(message)},
                      {"now", qs::types::NowDateTime().String()},
                      {"id", std::string(recordID)}})
               .Execute());
    return qs::ok();
  };
  if (auto st = run(); !st) {
    app.Logger().Warn("appwebhook: subscription breadcrumb failed", {{"record", std::string(recordID)}, {"err", st.error()}});
  }
}

}  // namespace tavix::appwebhook
