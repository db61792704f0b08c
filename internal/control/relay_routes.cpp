// The relay service's API under /api/tavix/relay/: readiness, account
// reads, and three writes that each are one statement on the single
// writer: a compare-and-swap on the record's integrity tag, a device's
// last-seen stamp and its presence-alert preference.

#include <boost/json.hpp>

#include <map>
#include <set>

#include "framework/apis/guards.h"
#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/control/access.h"
#include "internal/control/policies.h"
#include "internal/control/product_reply.h"
#include "internal/control/relay_service.h"

namespace tavix::control {

namespace relay_routes_detail {

using qs::sqldb::Value;

constexpr size_t kStatusBodyLimit = 65536;
constexpr size_t kCASBodyLimit = 131072;
constexpr size_t kPresenceBodyLimit = 1024;
// Id and tag lengths are counted in bytes, as std::string does, so an id with non-ASCII letters
// reaches the limit in fewer than 64 characters.
constexpr size_t kMaxId = 64;
constexpr size_t kMaxTag = 256;

using Handler = qs::Status (*)(qs::core::RequestEvent&);

bool controlRelayAccessAllowed(const qs::core::Record& account, Clock::time_point now) {
  return controlAddOnAccessAllowed(account, "quotaRelay", "relayBillingManaged", "relayLastStripeSyncAt", now);
}

// Without add-on access at this moment the quota is reported as 0 whatever the record stores, so a
// reader of this field alone cannot tell a withheld quota from a stored 0.
qs::Any accountView(const qs::core::Record& account) {
  const bool allowed = controlRelayAccessAllowed(account, Clock::now());
  return qs::Any(qs::Any::Map{{"id", qs::Any(account.Id)},
                              {"quotaRelay", qs::Any(allowed ? account.GetInt("quotaRelay") : int64_t{0})},
                              {"role", qs::Any(account.GetString("role"))},
                              {"suspended", qs::Any(account.GetBool("suspended"))}});
}

qs::Status ready(qs::core::RequestEvent& e) { return e.NoContent(204); }

qs::Status account(qs::core::RequestEvent& e) {
  auto found = e.App->FindRecordById("users", e.Request->PathValue("id"));
  if (!found) return writeProductError(e, 404, "account-not-found", "account not found");
  return e.JSON(200, accountView(**found));
}

// The text up to its last non-blank: a body's one JSON value may be
// followed by any Unicode blank, not only the four JSON itself allows.
std::string_view withoutTrailingBlanks(std::string_view text) {
  // The trimmed view points into `text`, so pointer distance gives the end of the kept part. For
  // two blanks, "{}" and a newline, it starts at offset 2 with size 2, and substr(0, 4) drops the
  // newline but leaves the leading blanks for the parser to judge.
  const std::string_view kept = qs::textfmt::trimSpace(text);
  if (kept.empty()) return {};
  return text.substr(0, static_cast<size_t>(kept.data() + kept.size() - text.data()));
}

// Collects the ids from the body, validates and deduplicates them, then looks them all up at once.
// One malformed id refuses the whole request, whereas an unknown id just has no entry in the
// answer, so callers must match entries by id and not by position.
qs::Status accountsStatus(qs::core::RequestEvent& e) {
  constexpr std::string_view kTooMany = "expected at most 200 account ids";
  // Only the first value is read, from at most the first 64 KiB.
  std::string text;
  {
    auto read = qs::router::ReadAll(*e.Request->Body, kStatusBodyLimit);
    if (read) {
      text = std::move(*read);
    } else {
      return writeProductError(e, 400, "bad-request", kTooMany);
    }
  }
  auto parsed = qs::json::parseFirst(text);
  // A bare null is accepted like an object without ids: the list stays empty, no lookup runs, and
  // the answer is an empty accounts list.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return writeProductError(e, 400, "bad-request", kTooMany);
  }
  std::vector<std::string> ids;
  if (parsed->is_object()) {
    for (const auto& member : parsed->get_object()) {
      if (!qs::textfmt::equalFoldAscii(member.key(), "ids")) continue;
      // Keys that differ only in case are separate members, and each starts the list again:
      // {"ids":["a"],"IDS":["b"]} asks for b alone, and a later null asks for nothing. Members
      // with other names are ignored here, unlike in compareAndSwap.
      ids.clear();
      if (member.value().is_null()) continue;
      if (!member.value().is_array()) return writeProductError(e, 400, "bad-request", kTooMany);
      for (const auto& id : member.value().get_array()) {
        // A null id becomes "", which the length check below refuses as an invalid account id
        // instead of as a malformed list.
        if (id.is_null()) {
          ids.emplace_back();
          continue;
        }
        if (!id.is_string()) return writeProductError(e, 400, "bad-request", kTooMany);
        ids.emplace_back(id.get_string());
      }
    }
  }
  // The limit counts ids as sent, before duplicates are dropped, so 201 copies of one id are
  // refused.
  if (ids.size() > 200) return writeProductError(e, 400, "bad-request", kTooMany);
  std::set<std::string> seen;
  std::vector<std::string> wanted;
  for (const auto& id : ids) {
    if (id.empty() || id.size() > kMaxId) return writeProductError(e, 400, "bad-request", "invalid account id");
    // The set only detects repeats; the vector keeps first-seen order, so b, a, b becomes b, a.
    if (seen.insert(id).second) wanted.push_back(id);
  }
  // One read for every id; the answer keeps the asked order, and an id that
  // could not be read (missing, or the read failed) is left out.
  std::map<std::string, qs::core::RecordPtr, std::less<>> byId;
  if (!wanted.empty()) {
    auto users = e.App->FindCachedCollectionByNameOrId("users");
    auto found = users ? e.App->FindRecordsByIds(*users, wanted)
                       : qs::Result<std::vector<qs::core::RecordPtr>>(qs::fail(users.error()));
    if (found) {
      for (auto& record : *found) byId.emplace(record->Id, std::move(record));
    }
  }
  qs::Any::List views;
  for (const auto& id : wanted) {
    if (auto it = byId.find(id); it != byId.end()) views.push_back(accountView(*it->second));
  }
  return e.JSON(200, qs::Any(qs::Any::Map{{"accounts", qs::Any(std::move(views))}}));
}

// Replaces the listed fields only if the record still carries the integrity tag the caller last
// saw. With expectedIntegrity "t1" and a new integrity "t2", the first of two competing writers
// moves the record to t2; the second, still expecting t1, matches no row and gets 409. The
// comparison is part of the UPDATE itself, so no other write can fall between check and change.
qs::Status compareAndSwap(qs::core::RequestEvent& e) {
  constexpr std::string_view kInvalid = "invalid relay compare-and-swap request";
  const std::string collection = e.Request->PathValue("collection");
  const std::string id = e.Request->PathValue("id");
  const auto& allowTable = relayCASAllowedFields();
  auto allowed = allowTable.find(collection);
  // The collection name becomes part of the SQL text below, where it cannot be bound as a value,
  // so it must be found in the allow-table before the statement is built.
  if (allowed == allowTable.end() || id.empty() || id.size() > kMaxId) {
    return writeProductError(e, 404, "relay-record-not-found", "relay record not found");
  }
  auto text = qs::router::ReadAll(*e.Request->Body, kCASBodyLimit);
  if (!text) return writeProductError(e, 400, "bad-cas-request", kInvalid);
  auto parsed = qs::json::parse(withoutTrailingBlanks(*text));
  if (!parsed || !parsed->is_object()) return writeProductError(e, 400, "bad-cas-request", kInvalid);
  std::string expected;
  std::vector<std::pair<std::string, std::string>> fields;
  bool haveFields = false;
  for (const auto& member : parsed->get_object()) {
    if (qs::textfmt::equalFoldAscii(member.key(), "expectedIntegrity")) {
      // A null or absent expectedIntegrity leaves "" here, which matches only a record whose
      // stored tag is the empty string.
      if (member.value().is_null()) {
        expected.clear();
        continue;
      }
      if (!member.value().is_string()) return writeProductError(e, 400, "bad-cas-request", kInvalid);
      expected = std::string(member.value().get_string());
    } else if (qs::textfmt::equalFoldAscii(member.key(), "fields")) {
      // A repeated "fields" member in another letter case replaces the earlier one entirely; the
      // two are not merged.
      fields.clear();
      haveFields = false;
      if (member.value().is_null()) continue;
      if (!member.value().is_object()) return writeProductError(e, 400, "bad-cas-request", kInvalid);
      for (const auto& field : member.value().get_object()) {
        if (!field.value().is_string()) return writeProductError(e, 400, "bad-cas-request", kInvalid);
        const std::string key(field.key());
        const std::string value(field.value().get_string());
        bool replaced = false;
        // A repeated key overwrites the value in place, so each column appears once in the SET
        // list.
        for (auto& [k, v] : fields) {
          if (k == key) {
            v = value;
            replaced = true;
          }
        }
        if (!replaced) fields.emplace_back(key, value);
      }
      // An empty object counts as no fields at all and is refused below.
      haveFields = !fields.empty();
    } else {
      return writeProductError(e, 400, "bad-cas-request", kInvalid);
    }
  }
  if (expected.size() > kMaxTag || !haveFields) return writeProductError(e, 400, "bad-cas-request", kInvalid);
  const std::string* tag = nullptr;
  for (const auto& [k, v] : fields) {
    if (k == "integrity") tag = &v;
  }
  // The new tag must differ from the expected one: if it stayed the same, the row would still
  // match after this write, and a second writer holding the old tag would overwrite it unnoticed.
  if (!tag || qs::textfmt::trimSpace(*tag).empty() || tag->size() > kMaxTag || *tag == expected) {
    return writeProductError(e, 400, "bad-cas-request", "a new relay integrity tag is required");
  }
  for (const auto& [k, v] : fields) {
    // One name outside the table refuses the whole request before anything is written. The
    // required "integrity" passes through the same check, so a collection's entry has to list it
    // for any swap to succeed.
    if (!allowed->second.contains(k)) return writeProductError(e, 400, "bad-cas-field", "relay field is not mutable");
  }
  std::string sql = "UPDATE {{" + collection + "}} SET ";
  qs::sqldb::Params params{{"id", Value(id)}, {"expected", Value(expected)},
                           {"updated", Value(qs::types::NowDateTime().String())}};
  // Every assignment ends with a comma because [[updated]] always follows. Two fields give "[[a]]
  // = {:f0}, [[integrity]] = {:f1}, [[updated]] = {:updated} WHERE ...". The numbered names f0, f1
  // cannot collide with the parameters id, expected and updated.
  for (size_t i = 0; i < fields.size(); ++i) {
    // The names come from the allow-table; only the values are bound.
    const std::string param = "f" + std::to_string(i);
    sql += "[[" + fields[i].first + "]] = {:" + param + "}, ";
    params[param] = Value(fields[i].second);
  }
  sql += "[[updated]] = {:updated} WHERE [[id]] = {:id} AND [[integrity]] = {:expected}";
  auto db = e.App->NonconcurrentDB();
  // A missing database handle is turned into the same kind of result as a failed statement, so the
  // one check below answers 503 for both.
  auto result = db ? (*db)->NewQuery(sql).Bind(params).Execute() : qs::Result<qs::sqldb::ExecResult>(qs::fail(db.error()));
  if (!result) return writeProductError(e, 503, "relay-cas-failed", "relay state could not be updated");
  if (result->rowsAffected == 1) return e.NoContent(204);
  // No matching row means that the tag differs or that the record does not exist; the statement
  // cannot tell which, and both answer 409.
  return writeProductError(e, 409, "relay-state-changed", "relay state changed");
}

bool validDeviceId(const std::string& id) { return !id.empty() && id.size() <= kMaxId; }

// A 204 says that the statement ran, not that a device was stamped: the affected rows are not
// examined, so an unknown or untrusted device gets the same answer.
qs::Status touch(qs::core::RequestEvent& e) {
  const std::string id = e.Request->PathValue("id");
  if (!validDeviceId(id)) return writeProductError(e, 400, "bad-device-id", "invalid relay device id");
  // Taken once and bound to both columns, so lastSeenAt and updated agree exactly.
  const std::string now = qs::types::NowDateTime().String();
  auto db = e.App->NonconcurrentDB();
  auto result = db ? (*db)->NewQuery("UPDATE {{relay_devices}} SET [[lastSeenAt]] = {:now}, [[updated]] = {:now} "
                                     "WHERE [[id]] = {:id} AND [[status]] = 'trusted' AND [[integrity]] != ''")
                         .Bind({{"now", Value(now)}, {"id", Value(id)}})
                         .Execute()
                   : qs::Result<qs::sqldb::ExecResult>(qs::fail(db.error()));
  if (!result) return writeProductError(e, 503, "relay-touch-failed", "relay device could not be touched");
  return e.NoContent(204);
}

// Decides between two refusals before it writes. {"enabled":true} followed by x has a good first
// value and is told to send one JSON object; {"enabled":1} followed by x is told that a boolean is
// expected, because the shape is checked first.
qs::Status presenceAlerts(qs::core::RequestEvent& e) {
  const std::string id = e.Request->PathValue("id");
  if (!validDeviceId(id)) return writeProductError(e, 400, "bad-device-id", "invalid relay device id");
  auto text = qs::router::ReadAll(*e.Request->Body, kPresenceBodyLimit);
  if (!text) return writeProductError(e, 400, "bad-request", "invalid presence-alert preference");
  // The whole body is read once; only a refused one is read again for its
  // first value, which tells a wrong shape from text after a good one.
  auto parsed = qs::json::parse(withoutTrailingBlanks(*text));
  const bool trailing = !parsed;
  if (trailing) parsed = qs::json::parseFirst(*text);
  // `given` keeps an explicit false apart from a missing member: {"enabled":false} is a valid
  // request, {} is not.
  bool enabled = false, given = false;
  bool shaped = parsed && parsed->is_object();
  if (shaped) {
    for (const auto& member : parsed->get_object()) {
      if (!qs::textfmt::equalFoldAscii(member.key(), "enabled")) {
        shaped = false;
        break;
      }
      if (member.value().is_null()) {
        // A later null withdraws an earlier value, so {"enabled":true,"ENABLED":null} is refused
        // as if nothing had been given.
        given = false;
      } else if (member.value().is_bool()) {
        enabled = member.value().get_bool();
        given = true;
      } else {
        shaped = false;
        break;
      }
    }
  }
  if (!shaped || !given) return writeProductError(e, 400, "bad-request", "expected an enabled boolean");
  if (trailing) return writeProductError(e, 400, "bad-request", "expected one JSON object");
  auto db = e.App->NonconcurrentDB();
  auto result = db ? (*db)->NewQuery("UPDATE {{relay_devices}} SET [[presenceAlerts]] = {:enabled}, [[updated]] = {:now} "
                                     "WHERE [[id]] = {:id} AND [[kind]] = 'computer' AND [[status]] = 'trusted' "
                                     "AND [[integrity]] != ''")
                         .Bind({{"enabled", Value(enabled)},
                                {"now", Value(qs::types::NowDateTime().String())},
                                {"id", Value(id)}})
                         .Execute()
                   : qs::Result<qs::sqldb::ExecResult>(qs::fail(db.error()));
  if (!result) {
    return writeProductError(e, 503, "relay-presence-update-failed", "presence alerts could not be updated");
  }
  // The WHERE clause also filters on kind, status and integrity, so this 404 covers a device that
  // exists but is not a computer, is not trusted or has an empty tag.
  if (result->rowsAffected != 1) return writeProductError(e, 404, "relay-device-not-found", "trusted computer not found");
  return e.NoContent(204);
}

}  // namespace relay_routes_detail

