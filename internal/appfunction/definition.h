#pragma once

// A function as deployed: its identity, entry module, built bundle,
// triggers, granted capabilities and limits, in the JSON form deploy tools
// send and the state route answers. Lists that a declaration may leave out
// stay apart from empty ones (absent: null, empty: []), because the content
// hash that binds a declaration to what it declares (`specHash`) tells them
// apart.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace boost::json {
class value;
}

namespace tavix::appfunction {

using StringList = std::optional<std::vector<std::string>>;

// Members default-initialised, so designated initialisers may name only
// the members of their trigger's type.
struct Trigger {
  std::string Type{};  // "http", "record" or "schedule"
  std::vector<std::string> Methods{};
  std::string Auth{};
  std::string Collection{};
  std::vector<std::string> Events{};
  std::string Schedule{};
  int64_t JitterMinutes = 0;

  friend bool operator==(const Trigger&, const Trigger&) = default;
};

struct DatabaseCapability {
  std::string Mode;  // "none", "caller" or "service"
  StringList Collections;

  friend bool operator==(const DatabaseCapability&, const DatabaseCapability&) = default;
};

struct Capabilities {
  DatabaseCapability Database;
  StringList Secrets;
  StringList Fetch;
  bool Email = false;
  StringList Functions;

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct Limits {
  int64_t TimeoutSeconds = 0;
  int64_t MemoryMiB = 0;

  friend bool operator==(const Limits&, const Limits&) = default;
};

struct RuntimeDefinition {
  std::string RecordID;
  std::string ID;
  std::string Name;
  std::string Entry;
  bool Enabled = false;
  std::optional<std::vector<Trigger>> Triggers;
  Capabilities Caps;
  Limits Lim;
  std::string BundleHash;
  std::string SpecHash;
  std::string StateHash;
  int64_t Generation = 0;

  friend bool operator==(const RuntimeDefinition&, const RuntimeDefinition&) = default;
};

// A definition loaded from its stored row; RecordID is the row's id.
using Definition = RuntimeDefinition;

// The triggers of a definition, empty when absent.
[[nodiscard]] const std::vector<Trigger>& triggersOf(const RuntimeDefinition& def);

// The per-app function quota, kept in the counter row.
struct RuntimeQuota {
  int64_t FunctionsPerApp = 0;
  int64_t Concurrency = 0;
  int64_t QueueRows = 0;
  int64_t QueueBytes = 0;
  int64_t HistoryRows = 0;
  int64_t HistoryBytes = 0;

  friend bool operator==(const RuntimeQuota&, const RuntimeQuota&) = default;
};

[[nodiscard]] RuntimeQuota defaultRuntimeQuota();
// Every field within its range.
[[nodiscard]] bool validRuntimeQuota(const RuntimeQuota& q);

// --- JSON --------------------------------------------------------------------

// How a JSON text is read: `strict` refuses keys that name no member
// (matched case-insensitively, as all member names are), at every level.
struct ReadOptions {
  bool strict = false;
};

[[nodiscard]] qs::Status readTriggers(const boost::json::value& v, std::optional<std::vector<Trigger>>& out,
                                      ReadOptions opts);
[[nodiscard]] qs::Status readCapabilities(const boost::json::value& v, Capabilities& out, ReadOptions opts);
[[nodiscard]] qs::Status readLimits(const boost::json::value& v, Limits& out, ReadOptions opts);
[[nodiscard]] qs::Status readDefinition(const boost::json::value& v, RuntimeDefinition& out, ReadOptions opts);
[[nodiscard]] qs::Status readRuntimeQuota(const boost::json::value& v, RuntimeQuota& out, ReadOptions opts);

// The compact JSON texts. `escapeHTML` off writes <, > and & as they are
// (the content hash's input); the answers and stored values escape them.
[[nodiscard]] std::string triggersJSON(const std::optional<std::vector<Trigger>>& triggers, bool escapeHTML = true);
[[nodiscard]] std::string capabilitiesJSON(const Capabilities& caps, bool escapeHTML = true);
[[nodiscard]] std::string limitsJSON(const Limits& limits, bool escapeHTML = true);
// Every key of the declaration (recordId, stateHash and generation left
// out when empty or 0).
[[nodiscard]] std::string definitionJSON(const RuntimeDefinition& def);
[[nodiscard]] std::string runtimeQuotaJSON(const RuntimeQuota& q);

// The text that the content hash (`specHash`) is taken of: id, name, entry, enabled,
// triggers, capabilities and limits.
[[nodiscard]] std::string specHashInput(const RuntimeDefinition& def);

}  // namespace tavix::appfunction
