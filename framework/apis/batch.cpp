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
#include "framework/apis/response_helpers.h"
#include "framework/apis/token_key_check.h"
#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/request_events.h"
#include "framework/core/settings.h"
#include "framework/core/write_transaction_thread.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/multipart.h"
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

// One batch run: the sub-requests run one after another on a worker
// thread, inside the request thread's transaction, while the request
// thread waits for the worker, the timeout or the client's disconnect.
// On a timeout or a disconnect the worker is cancelled (no further
// sub-request starts, the running one sees its Done) and waited for: the
// transaction is rolled back, and its after functions run, only once
// nothing of the batch runs any more.
class BatchRun : public std::enable_shared_from_this<BatchRun> {
 public:
  BatchRun(InternalRequestBase base, std::vector<core::InternalRequest> requests)
      : base_(withDone(std::move(base), cancel_.get_token())), requests_(std::move(requests)) {
    results_.reserve(requests_.size());
  }

  // The transaction function: starts the worker on `tx` and waits.
  Status runIn(core::App& tx, std::chrono::milliseconds timeout, const std::stop_token& clientGone) {
    txApp_ = core::sharedApp(tx);
    auto self = shared_from_this();
    auto worker = startBatchWorker([self] { self->work(); }, batchStackBytes(requests_.size()));
    if (!worker) {
      txApp_.reset();
      return fail(worker.error());
    }

    std::optional<Status> outcome;
    bool interrupted = false;
    {
      std::stop_callback onGone(clientGone, [self] {
        std::lock_guard lock(self->mu_);
        self->interrupted_ = true;
        self->cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, timeout, [this] { return outcome_.has_value() || interrupted_; });
      outcome = outcome_;
      interrupted = interrupted_;
    }
    if (!outcome) {
      stop_.store(true);
      cancel_.request_stop();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return outcome_.has_value(); });
    }
    pthread_join(*worker, nullptr);
    if (outcome) return *outcome;
    if (interrupted) return fail("batch request interrupted");
    return fail("batch transaction timeout");
  }

  // Read only after runIn returned the worker's success.
  [[nodiscard]] const std::vector<InternalRequestResult>& results() const { return results_; }

 private:
  static InternalRequestBase withDone(InternalRequestBase base, std::stop_token done) {
    base.Done = std::move(done);
    return base;
  }

  void work() {
    // The sub-requests run inside the request thread's write transaction.
    const core::WriteTransactionThread inWrite;
    Status st;
    try {
      st = process(0);
      if (st) {
        // Gathered last first: sub-request i records its result after the
        // later ones ran inside its finalizer.
        std::reverse(results_.begin(), results_.end());
      } else {
        st = fail(batchFailure(failedIndex_, st.error()));
      }
    } catch (const std::exception& ex) {
      st = fail(std::string("batch sub-request failed unexpectedly: ") + ex.what());
    } catch (...) {
      st = fail("batch sub-request failed unexpectedly");
    }
    // Nothing of the transaction is used past this point.
    txApp_.reset();
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(st);
    }
    cv_.notify_all();
  }

  // Runs sub-request `i`; the ones after it run inside its finalizer.
  Status process(size_t i) {
    if (stop_.load() || i >= requests_.size()) return ok();
    auto result = runInternalRequest(txApp_, base_, requests_[i], kBatchInfoContext,
                                     [this, i](const core::RecordPtr&) -> Status {
                                       if (i + 1 >= requests_.size()) return ok();
                                       Status st = process(i + 1);
                                       if (!st && failedIndex_ == 0) failedIndex_ = i + 1;
                                       return st;
                                     });
    if (!result) return fail(result.error());
    results_.push_back(std::move(*result));
    return ok();
  }

  std::stop_source cancel_;
  // Set before the worker starts, then read only by it.
  const InternalRequestBase base_;
  const std::vector<core::InternalRequest> requests_;
  // Only the worker touches these while it runs.
  core::AppPtr txApp_;
  std::vector<InternalRequestResult> results_;
  size_t failedIndex_ = 0;

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> outcome_;  // guarded by mu_
  bool interrupted_ = false;       // guarded by mu_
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
  auto run = std::make_shared<BatchRun>(internalRequestBaseOf(e), requests);
  // The requests run with the batch's auth: nothing is written for a
  // session that ended since its token was checked (the body may arrive
  // long after the headers).
  Status st = e.App->RunInTransaction([&](core::App& tx) -> Status {
    QS_TRY(requireAuthStillSignedIn(e, tx));
    return run->runIn(tx, timeout, e.Request->Done);
  });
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
