#pragma once

// One app cron job as a `qs_crons` row declares it, and the checks every
// loaded row passes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace tavix::appcron {

inline constexpr const char* kCronsCollection = "qs_crons";
inline constexpr int kMaxEnabledJobs = 200;
inline constexpr int kMaxActions = 10;
inline constexpr int64_t kMaxPerRun = 1000;

struct cronSet {
  std::string field{};
  qs::Any value{};
};

struct insertValue {
  std::string field{};
  qs::Any value{};
  std::string from{};
};

// One element of a job's action list.
struct actionItem {
  std::string type{};  // "retention", "transition", "insert" or "notify"
  std::optional<cronSet> set{};
  std::string to{};
  std::string subject{};
  std::string body{};
  std::string collection{};
  std::vector<insertValue> values{};
};

struct cronAction {
  std::string dateField;
  int64_t olderThanDays = 0;
  int64_t maxPerRun = 0;
  std::vector<actionItem> actions;
};

struct cronCompiled {
  std::string backend;
  std::string filter;
  qs::Any::Map params;
  std::string sort;
  std::string cutoffParam;
};

struct cronJob {
  std::string recordId;
  std::string JobID;
  std::string Name;
  std::string Collection;
  std::string Schedule;
  int64_t JitterMinutes = 0;
  std::string SpecHash;
  cronAction Action;
  cronCompiled Compiled;

  [[nodiscard]] bool recordTriggered() const { return Schedule == "on-create" || Schedule == "on-update"; }
};

// The JSON of a row's `action` and `compiled` fields ("null" and the empty
// text read as empty values).
[[nodiscard]] qs::Result<cronAction> decodeAction(std::string_view json);
[[nodiscard]] qs::Result<cronCompiled> decodeCompiled(std::string_view json);

// The job a `qs_crons` record declares, or why it is not one.
[[nodiscard]] qs::Result<cronJob> jobFromRecord(const qs::core::Record& record);

// A collection an automation may read or write: a plain identifier, not an
// auto-named "qsc_<digits>", not a managed "qs_" one (any letter case) and
// not a system "_" one.
[[nodiscard]] bool allowedCollectionName(std::string_view name);

}  // namespace tavix::appcron
