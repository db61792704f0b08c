#include "framework/apis/batch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "framework/apis/batch_internal_request.h"
#include "framework/apis/body_limit.h"
#include "framework/apis/record_write_stage.h"
#include "framework/apis/response_helpers.h"
#include "framework/apis/token_key_check.h"
#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/request_events.h"
#include "framework/core/settings.h"
#include "framework/core/write_transaction_thread.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/routine/blocking_region.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/client_share.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/json_raw.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace batch_detail {

namespace {

constexpr std::string_view kBatchInfoContext = "batch";

// The failed sub-request of a batch: its API error, shown in the answer's
// data under "requests" and the sub-request's index.
class BatchResponseError final : public ErrorDetail {
 public:
  explicit BatchResponseError(Error apiError) : apiError_(std::move(apiError)) {}

  // {"code": "batch_request_failed", "message": "Batch request failed.",
  //  "response": the sub-request's API error}.
  [[nodiscard]] Any resolve() const {
    Any::Map response;
    if (const auto* api = as<router::ApiError>(apiError_)) {
      response = {{"data", Any(api->Data())}, {"message", Any(api->Message())}, {"status", Any(api->Status())}};
    }
    return Any(Any::Map{{"code", Any("batch_request_failed")},
                        {"message", Any("Batch request failed.")},
                        {"response", Any(std::move(response))}});
  }

 private:
  Error apiError_;
};

// The worker's error for a failed sub-request: {"requests": {"<index>":
// the BatchResponseError}}.
Error batchFailure(size_t index, const Error& err) {
  Error item("Batch request failed.", std::make_shared<const BatchResponseError>(router::ToApiError(err)));
  validation::Errors requests;
  requests.set(std::to_string(index), std::move(item));
  validation::Errors top;
  top.set("requests", *requests.toError());
  return *top.toError();
}

// The answer's data for a worker error made by batchFailure, or none.
std::optional<Any::Map> batchFailureData(const Error& err) {
  const auto* top = validation::asErrors(err);
  if (!top) return std::nullopt;
  const Error* requests = top->find("requests");
  const auto* items = requests ? validation::asErrors(*requests) : nullptr;
  if (!items || items->size() != 1) return std::nullopt;
  const auto& [index, item] = *items->items().begin();
  const auto* failed = dynamic_cast<const BatchResponseError*>(item.detail());
  if (!failed) return std::nullopt;
  return Any::Map{{"requests", Any(Any::Map{{index, failed->resolve()}})}};
}

// Sub-request i runs inside the finalizer of sub-request i - 1, so a batch
// nests one record-save chain per request on the worker's stack: on a
// default 8 MiB thread stack a sanitizer build overflowed before 1,000
// requests, while the superuser may allow any number. So the worker gets a
// stack sized for its batch (reserved, touched only as deep as it goes),
// and a batch too large for the largest stack we reserve is refused before
// it runs.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kBatchStackPerRequest = size_t{256} << 10;
#else
constexpr size_t kBatchStackPerRequest = size_t{64} << 10;
#endif
constexpr size_t kBatchStackBase = size_t{2} << 20;
constexpr size_t kBatchStackMax = size_t{1} << 30;

size_t batchStackBytes(size_t requests) { return kBatchStackBase + requests * kBatchStackPerRequest; }

// The most requests one batch may hold, whatever the settings allow.
constexpr int64_t kBatchMaxNestedRequests =
    static_cast<int64_t>((kBatchStackMax - kBatchStackBase) / kBatchStackPerRequest);

void* runBatchWorkerThread(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

// Starts `fn` on its own thread with a stack of `stackBytes`; the caller
// joins it.
Result<pthread_t> startBatchWorker(std::function<void()> fn, size_t stackBytes) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail("batch worker: thread attributes unavailable");
  int rc = pthread_attr_setstacksize(&attr, stackBytes);
  auto task = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, runBatchWorkerThread, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("batch worker: the thread could not be started");
  task.release();  // owned by the thread now
  return thread;
}

// The answer to a batch that held the writer past its budget while other
// writes waited.
constexpr std::string_view kBatchWriterBusy =
    "Too many writes at once to finish this batch in time, please try again later.";

// Counts, while it lives, a batch waiting for the writer (it may not wait
// in the writer's queue yet, or any more, for a moment at its ends: the
// count is then one too high, and the check between two requests is made
// again at the next).
class WaitingBatch {
 public:
  WaitingBatch() { waiting().fetch_add(1, std::memory_order_relaxed); }
  ~WaitingBatch() { waiting().fetch_sub(1, std::memory_order_relaxed); }
  WaitingBatch(const WaitingBatch&) = delete;
  WaitingBatch& operator=(const WaitingBatch&) = delete;

