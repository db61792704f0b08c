/*
 * Runs the customer feedback board over HTTP: listing, proposing, voting, changing roadmap status,
 * deleting and marking notifications read. registerFeedback binds the routes behind a login guard,
 * and the handlers then test eligibility with feedbackAccessAllowed before they touch any records.
 * Changes run inside a transaction whose callback returns an error to abandon the work, and the
 * handler turns that error into a product reply afterwards. Three collections hold the state:
 * requests, votes that point to a request and an account, and notifications written for voters
 * when a request ships. Deleting an account triggers a separate cleanup of its votes and
 * notifications.
 */
#include "internal/control/feedback.h"

#include <map>
#include <set>

#include <utf8proc.h>

#include "framework/apis/guards.h"
#include "framework/core/collection.h"
#include "framework/core/request_event.h"
#include "framework/core/serve_event.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/control/access.h"
#include "internal/control/product_reply.h"
#include "internal/control/shared_text.h"

namespace tavix::control {

namespace feedback_detail {

using qs::core::RequestEvent;
using qs::core::RecordPtr;
using qs::sqldb::Params;
using qs::sqldb::Value;

constexpr const char* kRequests = "feature_requests";
constexpr const char* kVotes = "feature_request_votes";
constexpr const char* kNotifications = "feature_notifications";
constexpr size_t kBodyLimit = 8192;

// These sentinels carry a business refusal out of a transaction callback, so that the handler can
// tell it from a database failure and choose the reply.
inline constexpr qs::Sentinel ErrDuplicate{"feature request already exists"};
inline constexpr qs::Sentinel ErrRateLimited{"feature request rate limit reached"};
// The vote handler recognises this error by the words "voting is closed" in its message, so
// rewording the text would turn the 409 reply into a 502.
inline constexpr qs::Sentinel ErrVotingClosed{"feature request voting is closed"};
inline constexpr qs::Sentinel ErrOtherAuthor{"feature request belongs to another author"};
inline constexpr qs::Sentinel ErrOtherVoters{"feature request has votes from other accounts"};

// The board needs all three collections, so one missing collection is enough to make the whole
// feature report itself as unavailable.
bool collectionsReady(qs::core::App& app) {
  for (auto name : {kRequests, kVotes, kNotifications}) {
    if (!app.FindCachedCollectionByNameOrId(name)) return false;
  }
  return true;
}

// Checks readiness and eligibility; false when a refusal was written.
bool requireAccess(RequestEvent& e, qs::Status& written) {
  // Readiness comes first, so while a collection is missing even an ineligible account gets 503
  // rather than 403. The caller must return the status left in written when this function gives
  // false, because the reply has already been sent.
  if (!collectionsReady(*e.App)) {
    written = writeProductError(e, 503, "feedback-unavailable", "Customer feedback is temporarily unavailable.");
    return false;
  }
  if (!feedbackAccessAllowed(*e.Auth)) {
    written = writeProductError(e, 403, "paid-plan-required", "Feature requests are available to paying Tavix customers.");
    return false;
  }
  return true;
}

// Trimming makes an id of only blanks empty, which the handlers refuse with 400 before opening a
// transaction.
std::string pathId(RequestEvent& e) { return std::string(qs::textfmt::trimSpace(e.Request->PathValue("id"))); }

// Finding nothing arrives as an error matching ErrNoRows, not as an empty record. Callers that
// expect absence must separate that case from a real query failure, which they pass on.
qs::Result<RecordPtr> findRecord(qs::core::App& app, const char* collection, std::string_view filter, Params params) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCachedCollectionByNameOrId(collection));
  return app.FindFirstRecordByFilter(c, filter, {std::move(params)});
}

// Callers that leave limit at 0 depend on getting every match: remove would otherwise miss another
// customer's vote, and a shipped request would leave some voters without a notification.
qs::Result<std::vector<RecordPtr>> findRecords(qs::core::App& app, const char* collection, std::string_view filter,
                                               Params params, std::string_view sort = "", int64_t limit = 0) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCachedCollectionByNameOrId(collection));
  return app.FindRecordsByFilter(c, filter, sort, limit, 0, {std::move(params)});
}

