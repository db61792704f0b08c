// Store reads and writes, single-threaded and contended.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "framework/tools/store/store.h"

namespace {

qs::store::Store<int64_t>& sharedStore() {
  static qs::store::Store<int64_t> s;
  // The initializer of a function-local static runs once, and other threads entering meanwhile
  // wait for it, so each caller gets a store that already holds all 1024 keys.
  static bool filled = [] {
    for (int i = 0; i < 1024; ++i) s.Set("key" + std::to_string(i), i);
    return true;
  }();
  (void)filled;
  return s;
}

const std::vector<std::string>& keys() {
  static std::vector<std::string> k = [] {
    std::vector<std::string> v;
    for (int i = 0; i < 1024; ++i) v.push_back("key" + std::to_string(i));
    return v;
  }();
  return k;
}

void BM_StoreGet(benchmark::State& state) {
  auto& s = sharedStore();
  const auto& k = keys();
  // Thread n starts 97 * n keys in, so thread 7 starts at key 679 and the threads don't walk the
  // keys in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    // Masking with 1023 wraps the index only because the key count is 1024, a power of two; change
    // both together.
    benchmark::DoNotOptimize(s.Get(k[i++ & 1023]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGet)->Threads(1)->Threads(8)->UseRealTime();

void BM_StoreSet(benchmark::State& state) {
  auto& s = sharedStore();
  const auto& k = keys();
  size_t i = static_cast<size_t>(state.thread_index()) * 97;
  for (auto _ : state) {
    s.Set(k[i & 1023], static_cast<int64_t>(i));
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreSet)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
