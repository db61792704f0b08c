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

namespace qs::core {

class App;
using AppPtr = std::shared_ptr<App>;

struct BootstrapEvent : hook::Event {
  AppPtr App;
};

struct TerminateEvent : hook::Event {
  AppPtr App;
  bool IsRestart = false;
};

// Filled by the HTTP server; until it exists only the app travels.
struct ServeEvent : hook::Event {
  AppPtr App;
};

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

}  // namespace qs::core