// The out pointer is filled only after the save succeeds, so a caller must check the status before
// using the record.
qs::Status createRecord(qs::core::App& app, const char* collection, const qs::Any::Map& values, RecordPtr* out = nullptr) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCachedCollectionByNameOrId(collection));
  auto record = qs::core::NewRecord(c);
  for (const auto& [key, value] : values) record->Set(key, value);
  QS_TRY(app.Save(record));
  if (out) *out = record;
  return qs::ok();
}

// Votes, voted and mine are not fields of the record and depend on who asks, so the caller works
// them out. The author's id is not written; a client learns only whether the request is its own.
void writeRequestView(qs::json::Writer& w, const qs::core::Record& r, int64_t votes, bool voted, bool mine) {
  w.beginObject();
  w.key("id");
  w.string(r.Id);
  w.key("title");
  w.string(r.GetString("title"));
  w.key("description");
  w.string(r.GetString("description"));
  w.key("area");
  w.string(r.GetString("area"));
  w.key("status");
  w.string(r.GetString("status"));
  w.key("votes");
  w.integer(votes);
  w.key("voted");
  w.boolean(voted);
  w.key("mine");
  w.boolean(mine);
  w.key("createdAt");
  w.string(r.GetDateTime("created").String());
  w.key("updatedAt");
  w.string(r.GetDateTime("updated").String());
  w.endObject();
}

qs::Result<int64_t> countVotes(qs::core::App& app, const std::string& requestId) {
  QS_ASSIGN_OR_RETURN(auto votes, app.FindCachedCollectionByNameOrId(kVotes));
  return app.CountRecords(votes, {qs::sqldb::NewExp("[[requestId]] = {:request}", {{"request", Value(requestId)}})});
}

qs::Status board(RequestEvent& e) {
  const auto& caller = *e.Auth;
  // Unlike the other handlers, the board answers an ineligible account with 200 and an empty
  // board, so a client can read the eligible flag instead of handling an error. Eligibility is
  // tested before readiness here, so such an account gets this reply even when a collection is
  // missing.
  if (!feedbackAccessAllowed(caller)) {
    return writeRawJSON(e, 200,
                        R"({"eligible":false,"isAdmin":false,"requests":[],"notifications":[],"unreadCount":0})");
  }
  if (!collectionsReady(*e.App)) {
    return writeProductError(e, 503, "feedback-unavailable", "Customer feedback is temporarily unavailable.");
  }
  auto& app = *e.App;
  // The lambda lets each query return early on failure, and all such failures become the single
  // 502 below. The JSON is finished in memory before anything is sent, so a late failure cannot
  // leave a half-written reply.
  auto loaded = [&]() -> qs::Result<std::string> {
    QS_ASSIGN_OR_RETURN(auto requests, findRecords(app, kRequests, "", {}, "-created", 200));
    QS_ASSIGN_OR_RETURN(auto db, app.DB());
    std::map<std::string, int64_t> counts;
    // One grouped query replaces a count for each request. A request without votes has no row
    // here, which is why the lookup below falls back to 0.
    QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery("SELECT [[requestId]], COUNT(*) FROM {{feature_request_votes}} GROUP BY [[requestId]]").All());
    for (const auto& row : rows) counts[row.at(0).toText()] = row.at(1).toInt();
    QS_ASSIGN_OR_RETURN(auto mine, findRecords(app, kVotes, "voter = {:voter}", {{"voter", Value(caller.Id)}}));
    std::set<std::string> voted;
    for (const auto& v : mine) voted.insert(v->GetString("requestId"));
    QS_ASSIGN_OR_RETURN(auto notes, findRecords(app, kNotifications, "recipient = {:recipient}",
                                                {{"recipient", Value(caller.Id)}}, "-created", 25));
    QS_ASSIGN_OR_RETURN(auto notifications, app.FindCachedCollectionByNameOrId(kNotifications));
    // Counted separately because the list above stops at 25: with 40 unread notifications the
    // reply carries 25 entries but an unreadCount of 40.
    QS_ASSIGN_OR_RETURN(int64_t unread,
                        app.CountRecords(notifications, {qs::sqldb::NewExp("[[recipient]] = {:recipient} AND [[read]] = FALSE",
                                                                           {{"recipient", Value(caller.Id)}})}));
    qs::json::Writer w;
    w.beginObject();
    w.key("eligible");
    w.boolean(true);
    w.key("isAdmin");
    w.boolean(caller.GetString("role") == "admin");
    w.key("requests");
    w.beginArray();
    for (const auto& r : requests) {
      writeRequestView(w, *r, counts.contains(r->Id) ? counts[r->Id] : 0, voted.contains(r->Id),
                       r->GetString("author") == caller.Id);
    }
    w.endArray();
    w.key("notifications");
    w.beginArray();
    for (const auto& n : notes) {
      w.beginObject();
      w.key("id");
      w.string(n->Id);
      w.key("requestId");
      w.string(n->GetString("requestId"));
      w.key("title");
      w.string(n->GetString("title"));
      w.key("read");
      w.boolean(n->GetBool("read"));
      w.key("createdAt");
      w.string(n->GetDateTime("created").String());
      w.endObject();
    }
    w.endArray();
    w.key("unreadCount");
    w.integer(unread);
    w.endObject();
    return w.take();
  }();
  if (!loaded) return writeProductError(e, 502, "feedback-query-failed", "Could not load customer feedback.");
  return writeRawJSON(e, 200, std::move(*loaded));
}

