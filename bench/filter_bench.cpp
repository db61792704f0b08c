// A record filter over one relation, `author.name ~ 'ann' && views > 400 &&
// title != ''`, against 100,000 posts and 1,000 users: compiling it
// through the record field resolver (with and without the parsed-filter
// cache), one page of 30 records through FindRecordsByFilter (cold and
// warm), and the same statement written by hand with the query builder
// (rows only, and rows turned into records).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "framework/core/base_app.h"
#include "framework/core/field_number.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/core/record_field_resolver.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/sqldb/builder.h"

namespace {

using namespace qs;
using bench::newField;

// handWritten repeats these three conditions in SQL; change both together, or the comparison no
// longer holds.
constexpr const char* kFilter = "author.name ~ 'ann' && views > 400 && title != ''";
constexpr int64_t kPosts = 100'000;
constexpr int64_t kUsers = 1'000;
constexpr int64_t kPage = 30;

// Ends the program at the first failed setup step, so that nothing is measured on a half-built
// fixture.
void check(const Status& st, const char* what) {
  if (!st) {
    fmt::print(stderr, "{}: {}\n", what, st.error().message());
    std::abort();
  }
}

// One app over a data directory in memory (tmpfs when there is one), made
// once for all benchmarks.
struct Fixture {
  std::string dir;
  std::shared_ptr<core::BaseApp> app;
  core::CollectionConstPtr posts;

  Fixture() {
    const std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "qs-filter-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    core::BaseAppConfig config;
    config.DataDir = dir + "/data";
    app = core::BaseApp::New(config);
    check(app->Bootstrap(), "bootstrap");
    // The table is created here only when bootstrapping has not already made it.
    if (!app->HasTable("_collections")) check(migrations::createCollectionsTable(*app), "collections table");

    auto users = core::NewBaseCollection("users");
    users->Fields.Add(newField<core::TextField>("name"));
    users->ListRule = "";
    check(app->Save(users), "users");

    auto p = core::NewBaseCollection("posts");
    p->Fields.Add(newField<core::TextField>("title"));
    p->Fields.Add(newField<core::NumberField>("views"));
    auto author = newField<core::RelationField>("author");
    // The relation points at the id of the users collection, which is why users is saved before
    // posts is built.
    author->CollectionId = users->Id;
    // With a single author the column can be compared directly with a user id, as the join in
    // handWritten does.
    author->MaxSelect = 1;
    p->Fields.Add(author);
    p->ListRule = "";
    check(app->Save(p), "posts");

    // One transaction holds all 101,000 inserts, which spares a commit for each row. The first
    // failing insert returns its error from the lambda, and check ends the program.
    check(app->RunInTransaction([](core::App& tx) -> Status {
            QS_ASSIGN_OR_RETURN(auto db, tx.DB());
            for (int64_t i = 0; i < kUsers; ++i) {
              // A third of the names contain "ann".
              const std::string name = (i % 3 == 0 ? "joanna" : "zed") + std::to_string(i);
              // Names run joanna0, zed1, zed2, joanna3 and so on, which makes 334 of the 1,000
              // users match.
              QS_TRY(db->NewQuery("INSERT INTO users (id, name) VALUES ({:id}, {:name})")
                         .Bind("id", fmt::format("u{:014d}", i))
                         .Bind("name", name)
                         .Execute());
            }
            for (int64_t i = 0; i < kPosts; ++i) {
              // Views and authors both repeat every 1,000 posts. Post 401 has 401 views and author
              // 2807 % 1000 = 807, a multiple of 3 and so joanna807: it matches. Post 402 has
              // author 814, which is zed814, and does not. As 7 and 1,000 share no factor, each
              // user gets exactly 100 posts.
              QS_TRY(db->NewQuery("INSERT INTO posts (id, title, views, author) VALUES ({:id}, {:t}, {:v}, {:a})")
                         .Bind("id", fmt::format("p{:014d}", i))
                         .Bind("t", "post " + std::to_string(i))
                         .Bind("v", static_cast<long long>(i % 1000))
                         .Bind("a", fmt::format("u{:014d}", (i * 7) % kUsers))
                         .Execute());
            }
            return ok();
          }),
          "records");
    auto cached = app->FindCachedCollectionByNameOrId("posts");
    // check takes a Status, so the lookup's error is wrapped in one; the result is dereferenced
    // only after this has passed.
    check(cached ? ok() : Status(std::unexpected(cached.error())), "cached posts");
    posts = *cached;
  }

