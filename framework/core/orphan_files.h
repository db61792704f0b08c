#pragma once

// The sweep of stored files that no row names. An upload is stored before
// the commit of its row, and a replaced or removed file is deleted after
// that commit; a commit lost to a crash, a kill between the upload and the
// commit, or a write that went into a database a restore then discarded
// leaves files that no record names. The sweep compares the storage with
// the rows, so it finds every such file whatever left it, also those of
// earlier builds, at the cost of one listing of the storage and one read
// transaction per batch of record directories.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

// How old an unnamed file must be before the sweep removes it: older than
// any upload whose row is still being written (the uploads of a write are
// stored just before its commit; no request or query lasts nearly as
// long), so the sweep never races a write in progress.
inline constexpr std::chrono::seconds kOrphanedFileAge = std::chrono::hours(1);

// Record directories read together, in one read transaction of the data
// database.
inline constexpr size_t kOrphanedFilesBatch = 500;

struct OrphanedFilesSweepOptions {
  std::chrono::seconds minAge = kOrphanedFileAge;
  size_t recordsPerBatch = kOrphanedFilesBatch;
  // Called after each batch of record directories (tests).
  std::function<void()> afterBatch;
};

struct OrphanedFilesSweep {
  size_t removed = 0;
  // The sweep ended early, deleting nothing more: the data database could
  // not make its commits durable, a restore began, or the storage could
  // not be listed.
  bool stopped = false;
  std::vector<Error> failures;
};

// Walks the whole storage once, in key order, and takes the record
// directories (<collection id>/<record id>/) in batches. For each batch it
// reads, in one read transaction, the collections and the rows of those
// records, then waits until every commit that read may have seen is
// durable, and only then removes the files (and their thumbnails) older
// than `minAge` that no file field of the row names, all of them when the
// durable state has no row for the directory, no collection of that id,
// or a collection without file fields. A file that a row names is never
// touched: a record is left alone when its row lacks a file field's
// column or its collection's file fields changed since the sweep began;
// the directories of view collections and keys of another shape are left
// alone too. No sweep deletes across a restore (see OrphanedFilesSweepHold).
[[nodiscard]] OrphanedFilesSweep sweepOrphanedFiles(App& app, const OrphanedFilesSweepOptions& opts = {});

struct OrphanedFilesSweepGate;

// Held by a restore while it replaces the data directory: made, it waits
// for a batch of a sweep of the app's data directory that is deleting; a
// sweep that began before it stops at its next batch, deleting nothing
// more (what it read belongs to the replaced content), and a later one
// waits while it lives.
class OrphanedFilesSweepHold {
 public:
  explicit OrphanedFilesSweepHold(App& app);
  ~OrphanedFilesSweepHold();
  OrphanedFilesSweepHold(const OrphanedFilesSweepHold&) = delete;
  OrphanedFilesSweepHold& operator=(const OrphanedFilesSweepHold&) = delete;

 private:
  std::shared_ptr<OrphanedFilesSweepGate> gate_;
};

// Removes the temporary files of interrupted writes in the local storages
// (see RemoveStaleLocalTempFiles), logging what it did.
void removeStaleTempFiles(App& app);

// Adds the app's cron job that runs both sweeps soon after the cron starts
// and then every hour.
void registerOrphanedFilesSweep(App& app);

}  // namespace qs::core