// Unicode simple lower case, code point by code point.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that does not start valid UTF-8 is copied unchanged and skipped alone. Setting n to 1
    // keeps the loop moving, since an error result would otherwise never reduce what is left.
    if (n <= 0) {
      out += static_cast<char>(*p);
      n = 1;
    } else {
      utf8proc_uint8_t buf[4];
      // The lower-case form is encoded afresh because its length can differ: the Kelvin sign takes
      // three bytes, its lower-case k only one. Four bytes hold any code point.
      const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    p += n;
    left -= n;
  }
  return out;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so "Zoë" is four bytes
// but counts as 3. A combining mark counts as a code point of its own.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

qs::Status create(RequestEvent& e) {
  qs::Status written;
  if (!requireAccess(e, written)) return written;
  auto body = readStrictBody(e, kBodyLimit, {"title", "description", "area"});
  std::string title, description, area;
  if (body.fault != BodyFault::kNone || !readTextMember(body.values, "title", title) ||
      !readTextMember(body.values, "description", description) || !readTextMember(body.values, "area", area)) {
    return writeProductError(e, 400, "bad-request", "Could not read the feature request.");
  }
  // Collapsed before it is measured, so padding cannot satisfy the minimum: "a    b" becomes "a
  // b", which is 3 code points and is refused.
  title = collapseFeedbackTitle(title);
  if (const size_t n = codePoints(title); n < 5 || n > 120) {
    return writeProductError(e, 422, "invalid-title", "Use a title between 5 and 120 characters.");
  }
  description = std::string(qs::textfmt::trimSpace(description));
  if (const size_t n = codePoints(description); n < 20 || n > 4000) {
    return writeProductError(e, 422, "invalid-description", "Add 20 to 4,000 characters describing the need.");
  }
  // The value is compared and stored in its lowerTrim form, so only the three exact spellings
  // below can reach the record.
  area = lowerTrim(area);
  if (area != "cloud" && area != "builder" && area != "morvane") {
    return writeProductError(e, 422, "invalid-area", "Choose Cloud, Builder, or Morvane.");
  }
  // This is the key for finding duplicates, while title keeps the customer's capitals for display.
  // "Dark  Mode" and "dark mode" both give "dark mode" and so count as the same request.
  const std::string normalized = lowerText(title);
  const std::string caller = e.Auth->Id;
  RecordPtr created;
  // The duplicate check, the daily limit, the request and its first vote share one transaction, so
  // a failed vote does not leave a request without its author's support.
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    auto existing = findRecord(tx, kRequests, "normalizedTitle = {:title}", {{"title", Value(normalized)}});
    if (existing) return qs::fail(ErrDuplicate);
    // Here ErrNoRows is the good outcome: the title is free. Any other error means the lookup
    // itself failed and must stop the save.
    if (!qs::is(existing.error(), qs::sqldb::ErrNoRows)) return qs::fail(existing.error());
    // The window is the 24 hours before this moment, not a calendar day. A request made at 15:00
    // yesterday still counts at 14:00 today.
    const std::string since = qs::types::DateTime(std::chrono::system_clock::now() - std::chrono::hours(24)).String();
    // Fetching five rows is enough, because the check only asks whether five exist. With four
    // recent requests the new one is accepted as the fifth; the next is refused.
    QS_ASSIGN_OR_RETURN(auto recent, findRecords(tx, kRequests, "author = {:author} && created >= {:since}",
                                                 {{"author", Value(caller)}, {"since", Value(since)}}, "", 5));
    if (recent.size() >= 5) return qs::fail(ErrRateLimited);
    QS_TRY(createRecord(tx, kRequests,
                        {{"title", qs::Any(title)},
                         {"normalizedTitle", qs::Any(normalized)},
                         {"description", qs::Any(description)},
                         {"area", qs::Any(area)},
                         {"status", qs::Any("under_review")},
                         {"author", qs::Any(caller)}},
                        &created));
    // The author votes for the new request automatically. The reply below relies on this when it
    // states one vote, voted and mine without querying again.
    return createRecord(tx, kVotes, {{"requestId", qs::Any(created->Id)}, {"voter", qs::Any(caller)}});
  });
  if (!st) {
    // Two ways lead to the same 409: the lookup found the title, or the save itself hit the unique
    // index, as can happen when another submission stores the same title between lookup and save.
    if (qs::is(st.error(), ErrDuplicate) || feedbackUniqueError(st.error())) {
      return writeProductError(e, 409, "duplicate-request",
                               "That request already exists. Search for it and add your vote instead.");
    }
    if (qs::is(st.error(), ErrRateLimited)) {
      return writeProductError(e, 429, "request-rate-limited",
                               "You can submit up to five new requests per day. Vote on existing ideas in the meantime.");
    }
    return writeProductError(e, 502, "feedback-save-failed", "Could not save the feature request.");
  }
  qs::json::Writer w;
  w.beginObject();
  w.key("request");
  writeRequestView(w, *created, 1, true, true);
  w.endObject();
  return writeRawJSON(e, 201, w.take());
}