// Each route passes two gates: RequireAuth admits identities of relay_services, and the guarded
// wrapper then demands a verified one. A new route needs both the wrapper and the Bind call.
void registerRelayServiceRoutes(qs::core::App& app) {
  app.OnServe().BindFunc([](qs::core::ServeEvent& e) -> qs::Status {
    using namespace relay_routes_detail;  // NOLINT(google-build-using-namespace): function scope
    // The identity's verified flag is the service's switch, read afresh on
    // every request.
    auto guarded = [](Handler handler) {
      // The handler is captured by value because the router keeps this closure after the serve
      // callback has returned.
      return [handler](qs::core::RequestEvent& re) -> qs::Status {
        if (!re.Auth || !re.Auth->Verified()) {
          return writeProductError(re, 403, "relay-service-disabled", "relay service is disabled");
        }
        return handler(re);
      };
    };
    auto& r = *e.Router;
    const auto auth = [] { return qs::apis::RequireAuth({"relay_services"}); };
    const std::string base = "/api/tavix/relay/";
    r.GET(base + "ready", guarded(ready)).Bind(auth());
    // Shares the ready handler; being a GET with one segment less, it does not overlap with the
    // PATCH route cas/{collection}/{id}.
    r.GET(base + "cas/ready", guarded(ready)).Bind(auth());
    r.GET(base + "accounts/{id}", guarded(account)).Bind(auth());
    r.POST(base + "accounts/status", guarded(accountsStatus)).Bind(auth());
    r.PATCH(base + "cas/{collection}/{id}", guarded(compareAndSwap)).Bind(auth());
    r.POST(base + "devices/{id}/touch", guarded(touch)).Bind(auth());
    r.PUT(base + "devices/{id}/presence-alerts", guarded(presenceAlerts)).Bind(auth());
    // Hands on to the remaining serve handlers once the routes are bound.
    return e.Next();
  });
}

}  // namespace tavix::control
