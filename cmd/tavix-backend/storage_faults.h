#pragma once

// Test support for the end-to-end tests: a failing or slow disk under the
// data database's write-ahead log, set up from the process's environment
// by whoever starts it (never by a client):
// - QS_TEST_SLOW_LOG_SYNC_MS=<ms>: every sync of data.db's log first
//   waits that long;
// - QS_TEST_FAIL_LOG_SYNC_WHEN=<file>: once that file exists, the next
//   sync of data.db's log fails as a failed writeback does (and the file
//   is removed).
// With neither set nothing is installed and nothing is watched. What is
// installed stays for the process's life: connections may close as late
// as the process's exit.

namespace tavix::backend {

void installStorageFaultsFromEnv();

}  // namespace tavix::backend