// Works as a toggle: the first call adds the caller's vote and the next one removes it. A client
// that repeats a request after a lost reply therefore reverses its vote, and should go by the
// voted value returned.
qs::Status vote(RequestEvent& e) {
  qs::Status written;
  if (!requireAccess(e, written)) return written;
  const std::string id = pathId(e);
  if (id.empty()) return writeProductError(e, 400, "invalid-request", "Feature request id is required.");
  const std::string caller = e.Auth->Id;
  bool voted = false;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto request, tx.FindRecordById(kRequests, id));
    const std::string status = request->GetString("status");
    // Closing applies in both directions, so a vote on a shipped or declined request can be
    // neither added nor withdrawn.
    if (status == "shipped" || status == "declined") return qs::fail(ErrVotingClosed);
    auto existing = findRecord(tx, kVotes, "requestId = {:request} && voter = {:voter}",
                               {{"request", Value(id)}, {"voter", Value(caller)}});
    if (existing) {
      voted = false;
      return tx.Delete(*existing);
    }
    if (!qs::is(existing.error(), qs::sqldb::ErrNoRows)) return qs::fail(existing.error());
    voted = true;
    return createRecord(tx, kVotes, {{"requestId", qs::Any(id)}, {"voter", qs::Any(caller)}});
  });
  if (!st) {
    if (st.error().message().find("voting is closed") != std::string::npos) {
      return writeProductError(e, 409, "voting-closed", "Voting is closed for this request.");
    }
    if (qs::is(st.error(), qs::sqldb::ErrNoRows)) {
      return writeProductError(e, 404, "request-not-found", "Feature request not found.");
    }
    return writeProductError(e, 502, "vote-failed", "Could not update your vote.");
  }
  // Counted after the transaction, so the total includes this change and any votes others have
  // saved by then. A failure here does not undo the vote, which is why it has its own message.
  auto count = countVotes(*e.App, id);
  if (!count) {
    return writeProductError(e, 502, "vote-count-failed", "Your vote was saved, but the total could not be refreshed.");
  }
  return e.JSON(200, qs::Any(qs::Any::Map{{"voted", qs::Any(voted)}, {"votes", qs::Any(*count)}}));
}

