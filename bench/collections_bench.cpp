// The record save chain of a 10-field collection against a raw prepared
// insert of the same row, and a collection save that adds a field to a
// large table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "framework/core/base_app.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_number.h"
#include "framework/core/field_text.h"
#include "framework/migrations/migrations.h"

namespace {

using namespace qs;
using bench::newField;

// id plus nine fields: five texts, three numbers, one bool.
core::CollectionPtr tenFields(core::App& app) {
  // The raw insert below spells out this table and its columns (t0 to t4, n0 to n2, b), so a field
  // renamed or added here must be changed there too.
  auto c = core::NewBaseCollection("bench");
  for (int i = 0; i < 5; ++i) c->Fields.Add(newField<core::TextField>("t" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) c->Fields.Add(newField<core::NumberField>("n" + std::to_string(i)));
  c->Fields.Add(newField<core::BoolField>("b"));
  if (!app.Save(c)) std::abort();
  return c;
}

void BM_RecordSaveChain(benchmark::State& state) {
  bench::TempDir tmp;
  const std::string& dir = tmp.path();
  auto app = bench::newSystemApp(dir);
  tenFields(*app);
  // Looked up once, before the loop, so that the timed part builds and saves records without this
  // lookup.
  auto collection = *app->FindCachedCollectionByNameOrId("bench");
  for (auto _ : state) {
    auto r = core::NewRecord(collection);
    for (int i = 0; i < 5; ++i) r->Set("t" + std::to_string(i), Any("some text value"));
    for (int i = 0; i < 3; ++i) r->Set("n" + std::to_string(i), Any(42.5));
    r->Set("b", Any(true));
    if (!app->Save(r)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
  (void)app->ResetBootstrapState();
}
// Wall time rather than CPU time, so that waiting for the disk counts.
BENCHMARK(BM_RecordSaveChain)->UseRealTime();

void BM_RecordRawPreparedInsert(benchmark::State& state) {
  bench::TempDir tmp;
  const std::string& dir = tmp.path();
  {
    // The same table as the chain writes.
    auto app = bench::newSystemApp(dir);
    tenFields(*app);
    (void)app->ResetBootstrapState();
  }
  // The app's scope has ended by now; the raw connection opens the data.db file it left behind.
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/data.db").c_str(), &db);
  for (const auto& pragma : core::defaultConnectionPragmas()) sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Numbered parameters are reused: one bind of ?2 fills all five texts and one of ?3 all three
  // numbers.
  sqlite3_prepare_v2(db,
                     "INSERT INTO bench (id, t0, t1, t2, t3, t4, n0, n1, n2, b) "
                     "VALUES (?1, ?2, ?2, ?2, ?2, ?2, ?3, ?3, ?3, ?4)",
                     -1, &stmt, nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    char id[24];
    // One letter and 14 padded digits: n = 7 gives r00000000000007, the 15 bytes bound below.
    std::snprintf(id, sizeof id, "r%014lld", static_cast<long long>(n++));
    // SQLITE_TRANSIENT makes SQLite copy the id, whose buffer ends with the iteration; the literal
    // below outlives the statement and needs no copy.
    sqlite3_bind_text(stmt, 1, id, 15, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, "some text value", -1, SQLITE_STATIC);
    sqlite3_bind_double(stmt, 3, 42.5);
    sqlite3_bind_int(stmt, 4, 1);
    if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError("insert failed");
    // A stepped statement must be reset before it takes new bindings and runs again.
    sqlite3_reset(stmt);
  }
  state.SetItemsProcessed(state.iterations());
  // Finalize comes first: sqlite3_close refuses a connection that still has statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}
BENCHMARK(BM_RecordRawPreparedInsert)->UseRealTime();

// Each iteration adds one field to a collection whose table holds 100,000
// rows (the setup of the next iteration is not timed).
void BM_CollectionAddFieldOn100kRows(benchmark::State& state) {
  bench::TempDir tmp;
  const std::string& dir = tmp.path();
  auto app = bench::newSystemApp(dir);
  tenFields(*app);
  auto db = *app->DB();
  // Only id and t0 are given, so the other columns must accept being left out.
  if (!db->NewQuery("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                    "INSERT INTO bench (id, t0) SELECT printf('r%014d', i), 'x' FROM n")
           .Execute())
    std::abort();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fetched anew each time, then given a field name not used before: extra0, extra1 and so on.
    auto c = *app->FindCollectionByNameOrId("bench");
    c->Fields.Add(newField<core::TextField>("extra" + std::to_string(i++)));
    state.ResumeTiming();
    if (!app->Save(c)) state.SkipWithError("collection save failed");
  }
  (void)app->ResetBootstrapState();
}
// The count is fixed because each iteration leaves the table a column wider; a count chosen by the
// library would change what is measured.
BENCHMARK(BM_CollectionAddFieldOn100kRows)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
