// The read side of the record API: the list with the search provider and
// the view of one record.

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "framework/apis/client_search_gate.h"
#include "framework/apis/rate_limit.h"
#include "framework/apis/record_crud.h"
#include "framework/apis/record_crud_detail.h"
#include "framework/apis/record_enrich.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/record_field_resolver.h"
#include "framework/core/request_events.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/search/provider.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/router/response_writer.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace records_detail {

namespace {

// The limiter that counts, per client, filtered lists that found nothing.
constexpr std::string_view kListTimingLimiterPrefix = "@qs_list_timing_check_";
constexpr int64_t kListTimingSoftMaxMs = 500;

bool hasClientSearch(const core::RequestInfo& info) {
  for (const char* key : {"filter", "sort"}) {
    if (auto it = info.Query.find(key); it != info.Query.end() && !it->second.empty()) return true;
  }
  return false;
}

// How long a client's search may wait for a read connection. Past it the
// pool is busy with more than it serves in that time, and the list is
// refused instead of queueing more behind it: a flood of costly lists then
// clears within about its budget, and other users' lists (which do not
// wait for a client's own) find connections again.
constexpr std::chrono::milliseconds kClientSearchWait{1000};

constexpr std::string_view kTooManySearchesMessage = "Too many costly lists at once, please try again later.";

// The answer to a list whose search could not run, or the error as it is.
Error searchFailure(core::RequestEvent& e, const Error& err, bool budgeted) {
  if (budgeted && is(err, sqldb::ErrNoFreeConnection)) return e.TooManyRequestsError(kTooManySearchesMessage, err);
  if (budgeted && ranOutOfBudget(err)) {
    return e.BadRequestError("The filter or sort is too expensive to run.", err);
  }
  if (is(err, search::ErrMultiValuedSort)) {
    return e.BadRequestError("A field that can hold several values for one record cannot be sorted by.", err);
  }
  return firstApiError({err, e.BadRequestError("", err)});
}

const core::RateLimitRule& listTimingRule() {
  static const core::RateLimitRule rule{"", "", 3, 3};
  return rule;
}

// The five keys the provider reads, taken from the decoded query and
// encoded again (malformed pairs of the raw query are left out).
std::string searchQueryOf(const router::Request& request) {
  std::string out;
  const auto& query = request.Query();
  for (const char* key : {"page", "perPage", "sort", "filter", "skipTotal"}) {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty()) continue;
    if (!out.empty()) out.push_back('&');
    out += key;
    out.push_back('=');
    out += textfmt::percentEncode(it->second.front());
  }
  return out;
}

// A non-superuser's filtered search on a rule-limited collection that
// found nothing: repeated too often from one client, it is answered after
// a random delay, so that the timing of empty answers tells little about
// what the rule hides.
void throttleFailedSearch(core::RequestEvent& e, const core::Collection& collection, const core::RequestInfo& info,
                          const core::RecordsListRequestEvent& event) {
  if (info.HasSuperuserAuth() || !collection.ListRule || collection.ListRule->empty()) return;
  if (!event.Records.empty()) return;
  auto filter = info.Query.find("filter");
  if (filter == info.Query.end() || filter->second.empty()) return;
  std::string limiterId(kListTimingLimiterPrefix);
  limiterId += collection.Id;
  if (checkRateLimit(e, limiterId, listTimingRule())) return;
  e.App->Logger().Debug("Randomized throttle because of too many failed searches", {{"collectionId", collection.Id}});
  randomizedThrottle(e, kListTimingSoftMaxMs);
}

}  // namespace

}  // namespace records_detail

void randomizedThrottle(router::Event& e, int64_t softMaxMs) {
  if (softMaxMs <= 0) return;
  auto drawn = security::trySecureUniform(static_cast<uint64_t>(softMaxMs));
  const auto delay = std::chrono::milliseconds(drawn ? static_cast<int64_t>(*drawn) : softMaxMs);
  if (e.Response != nullptr &&
      router::holdResponseWriterChain(*e.Response, std::chrono::steady_clock::now() + delay)) {
    return;
  }
  std::this_thread::sleep_for(delay);
}

