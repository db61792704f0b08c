// The log store: request-log entries through the app's logger into _logs,
// a batch at a time, against the same rows through one raw prepared insert.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "framework/tools/logger/batch_handler.h"

namespace {

using namespace qs;

// Measures how fast the app's logger stores a batch of request entries, timing the write and not
// the queueing. Each pass queues its entries with the timer paused, then resumes it around one
// WriteAll call. The attributes built here carry a running number in the URL, so that rows differ
// across passes.
std::vector<logger::Attr> requestAttrs(int64_t i) {
  return {{"type", "request"},       {"execTime", 0.123},
          {"url", "/api/collections/posts/records/abc" + std::to_string(i)},
          {"method", "GET"},         {"status", int64_t{200}},
          {"referer", ""},           {"userAgent", "wrk/4.2"},
          {"auth", ""},              {"userIP", "127.0.0.1"},
          {"remoteIP", "127.0.0.1"}};
}

void BM_LogsStoreBatch(benchmark::State& state) {
  core::testing::TempDir dir;
  auto app = bench::newSystemApp(dir.path());
  // The cast yields null when the logger has another kind of handler; the benchmark then skips,
  // since only this type offers WriteAll.
  auto handler = std::dynamic_pointer_cast<logger::BatchHandler>(app->Logger().handler());
  if (!handler) {
    state.SkipWithError("no batch handler");
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Lives in its own block so that it is gone before timing resumes and WriteAll runs.
      logger::DeferBatchWrites deferred;
      for (int i = 0; i < batch; ++i) app->Logger().Info("GET /api/collections/posts/records", requestAttrs(n++));
    }
    state.ResumeTiming();
    if (!handler->WriteAll()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations() * batch);
  (void)app->ResetBootstrapState();
}
BENCHMARK(BM_LogsStoreBatch)->Arg(200)->UseRealTime();

}  // namespace