  [[nodiscard]] static int count() { return waiting().load(std::memory_order_relaxed); }

 private:
  static std::atomic<int>& waiting() {
    static std::atomic<int> n{0};
    return n;
  }
};

// One batch run, on a worker thread while the request thread waits for
// it, the timeout or the client's disconnect. The worker first runs each
// sub-request's handler up to its write (reading the body, storing
// uploads, the rule checks on a read connection) without the writer: the
// handlers stage their writes with the run (record_write_stage.h) and wait
// on the worker's stack. Then the request thread opens the transaction and
// the worker runs the staged writes in it one after another, each inside
// the finalizer of the one before, as when each ran whole in the
// transaction. A sub-request whose handler failed before its write fails
// at its turn with that failure; an upsert, which finds its action by the
// record's existence, runs whole in the transaction. On a timeout or a
// disconnect the worker is cancelled (no further sub-request starts, the
// running one sees its Done) and waited for: the transaction is rolled
// back, and its after functions run, only once nothing of the batch runs
// any more.
class BatchRun final : public WriteStage, public std::enable_shared_from_this<BatchRun> {
 public:
  BatchRun(InternalRequestBase base, std::vector<core::InternalRequest> requests, core::AppPtr app,
           std::shared_ptr<sqldb::DB> writer, bool superuser)
      : base_(withDone(std::move(base), cancel_.get_token())),
        requests_(std::move(requests)),
        app_(std::move(app)),
        writer_(std::move(writer)),
        superuser_(superuser),
        client_(sqldb::currentClient()),
        slots_(requests_.size()),
        results_(requests_.size()) {}

  // Runs the batch on the request's thread: the worker's preparation, the
  // transaction (`e`'s app), the worker's writes in it.
  Status run(core::RequestEvent& e, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto self = shared_from_this();
    auto worker = startBatchWorker([self] { self->work(); }, batchStackBytes(requests_.size()));
    if (!worker) return fail(worker.error());

    std::stop_callback onGone(e.Request->Done, [self] {
      std::lock_guard lock(self->mu_);
      self->interrupted_ = true;
      self->cv_.notify_all();
    });
    // Set when the wait ended before the worker: the way the batch fails.
    std::optional<Status> cut;
    auto waitFor = [&](Phase phase) {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, deadline, [&] { return phase_ >= phase || interrupted_; }) && phase_ >= phase) {
        return true;
      }
      cut = fail(interrupted_ ? "batch request interrupted" : "batch transaction timeout");
      return false;
    };

