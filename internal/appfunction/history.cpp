/*
 * Closes invocation rows and keeps the quota counter in step with them, inside one transaction so
 * that rows and totals change together. Both ways of finishing end in terminalizeLoaded, which
 * fills in the row, frees history space, saves the row and then shifts its share from the active
 * to the history totals. makeHistoryRoom changes the counter only in memory, so whoever calls it
 * must write the counter back in the same transaction.
 */
#include "internal/appfunction/history.h"

#include <algorithm>

#include "framework/tools/json/json.h"
#include "framework/tools/types/date_time.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/queue.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

constexpr size_t kMaxResultBytes = 1048576;

bool terminalStatus(std::string_view s) { return s == "succeeded" || s == "dead" || s == "cancelled"; }

// Keeps a total that is already too low from going negative: 40 - 100 is stored as 0.
int64_t notBelowZero(int64_t v) { return std::max<int64_t>(v, 0); }

void lowerHistory(core::Record& counter, int64_t bytes) {
  counter.Set("historyRows", qs::Any(notBelowZero(counter.GetInt("historyRows") - 1)));
  counter.Set("historyBytes", qs::Any(notBelowZero(counter.GetInt("historyBytes") - bytes)));
}

qs::Status terminalizeInTransaction(core::App& tx, const std::string& rowId, std::string_view status,
                                    std::string_view code, std::string_view message,
                                    const std::optional<qs::Any>& result) {
  QS_ASSIGN_OR_RETURN(auto row, tx.FindRecordById(kInvocationsCollection, rowId));
  return terminalizeLoaded(tx, row, status, code, message, result);
}

}  // namespace

qs::Status terminalizeLoaded(core::App& tx, const core::RecordPtr& row, std::string_view status,
                             std::string_view code, std::string_view message, const std::optional<qs::Any>& result) {
  const std::string stored = row->GetString("status");
  // A second finish changes nothing, so when a cancel races with a normal end the first one stands
  // and the counts move only once.
  if (terminalStatus(stored)) return qs::ok();
  if (stored != "pending" && stored != "running") return qs::fail("function invocation has an invalid state");

  std::string resultText = "null";
  if (result) {
    auto encoded = qs::json::marshal(*result);
    if (encoded && encoded->size() <= kMaxResultBytes) {
      resultText = std::move(*encoded);
    } else {
      // An unusable result turns even a "succeeded" call into "dead"; the stored result stays
      // "null", with a size of 4.
      status = "dead";
      code = "result-too-large";
      message = "Function result was invalid or exceeded 1 MiB.";
    }
  }
  row->Set("status", qs::Any(status));
  row->Set("lastErrorCode", qs::Any(code));
  row->Set("lastError", qs::Any(message.substr(0, std::min<size_t>(message.size(), 1000))));
  row->Set("result", qs::Any(resultText));
  row->Set("resultBytes", qs::Any(static_cast<int64_t>(resultText.size())));
  row->Set("finishedAt", qs::types::toAny(qs::types::NowDateTime()));
  row->Set("leaseOwner", qs::Any(""));
  row->Set("leaseExpiresAt", qs::Any(""));

  // Measured once the terminal fields are set, because a later deletion subtracts the same measure
  // of the stored row.
  const int64_t size = historyRecordBytes(row.get());
  QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
  // Room is made before the save: the stored row is still pending or running, so the clean-up
  // query cannot pick the very row being finished.
  QS_TRY(makeHistoryRoom(tx, *counter, 1, size));
  QS_TRY(tx.Save(row));
  counter->Set("activeRows", qs::Any(notBelowZero(counter->GetInt("activeRows") - 1)));
  counter->Set("activeBytes", qs::Any(notBelowZero(counter->GetInt("activeBytes") - row->GetInt("payloadBytes"))));
  counter->Set("historyRows", qs::Any(counter->GetInt("historyRows") + 1));
  counter->Set("historyBytes", qs::Any(counter->GetInt("historyBytes") + size));
  return writeCounterCounts(tx, *counter);
}

qs::Status terminalize(core::App& app, const core::Record& row, std::string_view status, std::string_view code,
                       std::string_view message, const std::optional<qs::Any>& result) {
  // Only the id is passed on. The row is read again inside the transaction, so a status changed
  // since the caller loaded it is seen, and unsaved fields on the caller's copy are not written.
  if (app.IsTransactional()) return terminalizeInTransaction(app, row.Id, status, code, message, result);
  return app.RunInTransaction(
      [&](core::App& tx) { return terminalizeInTransaction(tx, row.Id, status, code, message, result); });
}

qs::Status makeHistoryRoom(core::App& app, core::Record& counter, int64_t rows, int64_t bytes) {
  const RuntimeQuota quota = runtimeQuotaFromCounter(&counter);
  auto fits = [&] {
    return counter.GetInt("historyRows") + rows <= quota.HistoryRows &&
           counter.GetInt("historyBytes") + bytes <= quota.HistoryBytes;
  };
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kInvocationsCollection));
  // With a quota of 500 rows and 500 held, a request for 1 deletes one row and stops at 499 + 1,
  // provided the bytes fit too. Each pass deletes at least one row or fails, so the loop ends.
  while (!fits()) {
    QS_ASSIGN_OR_RETURN(auto oldest,
                        app.FindRecordsByFilter(collection,
                                                "status = 'succeeded' || status = 'dead' || status = 'cancelled'",
                                                "created,id", 100));
    // Nothing is left to delete and the request still does not fit, as with a record larger than
    // the whole byte quota.
    if (oldest.empty()) return qs::fail("function history quota cannot admit a terminal invocation");
    for (const auto& old : oldest) {
      QS_TRY(app.Delete(old));
      lowerHistory(counter, historyRecordBytes(old.get()));
      if (fits()) break;
    }
  }
  return qs::ok();
}

}  // namespace tavix::appfunction
