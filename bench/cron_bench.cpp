// Parsing schedule expressions and testing minutes against them: the
// scheduler does the latter for every job at every boundary, the former on
// every Add (settings reloads, app automations).

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "framework/tools/cron/moment.h"
#include "framework/tools/cron/schedule.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

void BM_NewSchedule(benchmark::State& state, const char* expr) {
  for (auto _ : state) {
    auto s = qs::cron::NewSchedule(expr);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK_CAPTURE(BM_NewSchedule, macro, "@daily");
BENCHMARK_CAPTURE(BM_NewSchedule, step, "*/5 * * * *");
BENCHMARK_CAPTURE(BM_NewSchedule, mixed, "0-59/2 1,2,3 1-15 */2 1-5");

void BM_IsDue(benchmark::State& state) {
  const qs::cron::Schedule schedule = *qs::cron::NewSchedule("0-59/2 1,2,3 1-15 */2 1-5");
  // A week of minutes, due and not due alike.
  std::vector<qs::cron::Moment> moments;
  const local_days start{2024y / January / 1};
  for (int i = 0; i < 7 * 24 * 60; ++i) moments.push_back(qs::cron::NewMoment(start + minutes(i)));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.IsDue(moments[i]));
    if (++i == moments.size()) i = 0;
  }
}
BENCHMARK(BM_IsDue);

void BM_NewMoment(benchmark::State& state) {
  auto t = local_days{2024y / May / 1} + 12h + 34min;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qs::cron::NewMoment(t));
    t += 1min;
  }
}
BENCHMARK(BM_NewMoment);

}  // namespace
