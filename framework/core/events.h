#pragma once

// The events of the application lifecycle and of model persistence. Each
// embeds the hook event, which carries the chain's Next.

#include <memory>
#include <string>
#include <vector>

#include "framework/core/context.h"
#include "framework/core/collection.h"
#include "framework/core/model.h"
#include "framework/core/record.h"
#include "framework/tools/hook/event.h"

namespace qs::mailer {
class Mailer;
struct Message;
}  // namespace qs::mailer

namespace qs::core {

class App;
struct RequestInfo;
using AppPtr = std::shared_ptr<App>;

struct BootstrapEvent : hook::Event {
  AppPtr App;
};

struct TerminateEvent : hook::Event {
  AppPtr App;
  bool IsRestart = false;
};

// The serve event, with the HTTP server's parts: serve_event.h.
struct ServeEvent;

struct SettingsReloadEvent : hook::Event {
  AppPtr App;
};

// The operation a model event belongs to.
inline constexpr const char* kModelEventTypeCreate = "create";
inline constexpr const char* kModelEventTypeUpdate = "update";
inline constexpr const char* kModelEventTypeDelete = "delete";
inline constexpr const char* kModelEventTypeValidate = "validate";

struct ModelEvent : hook::Event {
  AppPtr App;
  ModelPtr Model;
  Context Ctx;
  std::string Type;

  // The model's own hook tags, else its table name; none without a model.
  [[nodiscard]] std::vector<std::string> Tags() const;
};

struct ModelErrorEvent : ModelEvent {
  Error Err{""};
};

// A model event whose model is a record (or proxies one); tagged with the
// record's collection name and id.
struct RecordEvent : hook::Event {
  AppPtr App;
  RecordPtr Record;
  Context Ctx;
  std::string Type;

  [[nodiscard]] std::vector<std::string> Tags() const;
};

struct RecordErrorEvent : RecordEvent {
  Error Err{""};
};

// A model event whose model is a collection; tagged with the collection's
// id and name.
struct CollectionEvent : hook::Event {
  AppPtr App;
  CollectionPtr Collection;
  Context Ctx;
  std::string Type;

  [[nodiscard]] std::vector<std::string> Tags() const;
};

struct CollectionErrorEvent : CollectionEvent {
  Error Err{""};
};

// The tags of record data: the collection's name, then its id; none
// without a record.
[[nodiscard]] std::vector<std::string> recordEventTags(const Record* record);
// The tags of collection data: its id, then its name, each only when not
// empty; none without a collection.
[[nodiscard]] std::vector<std::string> collectionEventTags(const Collection* collection);

// A backup about to be created or restored. Handlers may rename it or
// change the excluded top-level entries; one that returns without Next
// vetoes the operation.
struct BackupEvent : hook::Event {
  AppPtr App;
  Context Ctx;
  std::string Name;
  std::vector<std::string> Exclude;
};

// A message passing a mail client of the app. A handler may replace the
// message or the mailer; a replaced mailer sends instead of the client.
struct MailerEvent : hook::Event {
  AppPtr App;
  std::shared_ptr<mailer::Mailer> Mailer;
  std::shared_ptr<mailer::Message> Message;
};

// A record mail (verification, password reset, e-mail change, one-time
// password, login alert) ready to go; tagged like its record.
struct MailerRecordEvent : MailerEvent {
  RecordPtr Record;
  Any::Map Meta;

  [[nodiscard]] std::vector<std::string> Tags() const { return recordEventTags(Record.get()); }
};

// A record about to be returned to a client, shared by every record of one
// response; tagged like the record it currently holds.
struct RecordEnrichEvent : hook::Event {
  AppPtr App;
  RecordPtr Record;
  std::shared_ptr<core::RequestInfo> RequestInfo;

  [[nodiscard]] std::vector<std::string> Tags() const { return recordEventTags(Record.get()); }
};

}  // namespace qs::core
