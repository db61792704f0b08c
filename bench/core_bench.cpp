// The cost of the model save chain against a raw prepared insert, and pooled
// reads while the single writer works.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"

namespace {

using namespace qs;

using core::testing::DemoModel;

// mkdtemp fills in the X's in place, so it needs a writable string. The pointer it returns leads
// into that local string and is copied into the result before the local goes. The caller removes
// the directory.
std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Unlike newSystemApp, this registers no system migrations; the one table the benchmarks write is
// created by hand.
std::shared_ptr<core::BaseApp> newApp(const std::string& dir) {
  core::BaseAppConfig config;
  config.DataDir = dir;
  auto app = core::BaseApp::New(config);
  if (!app->Bootstrap()) std::abort();
  auto db = app->DB();
  if (!(*db)->NewQuery("CREATE TABLE IF NOT EXISTS demo (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL)").Execute())
    std::abort();
  return app;
}

void BM_ModelInsertChain(benchmark::State& state) {
  const std::string dir = tempDir();
  auto app = newApp(dir);
  int64_t n = 0;
  for (auto _ : state) {
    auto m = std::make_shared<DemoModel>();
    m->Id = "m" + std::to_string(n++);
    m->title = "a title";
    if (!app->Save(m)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)app->ResetBootstrapState();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ModelInsertChain)->UseRealTime();

void BM_RawPreparedInsert(benchmark::State& state) {
  const std::string dir = tempDir();
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/raw.db").c_str(), &db);
  for (const auto& pragma : core::defaultConnectionPragmas()) sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  // The same columns as newApp creates, so both inserts write the same row; keep the two
  // statements alike.
  sqlite3_exec(db, "CREATE TABLE demo (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL)", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO demo (id, title) VALUES (?1, ?2)", -1, &stmt, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = "m" + std::to_string(n++);
    sqlite3_bind_text(stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "a title", -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    sqlite3_reset(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawPreparedInsert)->UseRealTime();

// Thread 0 writes through the chain; the others read single rows through the
// pool.
void BM_PoolReadsWhileWriting(benchmark::State& state) {
  // Static, because all threads of the benchmark run this function and share one app. Only thread
  // 0 sets it: the library lets no thread into the loop until all have reached it, so the others
  // must not touch the app earlier.
  static std::shared_ptr<core::BaseApp> app;
  static std::string dir;
  if (state.thread_index() == 0) {
    dir = tempDir();
    app = newApp(dir);
    for (int i = 0; i < 1000; ++i) {
      auto m = std::make_shared<DemoModel>();
      m->Id = "seed" + std::to_string(i);
      (void)app->Save(m);
    }
  }
  // Each thread has its own counter: the writer makes w0, w1 and on, while a reader goes from
  // seed0 to seed999 and starts over.
  int64_t n = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      auto m = std::make_shared<DemoModel>();
      m->Id = "w" + std::to_string(n++);
      (void)app->Save(m);
    } else {
      auto db = app->ConcurrentDB();
      auto row = (*db)->NewQuery("SELECT * FROM demo WHERE id = {:id}").Bind("id", "seed" + std::to_string(n++ % 1000)).One();
      benchmark::DoNotOptimize(row);
    }
  }
  // The library adds up the threads' items, so the rate mixes writes and reads.
  state.SetItemsProcessed(state.iterations());
  // The threads also wait for one another at the end of the loop, so no reader is still using the
  // app here.
  if (state.thread_index() == 0) {
    (void)app->ResetBootstrapState();
    // A static pointer would otherwise keep the app until the program exits, after its directory
    // is gone.
    app.reset();
    std::filesystem::remove_all(dir);
  }
}
// One writer and eight readers.
BENCHMARK(BM_PoolReadsWhileWriting)->Threads(9)->UseRealTime();

}  // namespace
