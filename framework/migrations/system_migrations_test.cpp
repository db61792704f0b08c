/*
 * Runs the registered system migrations against real databases in a temporary directory and checks
 * what they leave behind. The tests bootstrap an app, which applies the migrations, then compare
 * columns, indexes and journal rows in the main and auxiliary databases with literal expectations.
 * Further tests restart on the same directory, revert and reapply the whole list through a runner,
 * or put a table in the way to force a rollback. The count of ten migrations is written out in
 * several tests and must grow with the list.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/core_test_support.h"
#include "framework/core/migrations_list.h"
#include "framework/core/migrations_runner.h"
#include "framework/migrations/migrations.h"

namespace qs::migrations {
namespace {

using core::App;
using core::BaseApp;
using core::TableInfoRow;
using Strings = std::vector<std::string>;

// The letter r plus seven random bytes as 14 hex digits gives 15 characters, the form that
// isDefaultId checks. The text is also compared literally with the column default that the
// database reports.
constexpr const char* kIdDefault = "'r'||lower(hex(randomblob(7)))";
// In SQLite %f means seconds with three decimals, so the result looks like "2024-01-02
// 03:04:05.678Z".
constexpr const char* kNowDefault = "strftime('%Y-%m-%d %H:%M:%fZ')";



// Turns a column into one line, such as "1 applied INTEGER NOT NULL". A column without a default
// gets no DEFAULT part, while one declared with DEFAULT NULL shows "DEFAULT NULL"; the two stay
// distinguishable.
std::string describe(const TableInfoRow& r) {
  return std::to_string(r.Index) + " " + r.Name + " " + r.Type + (r.NotNull ? " NOT NULL" : "") +
         (r.PK ? " PK" : "") + (r.DefaultValue ? " DEFAULT " + *r.DefaultValue : "");
}

// Keeps the order of the rows, so a moved column fails the comparison as much as a changed one.
Strings describe(const std::vector<TableInfoRow>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(describe(r));
  return out;
}

// Passes the auxiliary connection explicitly, since the app's own TableInfo is used here for
// tables of the main database.
Result<std::vector<TableInfoRow>> auxTableInfo(App& app, const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto db, app.AuxDB());
  return core::tableInfoIn(*db, table);
}

Result<std::map<std::string, std::string>> auxIndexes(App& app, const std::string& table) {
  QS_ASSIGN_OR_RETURN(auto db, app.AuxDB());
  return core::tableIndexesIn(*db, table);
}

// Whether `s` has the shape of a stored timestamp: "YYYY-MM-DD HH:MM:SS.mmmZ".
bool isDateTimeText(const std::string& s) {
  const std::string shape = "dddd-dd-dd dd:dd:dd.dddZ";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // A 'd' in the shape accepts any digit, every other character must match exactly. The cast is
    // needed because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != shape[i]) return false;
  }
  return true;
}

bool isDefaultId(const std::string& s) {
  if (s.size() != 15 || s[0] != 'r') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    // Accepts lowercase hex digits only, as the default passes the value through lower().
    if (!std::isdigit(static_cast<unsigned char>(s[i])) && (s[i] < 'a' || s[i] > 'f')) return false;
  }
  return true;
}

// Keeps each app it starts in a list, so that TearDown closes them also when a test ends early.
// Apps that a test has reset itself are reset a second time there.
class SystemMigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSystemMigrations(); }
  void TearDown() override {
    for (auto& app : apps) (void)app->ResetBootstrapState();
  }

  // Opens the same data directory on each call, so a test that plays a restart resets the previous
  // app first. It returns a value and therefore can't use ASSERT; after a failed start the caller
  // still gets the app.
  std::shared_ptr<BaseApp> bootstrap() {
    core::BaseAppConfig config;
    config.DataDir = dataDir();
    auto app = BaseApp::New(config);
    auto st = app->Bootstrap();
    EXPECT_TRUE(st) << st.error().message();
    apps.push_back(app);
    return app;
  }

  std::string dataDir() const { return (std::filesystem::path(dir.path()) / "data").string(); }

  // Maps each journaled file to its time of application. A failed query is recorded as a test
  // failure and yields an empty map.
  std::map<std::string, int64_t> journal(App& app) {
    std::map<std::string, int64_t> out;
    auto rows = (*app.DB())->NewQuery("SELECT file, applied FROM _migrations").All();
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& r : *rows) out[r["file"].toText()] = r["applied"].toInt();
    }
    return out;
  }

  core::testing::TempDir dir;
  std::vector<std::shared_ptr<BaseApp>> apps;
};

// SetUp has registered the list already, so these are at least the second and third calls; a
// repeated entry would show up in the names and the count.
TEST_F(SystemMigrationsTest, RegistrationIsOrderedAndIdempotent) {
  RegisterSystemMigrations();
  RegisterSystemMigrations();
  const auto& items = core::SystemMigrations().Items();
  Strings names;
  for (const auto& m : items) names.push_back(m->File);
  EXPECT_EQ(names, (Strings{"1640988000_aux_init", "1640988000_init", "1717233556_v0.23_migrate",
                             "1717233557_v0.23_migrate2", "1717233558_v0.23_migrate3", "1717233559_v0.23_migrate4",
                             "1763020353_update_default_auth_alert_templates", "1778828400_normalize_indexes",
                             "1781000000_add_email_change_rate_limit", "1781100000_unproven_passwords"}));
  ASSERT_EQ(items.size(), 10u);
  EXPECT_TRUE(items[0]->ReapplyCondition) << "the log table is recreated when it goes missing";
  // Without such a condition a journaled migration is not run again, so only the first entry can
  // come back on a later start.
  for (size_t i = 1; i < items.size(); ++i) EXPECT_FALSE(items[i]->ReapplyCondition) << names[i];
}

TEST_F(SystemMigrationsTest, AFreshDataDirectoryGetsTheInitialSchema) {
  auto app = bootstrap();
  ASSERT_TRUE(app->IsBootstrapped());

  // The expected lines are written in the form that describe() produces, in column order.
  struct Table {
    std::string name;
    Strings columns;
  } mainTables[] = {
      {"_params",
       {"0 id TEXT NOT NULL PK DEFAULT " + std::string(kIdDefault), "1 value JSON DEFAULT NULL",
        "2 created TEXT NOT NULL DEFAULT " + std::string(kNowDefault),
        "3 updated TEXT NOT NULL DEFAULT " + std::string(kNowDefault)}},
      {"_collections",
       {"0 id TEXT NOT NULL PK DEFAULT " + std::string(kIdDefault), "1 system BOOLEAN NOT NULL DEFAULT FALSE",
        "2 type TEXT NOT NULL DEFAULT \"base\"", "3 name TEXT NOT NULL", "4 fields JSON NOT NULL DEFAULT \"[]\"",
        "5 indexes JSON NOT NULL DEFAULT \"[]\"", "6 listRule TEXT DEFAULT NULL", "7 viewRule TEXT DEFAULT NULL",
        "8 createRule TEXT DEFAULT NULL", "9 updateRule TEXT DEFAULT NULL", "10 deleteRule TEXT DEFAULT NULL",
        "11 options JSON NOT NULL DEFAULT \"{}\"", "12 created TEXT NOT NULL DEFAULT " + std::string(kNowDefault),
        "13 updated TEXT NOT NULL DEFAULT " + std::string(kNowDefault)}},
      {"_migrations", {"0 file VARCHAR(255) NOT NULL PK", "1 applied INTEGER NOT NULL"}},
  };
  for (const auto& t : mainTables) {
    auto info = app->TableInfo(t.name);
    ASSERT_TRUE(info) << t.name;
    EXPECT_EQ(describe(*info), t.columns) << t.name;
    EXPECT_FALSE(app->AuxHasTable(t.name)) << t.name << " belongs to the main database";
  }
  auto collectionIndexes = app->TableIndexes("_collections");
  ASSERT_TRUE(collectionIndexes);
  // The whole map is compared, statement text included, so an extra index or different spelling
  // fails too.
  EXPECT_EQ(*collectionIndexes, (std::map<std::string, std::string>{
                                    {"idx__collections_type", "CREATE INDEX idx__collections_type on `_collections` (`type`)"}}));
  // SQLite may keep an index of its own for a text primary key; it must not appear in this result.
  EXPECT_TRUE(app->TableIndexes("_params")->empty());

  auto logs = auxTableInfo(*app, "_logs");
  ASSERT_TRUE(logs);
  EXPECT_EQ(describe(*logs), (Strings{"0 id TEXT NOT NULL PK DEFAULT " + std::string(kIdDefault),
                                      "1 level INTEGER NOT NULL DEFAULT 0", "2 message TEXT NOT NULL DEFAULT \"\"",
                                      "3 data JSON NOT NULL DEFAULT \"{}\"",
                                      "4 created TEXT NOT NULL DEFAULT " + std::string(kNowDefault)}));
  auto logIndexes = auxIndexes(*app, "_logs");
  ASSERT_TRUE(logIndexes);
  EXPECT_EQ(*logIndexes,
            (std::map<std::string, std::string>{
                {"idx_logs_level", "CREATE INDEX idx_logs_level on `_logs` (`level`)"},
                {"idx_logs_message", "CREATE INDEX idx_logs_message on `_logs` (`message`)"},
                {"idx_logs_created_hour",
                 "CREATE INDEX idx_logs_created_hour on `_logs` (strftime('%Y-%m-%d %H:00:00', `created`))"}}));
  EXPECT_FALSE(app->HasTable("_logs")) << "the log table belongs to the auxiliary database";

  auto rows = journal(*app);
  // Size and names together prove that the journal holds exactly the registered list. The row for
  // the log table's migration is here as well, in the main database.
  EXPECT_EQ(rows.size(), 10u);
  for (const auto& m : core::SystemMigrations().Items()) EXPECT_TRUE(rows.contains(m->File)) << m->File;

  // The defaults give 15-character ids and timestamps of the stored shape.
  ASSERT_TRUE((*app->AuxDB())->NewQuery("INSERT INTO _logs DEFAULT VALUES").Execute());
  auto logRow = (*app->AuxDB())->NewQuery("SELECT * FROM _logs").One();
  ASSERT_TRUE(logRow);
  EXPECT_TRUE(isDefaultId((*logRow)["id"].toText())) << (*logRow)["id"].toText();
  EXPECT_TRUE(isDateTimeText((*logRow)["created"].toText())) << (*logRow)["created"].toText();
  EXPECT_EQ((*logRow)["level"].toInt(), 0);
  EXPECT_EQ((*logRow)["message"].toText(), "");
  EXPECT_EQ((*logRow)["data"].toText(), "{}");
  // Gives only the name, the one NOT NULL column without a default, so the values checked below
  // come from the schema.
  ASSERT_TRUE((*app->DB())->NewQuery("INSERT INTO _collections (name) VALUES ('demo')").Execute());
  auto collection = (*app->DB())->NewQuery("SELECT * FROM _collections WHERE name = 'demo'").One();
  ASSERT_TRUE(collection);
  EXPECT_TRUE(isDefaultId((*collection)["id"].toText()));
  EXPECT_EQ((*collection)["system"].toInt(), 0);
  EXPECT_EQ((*collection)["type"].toText(), "base");
  EXPECT_EQ((*collection)["fields"].toText(), "[]");
  EXPECT_EQ((*collection)["options"].toText(), "{}");
  EXPECT_TRUE((*collection)["listRule"].isNull());
  EXPECT_TRUE(isDateTimeText((*collection)["updated"].toText()));
}

TEST_F(SystemMigrationsTest, AMissingAuxiliaryDatabaseGetsItsLogTableBack) {
  auto first = bootstrap();
  // Holds the application times as well as the names, so a migration that ran again would show
  // even though its row count stays the same.
  const auto before = journal(*first);
  ASSERT_TRUE(first->ResetBootstrapState());

  // Another start with both files in place changes nothing.
  auto second = bootstrap();
  EXPECT_EQ(journal(*second), before);
  ASSERT_TRUE(second->ResetBootstrapState());

  // The side files go with the database, so nothing of the old one is left for the new one.
  // Removing a file that isn't there just returns false.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::remove(std::filesystem::path(dataDir()) / (std::string("auxiliary.db") + suffix));
  }
  auto third = bootstrap();
  EXPECT_TRUE(third->AuxHasTable("_logs"));
  EXPECT_TRUE(auxIndexes(*third, "_logs")->contains("idx_logs_created_hour"));
  const auto after = journal(*third);
  // Still ten rows: file is the primary key, so the reapplied migration has replaced its entry
  // rather than gained a second one.
  ASSERT_EQ(after.size(), 10u);
  EXPECT_GT(after.at("1640988000_aux_init"), before.at("1640988000_aux_init")) << "journaled anew";
  EXPECT_EQ(after.at("1640988000_init"), before.at("1640988000_init")) << "the main database is left alone";
}

// Takes the list down and up again on one running app, which shows that each Down leaves nothing
// that blocks its Up.
TEST_F(SystemMigrationsTest, RevertingDropsTheTablesSoTheyCanBeAppliedAgain) {
  auto app = bootstrap();
  auto runner = core::NewMigrationsRunner(*app, core::SystemMigrations());
  auto reverted = runner.Down(10);
  ASSERT_TRUE(reverted) << reverted.error().message();
  EXPECT_EQ(reverted->size(), 10u);
  // Reverting goes from the newest to the oldest, so the first migration comes last here and first
  // again in Up.
  EXPECT_EQ(reverted->back(), "1640988000_aux_init");
  EXPECT_FALSE(app->HasTable("_params"));
  EXPECT_FALSE(app->HasTable("_collections"));
  EXPECT_FALSE(app->AuxHasTable("_logs"));
  // The journal table itself survives the revert; only its rows are gone, or the query in
  // journal() would fail.
  EXPECT_TRUE(journal(*app).empty());

  auto applied = runner.Up();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->size(), 10u);
  EXPECT_EQ(applied->front(), "1640988000_aux_init");
  EXPECT_TRUE(app->HasTable("_params"));
  EXPECT_TRUE(app->HasTable("_collections"));
  EXPECT_TRUE(app->AuxHasTable("_logs"));
}

// Each case reverts everything, plants a table in the way, expects Up to fail, then removes the
// table and applies the list again so that the next case has something to revert.
TEST_F(SystemMigrationsTest, TheInitialMigrationRefusesExistingTables) {
  struct Case {
    std::string table;
    std::string message;
  } cases[] = {
      {"_params", "failed to apply migration 1640988000_init: _params exec error: "},
      {"_collections", "failed to apply migration 1640988000_init: _collections exec error: "},
  };
  auto app = bootstrap();
  auto runner = core::NewMigrationsRunner(*app, core::SystemMigrations());
  for (const auto& c : cases) {
    ASSERT_TRUE(runner.Down(10));
    ASSERT_TRUE((*app->DB())->NewQuery("CREATE TABLE " + c.table + " (id TEXT)").Execute());
    auto applied = runner.Up();
    ASSERT_FALSE(applied) << c.table;
    // rfind with position 0 tests for a prefix; the rest of the message is the database's own text
    // and is left open.
    EXPECT_EQ(applied.error().message().rfind(c.message, 0), 0u) << applied.error().message();
    // The log table's migration comes before the failing one and had nothing in its way, so its
    // absence shows that the rollback covers the auxiliary database too.
    EXPECT_FALSE(app->AuxHasTable("_logs")) << c.table << ": the whole run is rolled back";
    EXPECT_TRUE(journal(*app).empty()) << c.table;
    ASSERT_TRUE(app->DeleteTable(c.table));
    ASSERT_TRUE(runner.Up()) << c.table;
  }
}

}  // namespace
}  // namespace qs::migrations