    Status st = ok();
    if (waitFor(Phase::kPrepared)) {
      // Waiting for the writer is no work of the handler thread's: it is
      // the pool's again meanwhile. And it is a batch's wait, which does
      // not make the batch holding the writer give way (pastWriterBudget).
      std::optional<routine::BlockingRegion> waiting(std::in_place);
      std::optional<WaitingBatch> counted(std::in_place);
      // The requests run with the batch's auth: nothing is written for a
      // session that ended since its token was checked (the body may
      // arrive long after the headers).
      st = e.App->RunInTransaction([&](core::App& tx) -> Status {
        counted.reset();
        waiting.reset();
        QS_TRY(requireAuthStillSignedIn(e, tx));
        {
          std::lock_guard lock(mu_);
          tx_ = core::sharedApp(tx);
          phase_ = Phase::kInTransaction;
        }
        cv_.notify_all();
        if (!waitFor(Phase::kWritten)) {
          stopWorker();
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return phase_ >= Phase::kWritten; });
          return *cut;
        }
        std::lock_guard lock(mu_);
        return written_;
      });
    }
    if (cut) stopWorker();
    {
      std::lock_guard lock(mu_);
      committed_ = st.has_value() && !cut;
      txEnded_ = true;
      tx_.reset();
    }
    cv_.notify_all();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return finished_; });
    }
    pthread_join(*worker, nullptr);
    if (cut) return *cut;
    return st;
  }

  // Read only after run returned success.
  [[nodiscard]] const std::vector<InternalRequestResult>& results() const { return results_; }

  Status hold(Write write) override {
    Slot& slot = slots_[staging_];
    slot.write = std::move(write);
    slot.staged = true;
    return prepare(staging_ + 1);
  }

 private:
  enum class Phase { kPreparing, kPrepared, kInTransaction, kWritten };

  struct Slot {
    bool whole = false;   // runs whole in the transaction
    bool staged = false;  // its handler staged `write`
    Write write;
    std::optional<Status> early;  // its handler failed before its write
    bool finalized = false;
    Status rest = ok();  // what the later requests ended with
  };

  static InternalRequestBase withDone(InternalRequestBase base, std::stop_token done) {
    base.Done = std::move(done);
    return base;
  }

  void stopWorker() {
    {
      std::lock_guard lock(mu_);
      stop_.store(true);
    }
    cancel_.request_stop();
    cv_.notify_all();
  }

  void work() {
    // The reads of the preparation are the client's, as its writes are.
    const sqldb::ClientScope scope(client_);
    std::optional<Status> failed;
    try {
      (void)prepare(0);
    } catch (const std::exception& ex) {
      failed = fail(std::string("batch sub-request failed unexpectedly: ") + ex.what());
    } catch (...) {
      failed = fail("batch sub-request failed unexpectedly");
    }
    {
      std::lock_guard lock(mu_);
      // Stopped or failed before the writes: nothing is to be committed.
      if (phase_ < Phase::kPrepared) {
        written_ = failed ? *failed : fail("batch stopped");
        phase_ = Phase::kWritten;
      }
      finished_ = true;
    }
    cv_.notify_all();
  }

  // Runs the handlers of sub-request `i` and the later ones up to their
  // writes, then the writes (at the last); returns once the transaction
  // ended.
  Status prepare(size_t i) {
    if (stop_.load()) return fail("batch stopped");
    if (i >= requests_.size()) return writeAll();
    Slot& slot = slots_[i];
    if (upperAscii(requests_[i].Method) == "PUT") {
      slot.whole = true;
      return prepare(i + 1);
    }
    staging_ = i;
    auto result = runInternalRequest(app_, base_, requests_[i], kBatchInfoContext, finalizerOf(i), this);
    if (!slot.staged) {
      slot.early = result ? ok() : fail(result.error());
      if (result) slot.whole = true;  // nothing staged to write: runs again in the transaction
      return prepare(i + 1);
    }
    if (result) results_[i] = std::move(*result);
    return result ? ok() : fail(result.error());
  }

  // The writes, once every handler staged its own (or failed before).
  Status writeAll() {
    {
      std::unique_lock lock(mu_);
      phase_ = Phase::kPrepared;
      cv_.notify_all();
      cv_.wait(lock, [this] { return phase_ >= Phase::kInTransaction || txEnded_ || stop_.load(); });
      if (phase_ < Phase::kInTransaction) return fail("batch stopped before its transaction");
      txApp_ = tx_;
    }
    // The writes run inside the request thread's write transaction.
    const core::WriteTransactionThread inWrite;
    writeStarted_ = std::chrono::steady_clock::now();
    Status st = ok();
    try {
      writing_ = true;
      st = turn(0);
      writing_ = false;
      if (refused_) {
        st = fail(router::NewApiError(429, kBatchWriterBusy));
      } else if (!st) {
        st = fail(batchFailure(failedIndex_, st.error()));
      }
    } catch (const std::exception& ex) {
      st = fail(std::string("batch sub-request failed unexpectedly: ") + ex.what());
    } catch (...) {
      st = fail("batch sub-request failed unexpectedly");
    }
    writing_ = false;
    txApp_.reset();
    std::unique_lock lock(mu_);
    written_ = std::move(st);
    phase_ = Phase::kWritten;
    cv_.notify_all();
    cv_.wait(lock, [this] { return txEnded_; });
    return committed_ ? ok() : fail("batch rolled back");
  }

  // Whether the batch held the writer past its budget while other writes
  // than batches wait for it. Batches wait behind one another as any
  // write does, each counted to its client; a write of another kind (a
  // single create, update or delete, the server's own) waits for at most
  // about the budget.
  [[nodiscard]] bool pastWriterBudget() const {
    if (superuser_ || !writer_) return false;
    if (std::chrono::steady_clock::now() - writeStarted_ < kBatchWriterBudget) return false;
    return writer_->waitingStatements() > WaitingBatch::count();
  }

  // Writes sub-request `i` in the transaction; the later ones run inside
  // its finalizer.
  Status turn(size_t i) {
    if (stop_.load()) return fail("batch stopped");
    if (i >= requests_.size()) return ok();
    if (pastWriterBudget()) {
      refused_ = true;
      return fail(std::string(kBatchWriterBusy));
    }
    Slot& slot = slots_[i];
    if (slot.early && !*slot.early) return *slot.early;
    if (slot.whole) {
      auto result = runInternalRequest(txApp_, base_, requests_[i], kBatchInfoContext, finalizerOf(i));
      if (!result) return fail(result.error());
      results_[i] = std::move(*result);
      return ok();
    }
    QS_TRY(slot.write(*txApp_, i > 0));
    // A request hook that ended its chain early without the final step:
    // the handler's finalizer ran anyway; kept for a handler that did not.
    if (!slot.finalized) return finalizerOf(i)(nullptr);
    return ok();
  }

  RecordFinalizer finalizerOf(size_t i) {
    return [this, i](const core::RecordPtr&) -> Status {
      Slot& slot = slots_[i];
      // Never runs writes outside the transaction: a handler that calls
      // it again once the transaction ended gets what the first call got.
      if (slot.finalized || !writing_) return slot.rest;
      slot.finalized = true;
      if (i + 1 >= requests_.size()) return ok();
      Status st = turn(i + 1);
      if (!st && failedIndex_ == 0) failedIndex_ = i + 1;
      slot.rest = st;
      return st;
    };
  }

  static std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }

  std::stop_source cancel_;
  // Set before the worker starts, then read only by it.
  const InternalRequestBase base_;
  const std::vector<core::InternalRequest> requests_;
  const core::AppPtr app_;
  const std::shared_ptr<sqldb::DB> writer_;
  const bool superuser_;
  const std::shared_ptr<const std::string> client_;
  // Only the worker touches these while it runs.
  std::vector<Slot> slots_;
  std::vector<InternalRequestResult> results_;
  size_t staging_ = 0;
  size_t failedIndex_ = 0;
  core::AppPtr txApp_;
  std::chrono::steady_clock::time_point writeStarted_{};
  bool writing_ = false;
  bool refused_ = false;

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_:
  Phase phase_ = Phase::kPreparing;
  core::AppPtr tx_;
  Status written_ = ok();
  bool txEnded_ = false;
  bool committed_ = false;
  bool finished_ = false;
  bool interrupted_ = false;
};

