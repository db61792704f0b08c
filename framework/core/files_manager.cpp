// Removal of a deleted record's or collection's stored files, in the
// background and bounded in how many run at once.

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/routine/routine.h"

namespace qs::core {

namespace {

// A counting semaphore sized at run time.
class DeleteSemaphore {
 public:
  explicit DeleteSemaphore(int64_t units) : free_(units) {}
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t free_;  // guarded by mu_
};

bool hasFileField(const Collection& c) {
  for (const auto& f : c.Fields) {
    if (f->Type() == "file") return true;
  }
  return false;
}

// The storage prefix of a deleted model that may hold files, or "".
std::string filesPrefixOf(const ModelPtr& m) {
  RecordPtr record = std::dynamic_pointer_cast<Record>(m);
  if (!record) {
    if (auto* proxy = dynamic_cast<RecordProxy*>(m.get())) record = proxy->ProxyRecord();
  }
  if (record) return hasFileField(*record->Collection()) ? record->BaseFilesPath() : "";
  if (auto c = std::dynamic_pointer_cast<Collection>(m)) return hasFileField(*c) ? c->BaseFilesPath() : "";
  return "";
}

}  // namespace

int64_t filesDeleteMaxWorkers() {
  const char* env = std::getenv("QS_FILES_DELETE_MAX_WORKERS");
  const int64_t n = env ? cast::ToInt(Any(env)) : 0;
  return n > 0 ? n : 2000;
}

void registerFilesManagerHooks(App& app) {
  auto semaphore = std::make_shared<DeleteSemaphore>(filesDeleteMaxWorkers());
  app.OnModelAfterDeleteSuccess().Bind(hook::Handler<ModelEvent>{
      [semaphore](ModelEvent& e) -> Status {
        std::string prefix = filesPrefixOf(e.Model);
        if (!prefix.empty()) {
          while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
          prefix += '/';
          semaphore->acquire();
          routine::FireAndForget([semaphore, app = e.App, prefix] {
            std::optional<Error> outcome;
            if (auto fs = app->NewFilesystem(); !fs) {
              outcome = fs.error();
            } else {
              if (!(*fs)->DeletePrefix(prefix).empty()) outcome = Error("failed to delete the files at " + prefix);
              (void)(*fs)->Close();
            }
            semaphore->release();
            if (outcome) {
              app->Logger().Error(
                  "Failed to delete storage prefix (non critical error; usually could happen because of S3 api limits)",
                  {{"prefix", prefix}, {"error", *outcome}});
            }
          });
        }
        return e.Next();
      },
      "__qsFilesManagerDelete__", -99});
}

}  // namespace qs::core
