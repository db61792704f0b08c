// The in-process cost of what the record workload of scripts/bench-http
// measures over HTTP, on the same collection shape: the save chain of a new
// record, FindRecordById among 100,000 rows, and the lists' SQL run through
// the SQLite C API on a connection of its own (page query alone, and beside
// its count query). The difference to the HTTP figures is the cost of the
// server, routing, rules and JSON.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "framework/core/base_app.h"
#include "framework/core/field_number.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/migrations/migrations.h"

namespace records_bench {

using qs::bench::newField;

// The HTTP workload's collections: "authors" and "items" (title, n with an
// index, body, author relation).
struct Fixture {
  qs::bench::TempDir tmp;
  std::string dir;
  std::shared_ptr<qs::core::BaseApp> app;
  qs::core::CollectionConstPtr items;
  std::string authorId;

  explicit Fixture(int64_t rows) : dir(tmp.path()), app(qs::bench::newSystemApp(dir)) {
    auto authors = qs::core::NewBaseCollection("authors");
    authors->Fields.Add(newField<qs::core::TextField>("name"));
    if (!app->Save(authors)) std::abort();
    auto c = qs::core::NewBaseCollection("items");
    c->Fields.Add(newField<qs::core::TextField>("title"));
    c->Fields.Add(newField<qs::core::NumberField>("n"));
    c->Fields.Add(newField<qs::core::TextField>("body"));
    auto rel = newField<qs::core::RelationField>("author");
    rel->CollectionId = authors->Id;
    rel->MaxSelect = 1;
    c->Fields.Add(rel);
    c->Indexes.push_back("CREATE INDEX idx_items_n ON items (n)");
    if (!app->Save(c)) std::abort();

    auto author = qs::core::NewRecord(*app->FindCachedCollectionByNameOrId("authors"));
    author->Set("name", qs::Any("Ada"));
    if (!app->Save(author)) std::abort();
    authorId = author->Id;

    auto db = *app->DB();
    if (rows > 0 &&
        !db->NewQuery(
               "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < {:rows}) "
               "INSERT INTO items (id, title, n, body, author) "
               "SELECT printf('b%014d', i), 'item ' || i || ' alpha', i, 'some body text', {:author} FROM s")
             .Bind({{"rows", rows}, {"author", authorId}})
             .Execute()) {
      std::abort();
    }
    items = *app->FindCachedCollectionByNameOrId("items");
  }
  ~Fixture() {
    (void)app->ResetBootstrapState();
  }
};

void BM_RecordsSaveNew(benchmark::State& state) {
  Fixture fx(0);
  int64_t n = 0;
  for (auto _ : state) {
    auto r = qs::core::NewRecord(fx.items);
    r->Set("title", qs::Any("new item"));
    r->Set("n", qs::Any(static_cast<double>(++n)));
    r->Set("body", qs::Any("some body text"));
    r->Set("author", qs::Any(fx.authorId));
    if (!fx.app->Save(r)) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordsSaveNew)->UseRealTime();

// By collection name, as a request names it (the cached collection lookup
// is part of the figure).
void BM_RecordsFindRecordById(benchmark::State& state) {
  Fixture fx(100000);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(1, 100000);
  char id[24];
  for (auto _ : state) {
    std::snprintf(id, sizeof id, "b%014d", pick(rng));
    auto r = fx.app->FindRecordById("items", id);
    if (!r) state.SkipWithError("not found");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordsFindRecordById)->UseRealTime();

// The SQL of the HTTP workload's lists, as the record API runs it for a
// collection whose list rule is empty: the page of 30 and the total count.
struct ListSql {
  const char* page;
  const char* count;
};
constexpr ListSql kSortedList{
    "SELECT items.* FROM items WHERE items.n >= 50000 ORDER BY items.n DESC LIMIT 30",
    "SELECT COUNT(*) FROM items WHERE items.n >= 50000"};
constexpr ListSql kTextList{
    "SELECT items.* FROM items WHERE items.title LIKE '%77%' ESCAPE '\\' LIMIT 30",
    "SELECT COUNT(*) FROM items WHERE items.title LIKE '%77%' ESCAPE '\\'"};

// Steps a prepared statement to its end, reading every column as the
// record API does, and resets it.
bool stepAll(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, i));
    }
  }
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

// One connection with the server's pragmas and the list's statements
// prepared once (a pooled connection keeps its statements too).
struct RawList {
  sqlite3* db = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* count = nullptr;
  RawList(const std::string& dir, const ListSql& sql) {
    if (sqlite3_open((dir + "/data.db").c_str(), &db) != SQLITE_OK) std::abort();
    for (const auto& pragma : qs::core::defaultConnectionPragmas()) {
      sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    }
    if (sqlite3_prepare_v2(db, sql.page, -1, &page, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.count, -1, &count, nullptr) != SQLITE_OK) {
      std::abort();
    }
  }
  ~RawList() {
    sqlite3_finalize(page);
    sqlite3_finalize(count);
    sqlite3_close(db);
  }
};

void runRawList(benchmark::State& state, const ListSql& sql, bool withCount) {
  Fixture fx(100000);
  RawList raw(fx.dir, sql);
  for (auto _ : state) {
    if (!stepAll(raw.page) || (withCount && !stepAll(raw.count))) state.SkipWithError("query failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RecordsListSortedSql(benchmark::State& state) { runRawList(state, kSortedList, false); }
BENCHMARK(BM_RecordsListSortedSql)->UseRealTime();
void BM_RecordsListSortedWithCountSql(benchmark::State& state) { runRawList(state, kSortedList, true); }
BENCHMARK(BM_RecordsListSortedWithCountSql)->UseRealTime();
void BM_RecordsListTextSql(benchmark::State& state) { runRawList(state, kTextList, false); }
BENCHMARK(BM_RecordsListTextSql)->UseRealTime();
void BM_RecordsListTextWithCountSql(benchmark::State& state) { runRawList(state, kTextList, true); }
BENCHMARK(BM_RecordsListTextWithCountSql)->UseRealTime();

}  // namespace records_bench
