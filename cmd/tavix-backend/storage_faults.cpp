/*
 * Lets a test process slow or fail syncs of the database's write-ahead log, as two environment
 * variables ask. Installation must come before any database is opened, so that the layer lies
 * under all of them.
 */
#include "cmd/tavix-backend/storage_faults.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "framework/tools/routine/plain_log.h"
#include "framework/tools/sqldb/power_cut_vfs.h"

namespace tavix::backend {

namespace {
constexpr const char* kLog = "data.db-wal";
}  // namespace

class StorageFaults {
 public:
  StorageFaults(int slowMs, std::string failWhen) {
    if (slowMs > 0) vfs_.SlowSyncs(kLog, std::chrono::milliseconds(slowMs));
    if (!failWhen.empty()) {
      // The file works as a trigger that can be used again: each time it appears, one failure is
      // armed and the file is removed, with a check about every 20 ms.
      watcher_ = std::jthread([this, file = std::move(failWhen)](std::stop_token stop) {
        while (!stop.stop_requested()) {
          // Armed before the file goes: whoever waits for it to go then
          // knows that its next write's sync fails.
          std::error_code ec;
          if (std::filesystem::exists(file, ec)) {
            vfs_.FailNextSync(kLog);
            qs::routine::plainLog("storage faults: the next sync of " + std::string(kLog) + " fails");
            std::filesystem::remove(file, ec);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
  }

 private:
  qs::sqldb::PowerCutVfs vfs_;
  // Declared after vfs_, so destruction would stop and join the thread before the layer it uses
  // goes away.
  std::jthread watcher_;
};

void installStorageFaultsFromEnv() {
  const char* slow = std::getenv("QS_TEST_SLOW_LOG_SYNC_MS");
  const char* failWhen = std::getenv("QS_TEST_FAIL_LOG_SYNC_WHEN");
  // Text that is not a number gives 0, which means no slowing.
  const int slowMs = slow ? std::atoi(slow) : 0;
  if (slowMs <= 0 && (!failWhen || !*failWhen)) return;
  // Never deleted, so the layer lasts as long as the process.
  static StorageFaults* const faults = new StorageFaults(slowMs, failWhen ? failWhen : "");
  (void)faults;
}

}  // namespace tavix::backend
