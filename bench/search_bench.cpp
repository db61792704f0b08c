// The filter language and list search: parsing, compiling a filter with and
// without the parsed-filter cache, and one list page over 100,000 rows
// (filter, two sort fields, totals) through the provider versus the same
// statements written by hand.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/tools/qerlo/parser.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/search/provider.h"
#include "framework/tools/search/simple_field_resolver.h"
#include "framework/tools/sqldb/builder.h"

namespace {

// Times the filter language in three steps, parse alone, build with an emptied cache and build
// with a filled one, and then whole list pages against a real SQLite file. The first group needs
// no database. The page benchmarks share one table that is created on first use and removed at
// exit, and they fetch page 3 of 30 rows, with totals, without them, or by hand-written SQL.
constexpr const char* kFilter = "title ~ 'news' && views > 10 || author = 'x'";

void BM_ParseThreeConditions(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = qs::qerlo::Parse(kFilter);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseThreeConditions);

void BM_BuildExprCold(benchmark::State& state) {
  auto resolver = qs::search::NewSimpleFieldResolver("title", "views", "author");
  for (auto _ : state) {
    // Emptied inside the loop, so that each pass has to parse the text again; the reset itself is
    // part of the time.
    qs::search::detail::resetParsedFilterCache();
    auto expr = qs::search::FilterData(kFilter).BuildExpr(resolver);
    qs::sqldb::Params params;
    // Building into new parameters turns the expression into SQL text, so the figure covers more
    // than the syntax tree.
    benchmark::DoNotOptimize((*expr)->build(params));
  }
}
BENCHMARK(BM_BuildExprCold);

void BM_BuildExprWarm(benchmark::State& state) {
  auto resolver = qs::search::NewSimpleFieldResolver("title", "views", "author");
  // Emptied once before the loop: the first pass fills the cache and later ones find the parsed
  // filter there. Resolving the fields and building the SQL still happen in each pass.
  qs::search::detail::resetParsedFilterCache();
  for (auto _ : state) {
    auto expr = qs::search::FilterData(kFilter).BuildExpr(resolver);
    qs::sqldb::Params params;
    benchmark::DoNotOptimize((*expr)->build(params));
  }
}
BENCHMARK(BM_BuildExprWarm);

// 100,000 rows in a database on tmpfs (memory), two pooled connections so
// the count and the page can run at once.
struct Table {
  std::string path;
  std::shared_ptr<qs::sqldb::DB> db;

  Table() {
    // Without /dev/shm the file goes to the ordinary temporary directory, where the disk may
    // influence the figures.
    const std::filesystem::path dir =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    path = (dir / ("qs_search_bench_" + std::to_string(::getpid()) + ".db")).string();
    // A file left by an earlier process with the same id would make CREATE TABLE fail.
    std::filesystem::remove(path);
    // The setup statements favour speed over durability, which is fine for data that is thrown
    // away. WAL mode keeps side files next to the database, hence the suffixes in the destructor.
    db = *qs::sqldb::DB::Open(path, {.connectionSetup = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = OFF"},
                                     .pool = {.maxOpenConns = 2, .maxIdleConns = 2}});
    (void)db->NewQuery("CREATE TABLE posts (id TEXT PRIMARY KEY, title TEXT, views INTEGER, author TEXT)").Execute();
    (void)db
        ->NewQuery(
            "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100000) "
            "INSERT INTO posts SELECT printf('p%06d', i), CASE WHEN i % 7 = 0 THEN 'news ' || i ELSE 'post ' || i "
            "END, i % 1000, 'author' || (i % 50) FROM c")
        .Execute();
  }
  ~Table() {
    // Releases the database before its files are deleted.
    db.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
};

// A function-local static: the 100,000 rows are inserted only when a page benchmark first asks for
// them, outside its timed loop.
Table& table() {
  static Table t;
  return t;
}

constexpr const char* kListFilter = "title ~ 'news' && views > 100";

void BM_ProviderPage(benchmark::State& state) {
  auto& t = table();
  auto resolver = qs::search::NewSimpleFieldResolver("id", "title", "views", "author");
  for (auto _ : state) {
    qs::search::Provider p(resolver);
    p.Query(t.db->Select({"posts.*"}).From("posts"));
    auto result = p.ParseAndExec("page=3&perPage=30&sort=-views,title&filter=" + std::string(kListFilter));
    // A full page is expected, so an error or a short page marks the run as failed instead of
    // giving a flattering time.
    if (!result || result->Items.size() != 30) state.SkipWithError("provider failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ProviderPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ProviderPageSkipTotal(benchmark::State& state) {
  auto& t = table();
  auto resolver = qs::search::NewSimpleFieldResolver("id", "title", "views", "author");
  for (auto _ : state) {
    qs::search::Provider p(resolver);
    p.Query(t.db->Select({"posts.*"}).From("posts"));
    // With skipTotal=1 the count query is left out, so the gap to the benchmark above shows what
    // the total costs.
    auto result = p.ParseAndExec("page=3&perPage=30&sort=-views,title&skipTotal=1&filter=" + std::string(kListFilter));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ProviderPageSkipTotal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same two statements, written by hand and run one after the other.
void BM_HandWrittenPage(benchmark::State& state) {
  auto& t = table();
  for (auto _ : state) {
    // Page 3 of 30 means skipping 60 rows. Every seventh row has a "news" title, 14,285 in all,
    // and about nine in ten of them have more than 100 views, so the page is full.
    auto rows = t.db->NewQuery(
                        "SELECT `posts`.* FROM `posts` WHERE (`title` LIKE {:q} ESCAPE '\\' AND `views` > {:v}) "
                        "ORDER BY `views` DESC, `title` ASC LIMIT 30 OFFSET 60")
                    .Bind({{"q", "%news%"}, {"v", 100.0}})
                    .All();
    // Starts only after the page has been read, so the two times add up here.
    auto total = t.db->NewQuery(
                         "SELECT COUNT(DISTINCT `posts`.`id`) FROM `posts` WHERE (`title` LIKE {:q} ESCAPE '\\' AND "
                         "`views` > {:v})")
                     .Bind({{"q", "%news%"}, {"v", 100.0}})
                     .Scalar();
    if (!rows || rows->size() != 30 || !total) state.SkipWithError("query failed");
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_HandWrittenPage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
