#pragma once

// The sweep of stored files that no row names. An upload is stored before
// the commit of its row, and a replaced or removed file is deleted after
// that commit; a commit lost to a crash, a kill between the upload and the
// commit, or a write that went into a database a restore then discarded
// leaves files that no record names. The sweep compares the storage with
// the rows, so it finds every such file whatever left it, also those of
// earlier builds, at the cost of a listing of the storage and one row read
// per record directory.

#include <chrono>
#include <cstddef>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

// How old an unnamed file must be before the sweep removes it: older than
// any upload whose row is still being written (the uploads of a write are
// stored just before its commit; no request or query lasts nearly as
// long), so the sweep never races a write in progress.
inline constexpr std::chrono::seconds kOrphanedFileAge = std::chrono::hours(1);

struct OrphanedFilesSweep {
  size_t removed = 0;
  std::vector<Error> failures;
};

// Removes, from the record directories of every collection with a file
// field, the files (and their thumbnails) older than `minAge` that the
// directory's row does not name, all of them when there is no row. A file
// that a row names is never touched; keys of another shape are left alone.
[[nodiscard]] OrphanedFilesSweep sweepOrphanedFiles(App& app, std::chrono::seconds minAge = kOrphanedFileAge);

// Removes the temporary files of interrupted writes in the local storages
// (see RemoveStaleLocalTempFiles), logging what it did.
void removeStaleTempFiles(App& app);

// Adds the app's cron job that runs both sweeps soon after the cron starts
// and then every hour.
void registerOrphanedFilesSweep(App& app);

}  // namespace qs::core
