/*
 * Keeps the bulk of an app's data in two nested structs that BaseApp itself only has to declare by
 * name. Shared holds the services and cached values and protects them in different ways: loggerMu
 * covers the logger and its batching pair, collectionsMu covers the collections cache, and the
 * settings object locks itself. Hooks is a flat set of typed hook objects, where the event type
 * fixes what a handler receives. Code that creates, destroys or reaches into either struct needs
 * this header, because both are incomplete types without it.
 */
#pragma once

// The state a BaseApp shares with its copies, and its hook fields. Internal
// to the core package.

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "framework/core/base_app.h"
#include "framework/core/serve_event.h"
#include "framework/core/settings.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/logger/batch_flusher.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/store/store.h"
#include "framework/tools/subscriptions/broker.h"

namespace qs::core {

// The two mutexes make this struct neither copyable nor movable, so copies of an app have to refer
// to one instance. Members are destroyed in reverse order of declaration: the collections cache
// goes first, and the settings, store and config outlast the logging members.
struct BaseApp::Shared {
  BaseAppConfig config;
  store::Store<Any> store;
  // Created with the defaults; guarded by its own lock.
  std::shared_ptr<core::Settings> settings;
  cron::Cron cron;
  subscriptions::Broker broker;
  // Covers logger, logHandler and logFlusher together. Replace them under a single hold, so that a
  // reader can't pair the logger of one bootstrap with the handler of another. It is mutable so
  // that const code can lock it as well.
  mutable std::mutex loggerMu;
  std::optional<logger::Logger> logger;  // guarded by loggerMu; absent until bootstrap
  // The batching handler and its flush thread of the current bootstrap
  // (guarded by loggerMu).
  std::shared_ptr<logger::BatchHandler> logHandler;
  // Declared after logHandler, so on destruction this reference is dropped before the handler's.
  std::shared_ptr<logger::BatchFlusher> logFlusher;
  // The cached collections list, replaced as a whole on every reload;
  // absent until the first load.
  mutable std::shared_mutex collectionsMu;
  // A reader can copy the pointer under a shared lock and walk the list after releasing it, since
  // the vector is const and a reload swaps the pointer instead of editing the list. Null means not
  // loaded yet, while an empty vector is a loaded list without collections.
  std::shared_ptr<const std::vector<CollectionConstPtr>> collections;  // guarded by collectionsMu
};

// A handler written for one event type fits the other hooks of that type too. RecordEvent, for
// instance, serves both onRecordCreate and onRecordDelete, so the type alone doesn't tell which of
// them fired.
struct BaseApp::Hooks {
  hook::Hook<BootstrapEvent> onBootstrap;
  hook::Hook<ServeEvent> onServe;
  hook::Hook<TerminateEvent> onTerminate;
  hook::Hook<SettingsReloadEvent> onSettingsReload;
  hook::Hook<ModelEvent> onModelValidate;
  hook::Hook<ModelEvent> onModelCreate;
  hook::Hook<ModelEvent> onModelCreateExecute;
  hook::Hook<ModelEvent> onModelAfterCreateSuccess;
  // Error hooks carry ModelErrorEvent where the success hooks carry ModelEvent; the record and
  // collection groups below keep the same split.
  hook::Hook<ModelErrorEvent> onModelAfterCreateError;
  hook::Hook<ModelEvent> onModelUpdate;
  hook::Hook<ModelEvent> onModelUpdateWrite;
  hook::Hook<ModelEvent> onModelAfterUpdateSuccess;
  hook::Hook<ModelErrorEvent> onModelAfterUpdateError;
  hook::Hook<ModelEvent> onModelDelete;
  hook::Hook<ModelEvent> onModelDeleteExecute;
  hook::Hook<ModelEvent> onModelAfterDeleteSuccess;
  hook::Hook<ModelErrorEvent> onModelAfterDeleteError;
  hook::Hook<RecordEvent> onRecordValidate;
  hook::Hook<RecordEvent> onRecordCreate;
  hook::Hook<RecordEvent> onRecordCreateExecute;
  hook::Hook<RecordEvent> onRecordAfterCreateSuccess;
  hook::Hook<RecordErrorEvent> onRecordAfterCreateError;
  hook::Hook<RecordEvent> onRecordUpdate;
  hook::Hook<RecordEvent> onRecordUpdateExecute;
  hook::Hook<RecordEvent> onRecordAfterUpdateSuccess;
  hook::Hook<RecordErrorEvent> onRecordAfterUpdateError;
  hook::Hook<RecordEvent> onRecordDelete;
  hook::Hook<RecordEvent> onRecordDeleteExecute;
  hook::Hook<RecordEvent> onRecordAfterDeleteSuccess;
  hook::Hook<RecordErrorEvent> onRecordAfterDeleteError;
  hook::Hook<CollectionEvent> onCollectionValidate;
  hook::Hook<CollectionEvent> onCollectionCreate;
  hook::Hook<CollectionEvent> onCollectionCreateExecute;
  hook::Hook<CollectionEvent> onCollectionAfterCreateSuccess;
  hook::Hook<CollectionErrorEvent> onCollectionAfterCreateError;
  hook::Hook<CollectionEvent> onCollectionUpdate;
  hook::Hook<CollectionEvent> onCollectionUpdateExecute;
  hook::Hook<CollectionEvent> onCollectionAfterUpdateSuccess;
  hook::Hook<CollectionErrorEvent> onCollectionAfterUpdateError;
  hook::Hook<CollectionEvent> onCollectionDelete;
  hook::Hook<CollectionEvent> onCollectionDeleteExecute;
  hook::Hook<CollectionEvent> onCollectionAfterDeleteSuccess;
  hook::Hook<CollectionErrorEvent> onCollectionAfterDeleteError;
  hook::Hook<BackupEvent> onBackupCreate;
  hook::Hook<BackupEvent> onBackupRestore;
  hook::Hook<RecordEnrichEvent> onRecordEnrich;
  hook::Hook<MailerEvent> onMailerSend;
  hook::Hook<MailerRecordEvent> onMailerRecordPasswordResetSend;
  hook::Hook<MailerRecordEvent> onMailerRecordVerificationSend;
  hook::Hook<MailerRecordEvent> onMailerRecordEmailChangeSend;
  hook::Hook<MailerRecordEvent> onMailerRecordOTPSend;
  hook::Hook<MailerRecordEvent> onMailerRecordAuthAlertSend;
  hook::Hook<RealtimeConnectRequestEvent> onRealtimeConnectRequest;
  hook::Hook<RealtimeMessageEvent> onRealtimeMessageSend;
  hook::Hook<RealtimeSubscribeRequestEvent> onRealtimeSubscribeRequest;
  hook::Hook<SettingsListRequestEvent> onSettingsListRequest;
  hook::Hook<SettingsUpdateRequestEvent> onSettingsUpdateRequest;
  hook::Hook<FileDownloadRequestEvent> onFileDownloadRequest;
  hook::Hook<FileTokenRequestEvent> onFileTokenRequest;
  hook::Hook<RecordAuthRequestEvent> onRecordAuthRequest;
  hook::Hook<RecordAuthWithPasswordRequestEvent> onRecordAuthWithPasswordRequest;
  hook::Hook<RecordAuthWithOAuth2RequestEvent> onRecordAuthWithOAuth2Request;
  hook::Hook<RecordAuthRefreshRequestEvent> onRecordAuthRefreshRequest;
  hook::Hook<RecordRequestPasswordResetRequestEvent> onRecordRequestPasswordResetRequest;
  hook::Hook<RecordConfirmPasswordResetRequestEvent> onRecordConfirmPasswordResetRequest;
  hook::Hook<RecordRequestVerificationRequestEvent> onRecordRequestVerificationRequest;
  hook::Hook<RecordConfirmVerificationRequestEvent> onRecordConfirmVerificationRequest;
  hook::Hook<RecordRequestEmailChangeRequestEvent> onRecordRequestEmailChangeRequest;
  hook::Hook<RecordConfirmEmailChangeRequestEvent> onRecordConfirmEmailChangeRequest;
  hook::Hook<RecordCreateOTPRequestEvent> onRecordRequestOTPRequest;
  hook::Hook<RecordAuthWithOTPRequestEvent> onRecordAuthWithOTPRequest;
  hook::Hook<RecordsListRequestEvent> onRecordsListRequest;
  // The hooks for a single record share RecordRequestEvent, while the list hook above has its own
  // type. The collection request hooks below are split the same way.
  hook::Hook<RecordRequestEvent> onRecordViewRequest;
  hook::Hook<RecordRequestEvent> onRecordCreateRequest;
  hook::Hook<RecordRequestEvent> onRecordUpdateRequest;
  hook::Hook<RecordRequestEvent> onRecordDeleteRequest;
  hook::Hook<CollectionsListRequestEvent> onCollectionsListRequest;
  hook::Hook<CollectionRequestEvent> onCollectionViewRequest;
  hook::Hook<CollectionRequestEvent> onCollectionCreateRequest;
  hook::Hook<CollectionRequestEvent> onCollectionUpdateRequest;
  hook::Hook<CollectionRequestEvent> onCollectionDeleteRequest;
  hook::Hook<CollectionsImportRequestEvent> onCollectionsImportRequest;
  hook::Hook<BatchRequestEvent> onBatchRequest;
};

}  // namespace qs::core
