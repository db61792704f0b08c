#pragma once

// The state a BaseApp shares with its copies, and its hook fields. Internal
// to the core package.

#include <mutex>
#include <optional>

#include "framework/core/base_app.h"
#include "framework/core/settings.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/logger/batch_flusher.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/store/store.h"

namespace qs::core {

struct BaseApp::Shared {
  BaseAppConfig config;
  store::Store<Any> store;
  // Created with the defaults; guarded by its own lock.
  std::shared_ptr<core::Settings> settings;
  cron::Cron cron;
  mutable std::mutex loggerMu;
  std::optional<logger::Logger> logger;  // guarded by loggerMu; absent until bootstrap
  // The batching handler and its flush thread of the current bootstrap
  // (guarded by loggerMu).
  std::shared_ptr<logger::BatchHandler> logHandler;
  std::shared_ptr<logger::BatchFlusher> logFlusher;
};

struct BaseApp::Hooks {
  hook::Hook<BootstrapEvent> onBootstrap;
  hook::Hook<ServeEvent> onServe;
  hook::Hook<TerminateEvent> onTerminate;
  hook::Hook<SettingsReloadEvent> onSettingsReload;
  hook::Hook<ModelEvent> onModelValidate;
  hook::Hook<ModelEvent> onModelCreate;
  hook::Hook<ModelEvent> onModelCreateExecute;
  hook::Hook<ModelEvent> onModelAfterCreateSuccess;
  hook::Hook<ModelErrorEvent> onModelAfterCreateError;
  hook::Hook<ModelEvent> onModelUpdate;
  hook::Hook<ModelEvent> onModelUpdateWrite;
  hook::Hook<ModelEvent> onModelAfterUpdateSuccess;
  hook::Hook<ModelErrorEvent> onModelAfterUpdateError;
  hook::Hook<ModelEvent> onModelDelete;
  hook::Hook<ModelEvent> onModelDeleteExecute;
  hook::Hook<ModelEvent> onModelAfterDeleteSuccess;
  hook::Hook<ModelErrorEvent> onModelAfterDeleteError;
};

}  // namespace qs::core