  ~Fixture() {
    (void)app->ResetBootstrapState();
    // Removed after the app's state is reset, since the database lies inside this directory.
    std::filesystem::remove_all(dir);
  }
};

// Built on the first call and kept until the program exits. Each benchmark calls it before its
// loop, so filling the tables is never timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Builds the statement text and its parameters but runs nothing. The filter is resolved first, and
// only then does the resolver update the query. Query and resolver are new on each call, so only
// what is cached elsewhere carries over between iterations.
void compileOnce(Fixture& f, benchmark::State& state) {
  auto q = f.app->RecordQuery(f.posts);
  auto resolver = core::NewRecordFieldResolver(*f.app, f.posts, nullptr, true);
  auto expr = search::FilterData(kFilter).BuildExpr(resolver);
  if (!q || !expr) {
    state.SkipWithError("compile failed");
    return;
  }
  q->AndWhere(*expr);
  if (!resolver.UpdateQuery(*q)) state.SkipWithError("update failed");
  sqldb::Params params;
  benchmark::DoNotOptimize(q->buildSQL(params));
}

void BM_CompileFilterCold(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Inside the loop, so every iteration parses the filter again; the time of the reset itself is
    // counted too.
    search::detail::resetParsedFilterCache();
    compileOnce(f, state);
  }
}
BENCHMARK(BM_CompileFilterCold);

void BM_CompileFilterWarm(benchmark::State& state) {
  auto& f = fixture();
  // Clears what earlier benchmarks left behind, so that each run starts alike: the first iteration
  // fills the cache and the later ones can use it.
  search::detail::resetParsedFilterCache();
  for (auto _ : state) compileOnce(f, state);
}
BENCHMARK(BM_CompileFilterWarm);

void findPage(Fixture& f, benchmark::State& state) {
  auto found = f.app->FindRecordsByFilter(f.posts, kFilter, "", kPage, 0);
  // A full page is required: fewer than 30 records would mean less work than the reported rate
  // assumes. It also guarantees that front() below has a record to return.
  if (!found || found->size() != static_cast<size_t>(kPage)) {
    state.SkipWithError(found ? "short page" : found.error().message().c_str());
    return;
  }
  benchmark::DoNotOptimize(found->front());
}

void BM_FindRecordsByFilterCold(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    search::detail::resetParsedFilterCache();
    findPage(f, state);
  }
  // Items are records, not queries: 30 for each iteration.
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_FindRecordsByFilterCold)->UseRealTime();

void BM_FindRecordsByFilterWarm(benchmark::State& state) {
  auto& f = fixture();
  search::detail::resetParsedFilterCache();
  for (auto _ : state) findPage(f, state);
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_FindRecordsByFilterWarm)->UseRealTime();

// The statement the resolver writes, by hand. With `suffix` its parameter
// names change, so every run prepares a new statement (as the compiled
// filter's drawn parameter names make it do).
sqldb::SelectQuery handWritten(Fixture& f, const std::string& suffix = "") {
  auto db = f.app->DB();
  if (!db) std::abort();
  auto q = (*db)->Select({"posts.*"});
  // The join serves only the condition on the author's name; the selected columns are those of
  // posts. The ~ operator becomes LIKE with the term between percent signs, and the title test
  // excludes both empty and NULL. The suffix must go into the text and the parameter keys alike:
  // "_7" gives {:name_7} and {:views_7}.
  q.Distinct(true)
      .From("posts")
      .LeftJoin("users posts_author", sqldb::NewExp("[[posts_author.id]] = [[posts.author]]"))
      .Where(sqldb::NewExp("[[posts_author.name]] LIKE {:name" + suffix + "} ESCAPE '\\' AND [[posts.views]] > " +
                               "{:views" + suffix + "} AND ([[posts.title]] IS NOT '' AND [[posts.title]] IS NOT NULL)",
                           {{"name" + suffix, sqldb::Value("%ann%")}, {"views" + suffix, sqldb::Value(400.0)}}))
      .Limit(kPage)
      .KeepAlive(*db);
  return q;
}

// Stops at the rows; the gap to BM_HandWrittenRecords is the cost of turning them into records.
void BM_HandWrittenRows(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = handWritten(f).All();
    if (!rows || rows->size() != static_cast<size_t>(kPage)) state.SkipWithError("hand-written query failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_HandWrittenRows)->UseRealTime();

void BM_HandWrittenRecords(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = handWritten(f).All();
    if (!rows) {
      state.SkipWithError("hand-written query failed");
      // Leaves the loop because the code below dereferences the rows.
      break;
    }
    auto records = core::newRecordsFromRows(f.posts, *rows);
    if (!records || records->size() != static_cast<size_t>(kPage)) state.SkipWithError("records failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_HandWrittenRecords)->UseRealTime();

void BM_HandWrittenRecordsFreshNames(benchmark::State& state) {
  auto& f = fixture();
  int64_t n = 0;
  for (auto _ : state) {
    // The suffixes _0, _1 and so on make each statement's text new. All else equals
    // BM_HandWrittenRecords, so the difference between the two is the price of changing names.
    auto rows = handWritten(f, "_" + std::to_string(n++)).All();
    if (!rows) {
      state.SkipWithError("hand-written query failed");
      break;
    }
    auto records = core::newRecordsFromRows(f.posts, *rows);
    if (!records || records->size() != static_cast<size_t>(kPage)) state.SkipWithError("records failed");
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_HandWrittenRecordsFreshNames)->UseRealTime();

}  // namespace