// The value under `key`, or else under a key equal to it without regard
// to letter case (the last such one).
const Any* findKey(const Any::Map& map, std::string_view key) {
  if (auto it = map.find(key); it != map.end()) return &it->second;
  const Any* found = nullptr;
  for (const auto& [k, v] : map) {
    if (textfmt::equalFoldAscii(k, key)) found = &v;
  }
  return found;
}

Status readText(const Any::Map& item, std::string_view key, std::string& out, std::string_view path) {
  const Any* v = findKey(item, key);
  if (!v || v->isNull()) return ok();
  if (!v->isString()) return fail(std::string(path) + "." + std::string(key) + ": expected a text");
  out = v->asString();
  return ok();
}

// The "requests" of the bound body as internal requests.
Result<std::vector<core::InternalRequest>> readBatchRequests(const Any::Map& body) {
  std::vector<core::InternalRequest> out;
  const Any* requests = findKey(body, "requests");
  if (!requests || requests->isNull()) return out;
  const auto* list = requests->ifList();
  if (!list) return fail("requests: expected a list");
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string path = "requests[" + std::to_string(i) + "]";
    core::InternalRequest request;
    const Any& entry = (*list)[i];
    if (!entry.isNull()) {
      const auto* item = entry.ifMap();
      if (!item) return fail(path + ": expected an object");
      QS_TRY(readText(*item, "method", request.Method, path));
      QS_TRY(readText(*item, "url", request.URL, path));
      if (const Any* headers = findKey(*item, "headers"); headers && !headers->isNull()) {
        const auto* map = headers->ifMap();
        if (!map) return fail(path + ".headers: expected an object");
        for (const auto& [name, value] : *map) {
          if (!value.isString()) return fail(path + ".headers." + name + ": expected a text");
          request.Headers.insert_or_assign(name, value.asString());
        }
      }
      if (const Any* data = findKey(*item, "body"); data && !data->isNull()) {
        const auto* map = data->ifMap();
        if (!map) return fail(path + ".body: expected an object");
        request.Body = *map;
      }
    }
    out.push_back(std::move(request));
  }
  return out;
}

// The uploads of a multipart batch body for sub-request `index`: the file
// fields named "requests.<index>.<key>" or "requests[<index>].<key>", by
// key.
Result<std::map<std::string, Any::List>> prefixedFiles(const router::Request& request, size_t index) {
  std::map<std::string, Any::List> out;
  if (!request.Multipart) return out;
  const std::string n = std::to_string(index);
  const std::string prefixes[] = {"requests." + n + ".", "requests[" + n + "]."};
  for (const auto& [name, headers] : request.Multipart->File) {
    for (const auto& prefix : prefixes) {
      if (!name.starts_with(prefix)) continue;
      auto& files = out[name.substr(prefix.size())];
      for (const auto& header : headers) {
        QS_ASSIGN_OR_RETURN(auto file, router::NewFileFromMultipart(header));
        files.push_back(filesystem::fileToAny(std::move(file)));
      }
    }
  }
  return out;
}

