// Trigger cost of a hook chain by handler count.
#include <benchmark/benchmark.h>

#include "framework/tools/hook/hook.h"

namespace {

struct BenchEvent : qs::hook::Event {
  int64_t counter = 0;
};

// Each handler has to return e.Next() for the following one to run, so the time covers the whole
// chain. The event is reused, and its counter keeps growing across iterations.
void BM_HookTrigger(benchmark::State& state) {
  qs::hook::Hook<BenchEvent> h;
  for (int64_t i = 0; i < state.range(0); ++i) {
    h.BindFunc([](BenchEvent& e) {
      ++e.counter;
      return e.Next();
    });
  }
  BenchEvent e;
  for (auto _ : state) {
    auto st = h.Trigger(e);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HookTrigger)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
