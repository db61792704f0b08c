#include "internal/appfunction/registrar.h"

#include <cstdlib>
#include <string_view>

#include "framework/core/record.h"
#include "framework/core/serve_event.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/routes.h"
#include "internal/appfunction/validation.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// The fields whose change means a different deployment; the drop marks and
// schedule cursors are bookkeeping.
constexpr std::string_view kRuntimeFields[] = {"functionId", "name",       "entry",    "enabled",
                                               "triggers",   "capabilities", "limits", "bundleHash",
                                               "specHash",   "stateHash",  "generation"};

}  // namespace

bool definitionRuntimeChanged(const core::Record& record) {
  if (record.IsNew()) return true;
  const auto& original = record.originalData();
  for (std::string_view field : kRuntimeFields) {
    auto it = original.find(field);
    const qs::Any before = it == original.end() ? qs::Any() : it->second;
    if (!core::areValuesEqual(record.GetRaw(field), before)) return true;
  }
  return false;
}

void Registrar::reconcile() {
  auto collection = app_.FindCachedCollectionByNameOrId(kFunctionsCollection);
  auto rows = collection ? app_.FindAllRecords(*collection) : qs::Result<std::vector<core::RecordPtr>>(
                                                                 std::unexpected(collection.error()));
  if (!rows) {
    app_.Logger().Warn("appfunction: read definitions failed", {{"err", rows.error().message()}});
    return;
  }
  std::vector<Definition> valid;
  for (const auto& row : *rows) {
    auto def = definitionFromRecord(*row);
    if (!def || !validateDefinition(*def)) continue;
    valid.push_back(std::move(*def));
  }
  std::map<std::string, Definition, std::less<>> byID;
  std::map<std::string, std::vector<Definition>, std::less<>> recordIndex;
  std::vector<std::string> scheduleIDs;
  std::string signature = definitionsSignature(valid);
  for (const auto& d : valid) {
    byID.emplace(d.ID, d);
    if (!d.Enabled) continue;
    for (const auto& t : triggersOf(d)) {
      if (t.Type == "record") recordIndex[t.Collection].push_back(d);
      if (t.Type == "schedule") scheduleIDs.push_back(d.ID);
    }
  }
  if (auto st = validateFunctionGraph(valid); !st) {
    app_.Logger().Warn("appfunction: refusing invalid function call graph", {{"err", st.error().message()}});
    byID.clear();
    recordIndex.clear();
    scheduleIDs.clear();
    signature = "invalid:" + signature;
  }
  std::unique_lock lock(mu_);
  byID_ = std::move(byID);
  recordIndex_ = std::move(recordIndex);
  scheduleIDs_ = std::move(scheduleIDs);
  // The schedule jobs follow the signature once the schedules run here.
  registeredHS_ = std::move(signature);
}

void Registrar::start() {
  if (auto st = recomputeQueueCounter(app_); !st) {
    app_.Logger().Warn("appfunction: repair queue counters failed", {{"err", st.error().message()}});
  }
}

void Registrar::stop() {
  std::vector<std::function<void()>> cancels;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, cancel] : active_) cancels.push_back(cancel);
  }
  for (const auto& cancel : cancels) {
    if (cancel) cancel();
  }
}

bool Registrar::tryAcquireExecution() {
  auto counter = queueCounter(app_);
  if (!counter) return false;
  const int64_t limit = runtimeQuotaFromCounter(counter->get()).Concurrency;
  std::unique_lock lock(mu_);
  if (running_ >= limit) return false;
  ++running_;
  return true;
}

void Registrar::releaseExecution() {
  std::unique_lock lock(mu_);
  if (running_ > 0) --running_;
}

int64_t Registrar::runningExecutions() const {
  std::shared_lock lock(mu_);
  return running_;
}

void Registrar::wake() {
  {
    std::lock_guard lock(wakeMu_);
    wakePending_ = true;
  }
  wakeCv_.notify_one();
}

bool Registrar::takeWake() {
  std::lock_guard lock(wakeMu_);
  return std::exchange(wakePending_, false);
}

std::optional<Definition> Registrar::definition(std::string_view functionId) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(functionId);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::vector<Definition> Registrar::recordDefinitions(std::string_view collection) const {
  std::shared_lock lock(mu_);
  auto it = recordIndex_.find(collection);
  return it == recordIndex_.end() ? std::vector<Definition>{} : it->second;
}

std::string Registrar::signature() const {
  std::shared_lock lock(mu_);
  return registeredHS_;
}

void Registrar::addActive(const std::string& invocationId, std::function<void()> cancel) {
  std::unique_lock lock(mu_);
  active_[invocationId] = std::move(cancel);
}

void Registrar::removeActive(const std::string& invocationId) {
  std::unique_lock lock(mu_);
  active_.erase(invocationId);
}

void Registrar::cancelActive(const std::string& invocationId) {
  std::function<void()> cancel;
  {
    std::shared_lock lock(mu_);
    auto it = active_.find(invocationId);
    if (it != active_.end()) cancel = it->second;
  }
  if (cancel) cancel();
}

void Register(core::App& app) {
  if (envIsOne("TAVIX_CONTROL") || envIsOne("TAVIX_BACKUP_ONLY")) return;
  auto r = std::make_shared<Registrar>(app);

  app.OnBootstrap().BindFunc([](core::BootstrapEvent& e) -> qs::Status {
    QS_TRY(e.Next());
    return ensureCollections(*e.App);
  });
  app.OnServe().BindFunc([r](core::ServeEvent& e) -> qs::Status {
    r->reconcile();
    if (e.Router) bindRoutes(r, *e.Router);
    r->start();
    return e.Next();
  });
  app.OnTerminate().BindFunc([r](core::TerminateEvent& e) -> qs::Status {
    r->stop();
    return e.Next();
  });
  const std::vector<std::string> tags{std::string(kFunctionsCollection)};
  auto reload = [r](core::RecordEvent& e) -> qs::Status {
    if (!r->suppress.load()) {
      r->reconcile();
      r->wake();
    }
    return e.Next();
  };
  app.OnRecordAfterCreateSuccess(tags).BindFunc(reload);
  app.OnRecordAfterUpdateSuccess(tags).BindFunc([r](core::RecordEvent& e) -> qs::Status {
    if (!r->suppress.load() && e.Record && definitionRuntimeChanged(*e.Record)) {
      r->reconcile();
      r->wake();
    }
    return e.Next();
  });
  app.OnRecordAfterDeleteSuccess(tags).BindFunc(reload);
}

}  // namespace tavix::appfunction