Status validateBatchRequests(const std::vector<core::InternalRequest>& requests, int64_t maxRequests) {
  validation::Errors errs;
  if (requests.empty()) {
    validation::setIf(errs, "requests", validation::required(Any()));
  } else if (const int64_t limit = std::min(maxRequests, kBatchMaxNestedRequests);
             static_cast<int64_t>(requests.size()) > limit) {
    errs.set("requests", validation::newError("validation_length_too_long", "the length must be no more than {{.max}}",
                                              {{"max", Any(limit)}, {"min", Any(0)}}));
  } else {
    validation::Errors items;
    for (size_t i = 0; i < requests.size(); ++i) {
      if (auto st = requests[i].Validate(); !st) items.set(std::to_string(i), st.error());
    }
    if (auto err = items.toError()) errs.set("requests", std::move(*err));
  }
  return validation::toStatus(errs);
}

// The batch run of the OnBatchRequest chain's final step.
Status runBatch(core::RequestEvent& e, const std::vector<core::InternalRequest>& requests,
                std::chrono::milliseconds timeout) {
  std::shared_ptr<sqldb::DB> writer;
  if (auto builder = e.App->NonconcurrentDB()) writer = std::dynamic_pointer_cast<sqldb::DB>(*builder);
  auto run = std::make_shared<BatchRun>(internalRequestBaseOf(e), requests, e.App, std::move(writer),
                                        e.HasSuperuserAuth());
  Status st = run->run(e, timeout);
  if (!st) {
    if (auto api = findApiErrorNode(st.error())) return fail(*api);
    if (auto data = batchFailureData(st.error())) {
      const std::string message = "Batch transaction failed.";
      auto detail = std::make_shared<const router::ApiError>(400, message, std::move(*data), st.error());
      return fail(Error::wrapWithDetail(message, std::move(detail), st.error()));
    }
    return fail(e.BadRequestError("Batch transaction failed.", st.error()));
  }

  Any::List results;
  results.reserve(run->results().size());
  for (const auto& result : run->results()) {
    std::string_view body = result.Body;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r' || body.back() == ' ')) body.remove_suffix(1);
    results.emplace_back(Any::Map{{"body", types::toAny(types::JSONRaw(std::string(body)))},
                                  {"status", Any(result.Status)}});
  }
  return e.JSON(200, Any(std::move(results)));
}

}  // namespace

}  // namespace batch_detail

void bindBatchApi(const core::AppPtr& /*app*/, ApiRouterGroup& api) {
  api.Group("/batch").POST("", batchTransaction).Unbind(kBodyLimitMiddlewareId);
}

Status batchTransaction(core::RequestEvent& e) {
  const core::BatchConfig config = e.App->Settings()->snapshot().Batch;
  if (!config.Enabled || config.MaxRequests <= 0) return fail(e.ForbiddenError("Batch requests are not allowed."));
  const std::chrono::milliseconds timeout = config.Timeout > 0 ? std::chrono::seconds(config.Timeout)
                                                               : std::chrono::seconds(kDefaultBatchTimeout);
  QS_TRY(applyBodyLimit(e, config.MaxBodySize > 0 ? config.MaxBodySize : kDefaultBatchMaxBodySize));

  Any::Map body;
  if (auto st = e.BindBody(body); !st) {
    return fail(e.BadRequestError("Failed to read the submitted batch data.", st.error()));
  }
  auto requests = batch_detail::readBatchRequests(body);
  if (!requests) return fail(e.BadRequestError("Failed to read the submitted batch data.", requests.error()));

  if (e.Request->Headers.Get("Content-Type").starts_with("multipart/form-data")) {
    for (size_t i = 0; i < requests->size(); ++i) {
      auto files = batch_detail::prefixedFiles(*e.Request, i);
      if (!files) return fail(e.BadRequestError("Failed to read the submitted batch files data.", files.error()));
      for (auto& [key, list] : *files) (*requests)[i].Body.insert_or_assign(key, Any(std::move(list)));
    }
  }

  if (auto st = batch_detail::validateBatchRequests(*requests, config.MaxRequests); !st) {
    return fail(e.BadRequestError("Invalid batch request data.", st.error()));
  }

  core::BatchRequestEvent event;
  event.Req = &e;
  event.Batch = std::move(*requests);
  return e.App->OnBatchRequest().Trigger(event, [timeout](core::BatchRequestEvent& ev) -> Status {
    return batch_detail::runBatch(*ev.Req, ev.Batch, timeout);
  });
}

}  // namespace qs::apis
