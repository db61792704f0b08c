#pragma once

// What one run of a cron job does: the job-level checks, the selection of
// records, the four actions, and the last-run write into the job's row.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/appcron/job.h"

namespace tavix::appcron {

// A run refused because the maintenance fence holds.
inline constexpr qs::Sentinel ErrFenced{"migration write fence is active"};

// Runs a scheduled job once; the number of records every action succeeded
// on. Job-level check failures end it before any record is touched; a
// failing record is logged and skipped, and only a run whose every matched
// record failed fails.
[[nodiscard]] qs::Result<int64_t> execute(qs::core::App& app, const cronJob& job);

// Runs every action but retention on the record in order (the first failure
// stops it), then deletes the record when asked. Each is its own write.
[[nodiscard]] qs::Status applyToRecord(qs::core::App& app, const std::vector<actionItem>& actions, bool deleteRecord,
                                       const qs::core::RecordPtr& record);

// Stores the time and count of a run on the job's row (nothing when the row
// is gone); a failure is only logged.
void writeLastRun(qs::core::App& app, const std::string& recordId, int64_t affected);

// The text with each {{field}} placeholder replaced by the record's text
// value of that field, HTML-escaped when asked.
[[nodiscard]] std::string interpolate(std::string_view text, const qs::core::Record& record, bool escapeHTML);

}  // namespace tavix::appcron