// Runs inside the caller's transaction and writes one notification for each voter, including the
// author if their own vote still stands. The title is copied into the notification, so the board
// can list it without loading the request.
qs::Status createShippedNotifications(qs::core::App& tx, const qs::core::Record& request) {
  QS_ASSIGN_OR_RETURN(auto votes, findRecords(tx, kVotes, "requestId = {:request}", {{"request", Value(request.Id)}}));
  for (const auto& v : votes) {
    const std::string voter = v->GetString("voter");
    auto existing = findRecord(tx, kNotifications, "recipient = {:recipient} && requestId = {:request} && kind = 'shipped'",
                               {{"recipient", Value(voter)}, {"request", Value(request.Id)}});
    // Keeps a voter from hearing twice: if a request goes from shipped to planned and back to
    // shipped, earlier recipients are skipped and only voters who joined since get a notification.
    if (existing) continue;
    if (!qs::is(existing.error(), qs::sqldb::ErrNoRows)) return qs::fail(existing.error());
    QS_TRY(createRecord(tx, kNotifications,
                        {{"recipient", qs::Any(voter)},
                         {"requestId", qs::Any(request.Id)},
                         {"kind", qs::Any("shipped")},
                         {"title", qs::Any(request.GetString("title"))},
                         {"read", qs::Any(false)}}));
  }
  return qs::ok();
}

qs::Status updateStatus(RequestEvent& e) {
  qs::Status written;
  if (!requireAccess(e, written)) return written;
  // Passing requireAccess is not enough here, since that also admits paying customers; only the
  // admin role may go on.
  if (e.Auth->GetString("role") != "admin") {
    return writeProductError(e, 403, "forbidden", "Only a Tavix operator can change roadmap status.");
  }
  auto body = readStrictBody(e, kBodyLimit, {"status"});
  std::string status;
  if (body.fault != BodyFault::kNone || !readTextMember(body.values, "status", status)) {
    return writeProductError(e, 400, "bad-request", "Could not read the status update.");
  }
  status = lowerTrim(status);
  if (status != "under_review" && status != "planned" && status != "in_progress" && status != "shipped" &&
      status != "declined") {
    return writeProductError(e, 422, "invalid-status", "Choose a valid roadmap status.");
  }
  const std::string id = pathId(e);
  if (id.empty()) return writeProductError(e, 400, "invalid-request", "Feature request id is required.");
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto request, tx.FindRecordById(kRequests, id));
    // An unchanged status succeeds without a save, so sending "shipped" twice does not run the
    // notification step again.
    if (request->GetString("status") == status) return qs::ok();
    request->Set("status", status);
    request->IgnoreUnchangedFields(true);
    QS_TRY(tx.Save(request));
    // Done in the same transaction as the status, so if a notification cannot be saved the request
    // does not become shipped either, and the admin can try again.
    if (status == "shipped") return createShippedNotifications(tx, *request);
    return qs::ok();
  });
  if (!st) {
    if (qs::is(st.error(), qs::sqldb::ErrNoRows)) {
      return writeProductError(e, 404, "request-not-found", "Feature request not found.");
    }
    return writeProductError(e, 502, "status-update-failed", "Could not update roadmap status.");
  }
  return e.JSON(200, qs::Any(qs::Any::Map{{"status", qs::Any(status)}}));
}