Status recordsList(core::RequestEvent& e) {
  using namespace records_detail;  // NOLINT(google-build-using-namespace): function scope
  QS_ASSIGN_OR_RETURN(RecordRequest req, openRecordRequest(e, RecordAction::List));
  QS_TRY(checkForSuperuserOnlyRuleFields(*req.info));

  QS_ASSIGN_OR_RETURN(auto query, e.App->RecordQuery(req.collection));
  auto resolver = core::NewRecordFieldResolver(*e.App, req.collection, req.info.get(), true);
  if (!req.superuser && !req.collection->ListRule->empty()) {
    QS_ASSIGN_OR_RETURN(auto expr,
                        search::FilterData(*req.collection->ListRule).BuildExprWithLimit(resolver, kRuleMaxExpressions));
    query.AndWhere(std::move(expr));
  }
  // The rule above may name hidden fields; the client's own filter and
  // sort may (and may reach into unlistable related collections) only for
  // superusers.
  resolver.SetAllowHiddenFields(req.superuser);
  // A filter or sort of a client's own may join, or sort, far more rows
  // than any rule of the app: within the client budget, the request is
  // refused instead.
  const bool budgeted = !req.superuser && hasClientSearch(*req.info);
  if (budgeted) {
    withClientQueryBudget(query);
    query.WithBuildHook([](sqldb::Query& q) { q.WithWaitBudget(kClientSearchWait); });
  }

  std::vector<core::RecordPtr> records;
  search::Provider provider(resolver);
  provider.Query(std::move(query))
      .CountCol(req.collection->IsView() ? "id" : "_rowid_")
      .ReuseTotal(!req.collection->IsView())
      .Page(1)
      .PerPage(search::kDefaultPerPage)
      .MaxFilterExprLimit(kRuleMaxExpressions)
      .MaxSortExprLimit(search::kDefaultMaxSortExpressions);
  // The items carry the records themselves, so the flags that enrichment
  // sets later still shape what the answer shows.
  auto toItems = [&](std::vector<sqldb::Row> rows) -> Result<std::vector<Any>> {
    QS_ASSIGN_OR_RETURN(records, core::newRecordsFromRows(req.collection, rows));
    std::vector<Any> items;
    items.reserve(records.size());
    for (const auto& record : records) items.push_back(core::recordToAny(record));
    return items;
  };
  // A client runs a few searches at a time, and one at a time when one of
  // them ran out lately.
  std::shared_ptr<ClientSearchGate> gate;
  ClientSearchGate::Slot running;
  std::string client;
  if (budgeted) {
    gate = clientSearchGate(*e.App);
    client = searchClientOf(e);
    running = gate->Admit(client);
    if (!running.held()) {
      return fail(e.TooManyRequestsError(kTooManySearchesMessage,
                                         Error("the client runs as many searches as it may at once")));
    }
  }
  auto result = provider.ParseAndExec(searchQueryOf(*e.Request), toItems);
  running = ClientSearchGate::Slot();
  if (!result && budgeted && ranOutOfBudget(result.error()) && !is(result.error(), sqldb::ErrNoFreeConnection)) {
    gate->RanOut(client);
  }
  if (!result) return fail(searchFailure(e, result.error(), budgeted));

  core::RecordsListRequestEvent event;
  event.Req = &e;
  event.Collection = hookCollection(req.collection);
  event.Records = std::move(records);
  event.Result = std::make_shared<search::Result>(std::move(*result));

  return e.App->OnRecordsListRequest().Trigger(event, [&req](core::RecordsListRequestEvent& ev) -> Status {
    core::RequestEvent& re = *ev.Req;
    if (auto st = EnrichRecords(re, ev.Records); !st) {
      return fail(firstApiError({st.error(), re.InternalServerError("Failed to enrich records", st.error())}));
    }
    throttleFailedSearch(re, *req.collection, *req.info, ev);
    if (!ev.Result) return fail(re.InternalServerError("", Error("a request hook removed the list result")));
    return execAfterSuccessTx(true, *re.App, [&re, result = ev.Result]() -> Status {
      return re.JSON(200, *result);
    });
  });
}

Status recordView(core::RequestEvent& e) {
  using namespace records_detail;  // NOLINT(google-build-using-namespace): function scope
  QS_ASSIGN_OR_RETURN(RecordRequest req, openRecordRequest(e, RecordAction::View));

  auto record = findRecordByIdWithRule(*e.App, req.collection, req.id, *req.info, req.collection->ViewRule);
  if (!record) return fail(e.NotFoundError("", record.error()));

  core::RecordRequestEvent event;
  event.Req = &e;
  event.Collection = hookCollection(req.collection);
  event.Record = std::move(*record);

  return e.App->OnRecordViewRequest().Trigger(event, [](core::RecordRequestEvent& ev) -> Status {
    core::RequestEvent& re = *ev.Req;
    if (!ev.Record) return fail(re.NotFoundError(""));
    if (auto st = EnrichRecord(re, ev.Record); !st) {
      return fail(firstApiError({st.error(), re.InternalServerError("Failed to enrich record", st.error())}));
    }
    return execAfterSuccessTx(true, *re.App, [&re, record = ev.Record]() -> Status {
      return re.JSON(200, core::recordToAny(record));
    });
  });
}

}  // namespace qs::apis
