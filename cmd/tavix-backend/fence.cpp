#include "cmd/tavix-backend/fence.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "framework/core/serve_event.h"
#include "framework/tools/cron/cron.h"
#include "internal/fleetlayout/fleetlayout.h"

namespace tavix::backend {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 100ms;
constexpr const char* kFenceHandlerId = "__tavixQuillStackBackgroundFence__";



// What the fence's handlers share. The poller is the running one, if any.
struct FenceState {
  std::mutex mu;
  std::optional<std::jthread> poller;  // guarded by mu
  std::shared_ptr<std::atomic<bool>> pollerEnded;  // guarded by mu
  // Serve has run and the process is not terminating: a reload may re-arm.
  bool serving = false;  // guarded by mu

  ~FenceState() {
    // The last owner may be the poller itself (it briefly holds the app).
    if (poller && poller->get_id() == std::this_thread::get_id()) poller->detach();
  }
};

// Waits, 100 ms at a time, until the marker is gone, then starts the cron;
// ends at once when cancelled.
void resumeQuillStackBackgroundWorkAfterFence(std::stop_token stop, std::weak_ptr<qs::core::App> weakApp,
                                              std::string dataDir, std::shared_ptr<std::atomic<bool>> ended) {
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, kPollInterval, [] { return false; });
    }
    if (stop.stop_requested()) break;
    if (maintenanceFenceForDataDir(dataDir)) continue;
    if (stop.stop_requested()) break;
    if (auto app = weakApp.lock()) app->Cron().Start();
    break;
  }
  ended->store(true);
}

// Cancels a running poller and starts a new one; `lock` holds state.mu and
// is released before the old poller is joined.
void armPoller(FenceState& state, std::unique_lock<std::mutex>& lock, const std::shared_ptr<qs::core::App>& app) {
  std::optional<std::jthread> old = std::move(state.poller);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  state.pollerEnded = ended;
  state.poller.emplace(resumeQuillStackBackgroundWorkAfterFence, std::weak_ptr<qs::core::App>(app), app->DataDir(),
                       ended);
  lock.unlock();
  if (old) old->request_stop();
}

}  // namespace

bool backupOnlyMode() {
  const char* v = std::getenv("TAVIX_BACKUP_ONLY");
  return v && std::string_view(v) == "1";
}

bool maintenanceFenceForDataDir(const std::string& dataDir) {
  const auto marker = fleetlayout::fleetMaintenanceMarker(dataDir);
  return marker && fleetlayout::maintenanceMarkerPresent(*marker);
}

bool quillStackBackgroundWorkDisabled(const qs::core::App& app) {
  return backupOnlyMode() || maintenanceFenceForDataDir(app.DataDir());
}

void suppressQuillStackBackgroundWork(qs::core::App& app) {
  if (quillStackBackgroundWorkDisabled(app)) app.Cron().Stop();
}

void registerQuillStackBackgroundFence(qs::core::App& app) {
  auto state = std::make_shared<FenceState>();

  // Same id as the framework's cron start, so this replaces it.
  app.OnServe().Bind(qs::hook::Handler<qs::core::ServeEvent>{
      [state](qs::core::ServeEvent& e) -> qs::Status {
        if (!quillStackBackgroundWorkDisabled(*e.App)) {
          e.App->Cron().Start();
          {
            std::lock_guard lock(state->mu);
            state->serving = true;
          }
          return e.Next();
        }
        QS_TRY(e.Next());
        if (backupOnlyMode()) return qs::ok();
        std::unique_lock lock(state->mu);
        state->serving = true;
        if (maintenanceFenceForDataDir(e.App->DataDir())) {
          armPoller(*state, lock, e.App);
        } else {
          lock.unlock();
          e.App->Cron().Start();
        }
        return qs::ok();
      },
      "__qsCronStart__", 999});

  app.OnSettingsReload().Bind(qs::hook::Handler<qs::core::SettingsReloadEvent>{
      [state](qs::core::SettingsReloadEvent& e) -> qs::Status {
        qs::Status result = e.Next();
        suppressQuillStackBackgroundWork(*e.App);
        // A reload that stopped the cron because of a marker hands it back
        // to a poller, so the cron runs again once the marker is gone.
        if (!backupOnlyMode() && maintenanceFenceForDataDir(e.App->DataDir())) {
          std::unique_lock lock(state->mu);
          const bool pollerRunning = state->poller && state->pollerEnded && !state->pollerEnded->load();
          if (state->serving && !pollerRunning) armPoller(*state, lock, e.App);
        }
        return result;
      },
      kFenceHandlerId, -10000});

  app.OnTerminate().Bind(qs::hook::Handler<qs::core::TerminateEvent>{
      [state](qs::core::TerminateEvent& e) -> qs::Status {
        std::optional<std::jthread> poller;
        {
          std::lock_guard lock(state->mu);
          poller = std::move(state->poller);
          state->poller.reset();
          state->serving = false;
        }
        if (poller) poller->request_stop();
        poller.reset();  // joins; the poller ends at once once cancelled
        return e.Next();
      },
      kFenceHandlerId, -10000});
}

}  // namespace tavix::backend