// Only the author may delete a request, and only while nobody else has a vote on it. The admin
// role gives no exception. An author who has withdrawn their own vote can still delete, since an
// empty vote list passes the check.
qs::Status remove(RequestEvent& e) {
  qs::Status written;
  if (!requireAccess(e, written)) return written;
  const std::string id = pathId(e);
  if (id.empty()) return writeProductError(e, 400, "invalid-request", "Feature request id is required.");
  const std::string caller = e.Auth->Id;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto request, tx.FindRecordById(kRequests, id));
    if (request->GetString("author") != caller) return qs::fail(ErrOtherAuthor);
    QS_ASSIGN_OR_RETURN(auto votes, findRecords(tx, kVotes, "requestId = {:request}", {{"request", Value(id)}}));
    // All votes are checked before the first delete, so a refusal comes before any record has been
    // changed.
    for (const auto& v : votes) {
      if (v->GetString("voter") != caller) return qs::fail(ErrOtherVoters);
    }
    QS_ASSIGN_OR_RETURN(auto notes, findRecords(tx, kNotifications, "requestId = {:request}", {{"request", Value(id)}}));
    // Notifications and votes refer to the request by id, so they go first and the request last;
    // none is left pointing to a deleted request.
    for (const auto& n : notes) QS_TRY(tx.Delete(n));
    for (const auto& v : votes) QS_TRY(tx.Delete(v));
    return tx.Delete(request);
  });
  if (!st) {
    if (qs::is(st.error(), ErrOtherAuthor)) {
      return writeProductError(e, 403, "forbidden", "You can only delete your own feature requests.");
    }
    if (qs::is(st.error(), ErrOtherVoters)) {
      return writeProductError(e, 409, "request-has-votes",
                               "This request cannot be deleted while another customer has a vote.");
    }
    if (qs::is(st.error(), qs::sqldb::ErrNoRows)) {
      return writeProductError(e, 404, "request-not-found", "Feature request not found.");
    }
    return writeProductError(e, 502, "feedback-delete-failed", "Could not delete the feature request.");
  }
  return e.NoContent(204);
}

// Marks all of the caller's unread notifications, including those beyond the 25 that the board
// lists. It takes no ids, and having nothing unread still gives 204.
qs::Status markRead(RequestEvent& e) {
  qs::Status written;
  if (!requireAccess(e, written)) return written;
  const std::string caller = e.Auth->Id;
  auto st = e.App->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto unread, findRecords(tx, kNotifications, "recipient = {:recipient} && read = false",
                                                 {{"recipient", Value(caller)}}));
    for (const auto& n : unread) {
      n->Set("read", true);
      n->IgnoreUnchangedFields(true);
      QS_TRY(tx.Save(n));
    }
    return qs::ok();
  });
  if (!st) return writeProductError(e, 502, "notification-update-failed", "Could not update notifications.");
  return e.NoContent(204);
}

// The account is already gone when this runs, so there is nobody to report an error to. Each
// failure is logged and the loop goes on, which may leave some rows behind but removes as many as
// it can. Requests the account proposed are not touched here.
void cleanUpAccount(qs::core::App& app, const std::string& accountId) {
  for (auto [collection, field] : {std::pair{kVotes, "voter"}, std::pair{kNotifications, "recipient"}}) {
    auto c = app.FindCachedCollectionByNameOrId(collection);
    if (!c) continue;
    auto rows = app.FindRecordsByFilter(*c, std::string(field) + " = {:account}", "", 0, 0,
                                        {{{"account", Value(accountId)}}});
    if (!rows) {
      app.Logger().Warn("feedback account cleanup query failed",
                        {qs::logger::Attr("collection", std::string(collection)),
                         qs::logger::Attr("err", rows.error().message())});
      continue;
    }
    for (const auto& row : *rows) {
      if (auto del = app.Delete(row); !del) {
        app.Logger().Warn("feedback account cleanup delete failed",
                          {qs::logger::Attr("collection", std::string(collection)),
                           qs::logger::Attr("err", del.error().message())});
      }
    }
  }
}

}  // namespace feedback_detail

