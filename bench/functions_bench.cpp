// The in-process costs of function deployment and queue admission: the
// content hash (specHash) of one declaration, the reconcile of a deployment of 50
// functions, and a record save with and without an invocation enqueued in
// its transaction.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "framework/core/base_app.h"
#include "framework/core/field_text.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/registrar.h"
#include "internal/appfunction/validation.h"

namespace functions_bench {

namespace af = tavix::appfunction;

af::RuntimeDefinition declaration(int i, char bundle) {
  af::RuntimeDefinition d;
  d.ID = "fn-" + std::to_string(i);
  d.Name = "Function " + std::to_string(i);
  d.Entry = "functions/fn" + std::to_string(i) + ".ts";
  d.Enabled = true;
  d.Triggers = std::vector<af::Trigger>{
      af::Trigger{.Type = "http", .Methods = {"GET", "POST"}, .Auth = "optional"},
      af::Trigger{.Type = "record", .Collection = "items", .Events = {"create", "update"}},
  };
  d.Caps.Database.Mode = "service";
  d.Caps.Database.Collections = std::vector<std::string>{"items"};
  d.Caps.Secrets = std::vector<std::string>{"API_KEY"};
  d.Caps.Fetch = std::vector<std::string>{"api.example.com"};
  d.BundleHash = std::string(64, bundle);
  d.SpecHash = af::functionSpecHash(d);
  return d;
}

struct Fixture {
  qs::bench::TempDir tmp;
  std::shared_ptr<qs::core::BaseApp> app = qs::bench::newSystemApp(tmp.path());
  af::Registrar registrar{*app};
  qs::core::CollectionConstPtr items;

  Fixture() {
    if (!af::ensureCollections(*app)) std::abort();
    auto c = qs::core::NewBaseCollection("items");
    c->Fields.Add(qs::bench::newField<qs::core::TextField>("title"));
    if (!app->Save(c)) std::abort();
    items = *app->FindCachedCollectionByNameOrId("items");
  }
  ~Fixture() { (void)app->ResetBootstrapState(); }
};

void BM_FunctionSpecHash(benchmark::State& state) {
  const auto d = declaration(1, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(af::functionSpecHash(d));
}
BENCHMARK(BM_FunctionSpecHash);

// Every iteration changes every bundle hash, so all 50 rows are written.
void BM_Reconcile50(benchmark::State& state) {
  Fixture f;
  std::vector<af::RuntimeDefinition> sets[2];
  for (int i = 0; i < 50; ++i) {
    sets[0].push_back(declaration(i, 'a'));
    sets[1].push_back(declaration(i, 'b'));
  }
  const std::string hashes[2] = {af::runtimeStateHash(sets[0]), af::runtimeStateHash(sets[1])};
  int n = 0;
  for (auto _ : state) {
    const int k = n++ % 2;
    if (!af::reconcileDefinitions(f.registrar, sets[k], hashes[k], std::nullopt)) std::abort();
  }
}
BENCHMARK(BM_Reconcile50)->Unit(benchmark::kMillisecond);

// A record save in its own transaction; with the argument 1 the save also
// enqueues one invocation, as a record trigger does; with 2 it saves two
// more plain records instead, the model-save cost an enqueue pays for its
// row and its counter.
void BM_RecordSave(benchmark::State& state) {
  Fixture f;
  const auto def = [&] {
    auto d = declaration(1, 'a');
    if (!af::reconcileDefinitions(f.registrar, {d}, af::runtimeStateHash({d}), std::nullopt)) std::abort();
    f.registrar.reconcile();
    return *f.registrar.definition(d.ID);
  }();
  af::RuntimeQuota quota = af::defaultRuntimeQuota();
  quota.QueueRows = 100000;
  quota.QueueBytes = 1073741824;
  if (!af::updateRuntimeQuota(*f.app, quota)) std::abort();
  const int64_t mode = state.range(0);
  for (auto _ : state) {
    auto st = f.app->RunInTransaction([&](qs::core::App& tx) -> qs::Status {
      auto r = qs::core::NewRecord(f.items);
      r->Set("title", qs::Any("hello"));
      QS_TRY(tx.Save(r));
      if (mode == 0) return qs::ok();
      if (mode == 2) {
        for (int i = 0; i < 2; ++i) {
          auto more = qs::core::NewRecord(f.items);
          more->Set("title", qs::Any("more"));
          QS_TRY(tx.Save(more));
        }
        return qs::ok();
      }
      af::EnqueueRequest req{.Trigger = "record", .Event = qs::Any(qs::Any::Map{{"record", qs::Any(r->Id)}})};
      QS_ASSIGN_OR_RETURN(auto id, af::enqueueInvocation(tx, req, def));
      benchmark::DoNotOptimize(id);
      return qs::ok();
    });
    if (!st) std::abort();
  }
}
BENCHMARK(BM_RecordSave)->Arg(0)->Arg(1)->Arg(2)->Iterations(3000);

}  // namespace functions_bench