// Any one entitlement is enough, and the checks stop at the first that holds. The time is read
// once, so all of them are judged against the same instant.
bool feedbackAccessAllowed(const qs::core::Record& account) {
  const auto now = std::chrono::system_clock::now();
  if (account.GetString("role") == "admin") return true;
  if (controlAddOnAccessAllowed(account, "quotaRelay", "relayBillingManaged", "relayLastStripeSyncAt", now)) return true;
  if (controlTestEnvAccessAllowed(account, now)) return true;
  for (const auto& [tier, count] : recordAppTierCapacity(account)) {
    // A tier listed with a capacity of 0 grants nothing and is skipped before its billing is
    // looked at.
    if (count != 0 && controlBuilderTierAccessAllowed(account, tier, now)) return true;
  }
  // The plan needs both a tier name and a non-zero app quota before its billing state matters, so
  // a tier name alone does not open the board.
  return !account.GetString("planTier").empty() && account.GetInt("quotaApps") != 0 &&
         controlPlanAccessAllowed(account, now);
}

// A blank is only remembered when white space is seen, and written once another character follows.
// "a \t b" thus gives "a b", and no blank can end the result. Only ASCII white space is folded;
// those byte values never occur inside a multi-byte UTF-8 character, so accented letters stay
// whole.
std::string collapseFeedbackTitle(std::string_view title) {
  std::string out;
  bool space = false;
  for (char c : qs::textfmt::trimSpace(title)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Databases word this failure differently, so either the index name or "unique" together with the
// column name is accepted. Lower-casing the message first lets "normalizedTitle" match. Requiring
// the column keeps a uniqueness error on votes from passing as a duplicate title.
bool feedbackUniqueError(const qs::Error& err) {
  const std::string text = qs::textfmt::toLowerAscii(err.message());
  return text.find("idx_feature_requests_normalized_title") != std::string::npos ||
         (text.find("unique") != std::string::npos && text.find("normalizedtitle") != std::string::npos);
}

void registerFeedback(qs::core::App& app) {
  // The hook runs after the delete has succeeded and always calls Next, so a cleanup problem does
  // not hold up the handlers that follow.
  app.OnRecordAfterDeleteSuccess({"users"}).BindFunc([](qs::core::RecordEvent& e) -> qs::Status {
    feedback_detail::cleanUpAccount(*e.App, e.Record->Id);
    return e.Next();
  });
  app.OnServe().BindFunc([](qs::core::ServeEvent& e) -> qs::Status {
    auto& r = *e.Router;
    // Handlers dereference e.Auth without checking it, so every route added here needs this guard.
    // Each call makes a fresh one for its route.
    const auto auth = [] { return qs::apis::RequireAuth({"users"}); };
    r.GET("/api/tavix/feedback", feedback_detail::board).Bind(auth());
    r.POST("/api/tavix/feedback/requests", feedback_detail::create).Bind(auth());
    r.POST("/api/tavix/feedback/requests/{id}/vote", feedback_detail::vote).Bind(auth());
    r.PATCH("/api/tavix/feedback/requests/{id}", feedback_detail::updateStatus).Bind(auth());
    r.DELETE("/api/tavix/feedback/requests/{id}", feedback_detail::remove).Bind(auth());
    r.POST("/api/tavix/feedback/notifications/read", feedback_detail::markRead).Bind(auth());
    return e.Next();
  });
}

}  // namespace tavix::control
