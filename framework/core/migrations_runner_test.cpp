/*
 * Drives the migrations list, the runner and its command interface against a real app on a
 * temporary data directory. Test migrations are small closures that either append to a trace,
 * create tables or fail, so a test can compare what ran, in what order, with what the journal
 * table holds afterwards. The fixture bootstraps an app per test and empties the journal; its
 * helpers read and replace the journal rows directly, which lets a test fake any history before
 * calling Up, Down or Run. Tests of failing runs look at both databases, because a run must undo
 * both. The last tests go through the app's own entry points and share process-wide lists, so they
 * record through a global pointer set only for their duration.
 */
#include "framework/core/migrations_runner.h"

#include <filesystem>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/core/migrations_list.h"
#include "framework/tools/color/color.h"

namespace qs::core {
namespace {

using testing::TempDir;

// What the test migrations did, in order ("up:a", "down:b", ...).
using Trace = std::vector<std::string>;

// The returned function keeps a reference to the trace but its own copy of the entry, so the trace
// must outlive every list and runner that holds the step.
MigrationFunc step(Trace& trace, std::string entry) {
  return [&trace, entry = std::move(entry)](App&) -> Status {
    trace.push_back(entry);
    return ok();
  };
}

// The text comes back as the whole error message, which lets a test see exactly what the runner
// puts in front of it.
MigrationFunc failing(std::string text) {
  return [text = std::move(text)](App&) -> Status { return fail(text); };
}

// Runs on whichever app is passed: given the app a migration receives, the statement belongs to
// the run's transaction; given the fixture's app, it takes effect at once.
Status exec(App& app, bool aux, const std::string& sql) {
  QS_ASSIGN_OR_RETURN(auto db, aux ? app.AuxDB() : app.DB());
  QS_TRY(db->NewQuery(sql).Execute());
  return ok();
}

// Creates a table named after the migration in both databases, so a
// rollback shows on both.
MigrationFunc createTables(std::string name) {
  return [name = std::move(name)](App& app) -> Status {
    // There is no IF NOT EXISTS on purpose of the check: a table left over from an earlier case
    // would make this step fail and change the error message the test expects.
    QS_TRY(exec(app, false, "CREATE TABLE main_" + name + " (id INTEGER)"));
    QS_TRY(exec(app, true, "CREATE TABLE aux_" + name + " (id INTEGER)"));
    return ok();
  };
}

// Uses EXPECT because the function returns a value, and the fatal ASSERT macros compile only in
// functions returning void.
MigrationsList listOf(std::vector<Migration> migrations) {
  MigrationsList list;
  for (auto& m : migrations) EXPECT_TRUE(list.Add(std::move(m)));
  return list;
}

// Reads the names in list order, duplicates included.
std::vector<std::string> files(const MigrationsList& list) {
  std::vector<std::string> out;
  for (const auto& m : list.Items()) out.push_back(m->File);
  return out;
}

using Strings = std::vector<std::string>;

// --- the list ------------------------------------------------------------------

TEST(MigrationsList, KeepsFileNameOrderAndRegistrationOrderOfEqualNames) {
  // The tag after # tells migrations of equal name apart, since the list itself shows only the
  // file name. In the byte order case "10_x" precedes "1640988000_init" because '0' is less than
  // '6' at the second byte, and "9_x" comes last although 9 is the smallest number.
  struct Case {
    std::string name;
    Strings registered;  // "file" or "file#tag"
    Strings expected;    // "file#tag" in list order
  } cases[] = {
      {"reversed", {"b", "a"}, {"a#", "b#"}},
      {"already sorted", {"a", "b", "c"}, {"a#", "b#", "c#"}},
      {"equal names keep registration order", {"b#1", "a", "b#2", "b#3"}, {"a#", "b#1", "b#2", "b#3"}},
      {"byte order, not numeric", {"9_x", "10_x", "1640988000_init", "1640988000_aux_init"},
       {"10_x#", "1640988000_aux_init#", "1640988000_init#", "9_x#"}},
      {"upper case sorts before lower case", {"b", "B", "a"}, {"B#", "a#", "b#"}},
  };
  for (const auto& c : cases) {
    Trace trace;
    MigrationsList list;
    for (const auto& r : c.registered) {
      // "b#1" splits into file "b" and tag "1". For "a" the search gives npos, so substr takes the
      // whole text and the tag is empty, which the trace shows as "a#".
      const auto hash = r.find('#');
      const std::string file = r.substr(0, hash);
      const std::string tag = hash == std::string::npos ? "" : r.substr(hash + 1);
      ASSERT_TRUE(list.Register(step(trace, file + "#" + tag), nullptr, file)) << c.name;
    }
    auto app = BaseApp::New({});
    // Running every step in list order turns the order into a trace that includes the tags. The
    // steps ignore their app, so one that was never bootstrapped is enough.
    for (const auto& m : list.Items()) ASSERT_TRUE(m->Up(*app));
    EXPECT_EQ(trace, c.expected) << c.name;
  }
}

// An empty name is refused through both Register and Add, while a migration without any steps is
// accepted as long as it has a name.
TEST(MigrationsList, RefusesAMigrationWithoutName) {
  MigrationsList list;
  ASSERT_TRUE(list.Register(nullptr, nullptr, "a"));
  Status st = list.Register(nullptr, nullptr, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrMigrationFileRequired));
  EXPECT_FALSE(list.Add(Migration{}));
  EXPECT_EQ(files(list), Strings{"a"}) << "a refused migration is not added";
}

// Copying a second list merges it by name instead of appending it, and a name present in both
// lists stays twice: 2_sys comes from each source.
TEST(MigrationsList, CopyInterleavesByNameAndDropsReapplyConditions) {
  auto always = [](App&, MigrationsRunner&, const std::string&) -> Result<bool> { return true; };
  MigrationsList system = listOf({{nullptr, nullptr, "2_sys", always}, {nullptr, nullptr, "4_sys", always}});
  MigrationsList app = listOf({{nullptr, nullptr, "1_app", nullptr}, {nullptr, nullptr, "3_app", nullptr},
                               {nullptr, nullptr, "2_sys", nullptr}});
  MigrationsList all;
  all.Copy(system);
  all.Copy(app);
  EXPECT_EQ(files(all), (Strings{"1_app", "2_sys", "2_sys", "3_app", "4_sys"}));
  for (const auto& m : all.Items()) EXPECT_FALSE(m->ReapplyCondition) << m->File;
  // Copy must not clear the condition on a migration object shared with the source, or the system
  // list would lose it for its own later runs.
  EXPECT_TRUE(system.Item(0).ReapplyCondition) << "the source list keeps its conditions";
}

// --- the runner ----------------------------------------------------------------

struct JournalRow {
  std::string file;
  int64_t applied;
  friend bool operator==(const JournalRow&, const JournalRow&) = default;
};

// Lets a failed comparison print a row as file@applied instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const JournalRow& r) { return os << r.file << "@" << r.applied; }

// Each test gets its own app and data directory, so journal rows and tables never carry over
// between tests, though they do carry over between the cases looped inside one test.
class MigrationsRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BaseAppConfig config;
    config.DataDir = (std::filesystem::path(dir.path()) / "data").string();
    app = BaseApp::New(config);
    // Bootstrap must come before any database access below, and it also leaves a _migrations table
    // behind, which the next statement relies on.
    ASSERT_TRUE(app->Bootstrap());
    // Whatever the process-wide system list journaled at bootstrap is not
    // part of these tests.
    ASSERT_TRUE(exec(*app, false, "DELETE FROM _migrations"));
  }
  // GoogleTest calls this even when SetUp stopped at a fatal assertion, hence the check for an
  // app.
  void TearDown() override {
    if (app) (void)app->ResetBootstrapState();
  }

  // Sorted by file, not by time, so tests can index the rows by name order whatever their
  // timestamps are.
  std::vector<JournalRow> journal() {
    auto rows = (*app->DB())->NewQuery("SELECT file, applied FROM _migrations ORDER BY file").All();
    EXPECT_TRUE(rows);
    std::vector<JournalRow> out;
    for (const auto& r : *rows) out.push_back({r["file"].toText(), r["applied"].toInt()});
    return out;
  }

  // Replaces the whole journal, writing the timestamps exactly as given; an empty argument just
  // clears it.
  void setJournal(const std::vector<JournalRow>& rows) {
    ASSERT_TRUE(exec(*app, false, "DELETE FROM _migrations"));
    for (const auto& r : rows) {
      ASSERT_TRUE((*app->DB())->Insert("_migrations", {{"file", r.file}, {"applied", r.applied}}).Execute());
    }
  }

  Strings journalFiles() {
    Strings out;
    for (const auto& r : journal()) out.push_back(r.file);
    return out;
  }

  // Declared before the app so that it is destroyed after it: the app lets go of its databases
  // while the directory object still exists.
  TempDir dir;
  std::shared_ptr<BaseApp> app;
};

TEST_F(MigrationsRunnerTest, UpAppliesInOrderAndJournalsMicroseconds) {
  // Without the table, the run can succeed only if Up creates the journal itself before using it.
  ASSERT_TRUE(exec(*app, false, "DROP TABLE _migrations"));
  Trace trace;
  // Every step sees an app bound to both transactions.
  auto checkBound = [&trace](App& tx) -> Status {
    // Yields "bound:1" only when the app is transactional and, for each database, the plain and
    // the concurrent accessor return the same builder, so a step cannot read around its own
    // transaction.
    trace.push_back("bound:" + std::to_string(tx.IsTransactional() && tx.DB()->get() == tx.ConcurrentDB()->get() &&
                                              tx.AuxDB()->get() == tx.AuxConcurrentDB()->get()));
    return ok();
  };
  // Registered as c, a, b, d to show that the name decides. The one without steps adds nothing to
  // the trace but is still returned and journaled.
  auto runner = NewMigrationsRunner(*app, listOf({{step(trace, "up:c"), nullptr, "c", nullptr},
                                                  {step(trace, "up:a"), nullptr, "a", nullptr},
                                                  {nullptr, nullptr, "b_without_steps", nullptr},
                                                  {checkBound, nullptr, "d", nullptr}}));
  // The two readings bracket the run, so each journaled time must lie between them.
  const int64_t before = migrationTimestampNow();
  auto applied = runner.Up();
  const int64_t after = migrationTimestampNow();
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, (Strings{"a", "b_without_steps", "c", "d"}));
  EXPECT_EQ(trace, (Strings{"up:a", "up:c", "bound:1"}));
  auto rows = journal();
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_GE(r.applied, before);
    EXPECT_LE(r.applied, after);
    // 16 digits hold for microsecond times from 2001 to 2286; milliseconds would give 13 and
    // seconds 10.
    EXPECT_EQ(std::to_string(r.applied).size(), 16u) << "microseconds since the epoch";
  }

  // The same runner is used again: the journal now has all four names, so nothing is pending and
  // the trace stays at three entries.
  auto again = runner.Up();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(trace.size(), 3u);
}

TEST_F(MigrationsRunnerTest, AFailureUndoesTheWholeRunOnBothDatabases) {
  // The step itself succeeds; the failure comes right after, when the runner tries to write the
  // journal row into the dropped table. Rolling back must then bring the table back as well.
  auto dropJournal = [](App& tx) { return exec(tx, false, "DROP TABLE _migrations"); };
  struct Case {
    std::string name;
    MigrationFunc secondUp;
    std::string messagePrefix;
  } cases[] = {
      {"failing step", failing("boom"), "failed to apply migration 2_second: boom"},
      {"journal write fails", dropJournal, "failed to save applied migration info for 2_second: "},
  };
  // Both cases use one app, so the second also depends on the first having left no tables behind.
  for (const auto& c : cases) {
    auto runner = NewMigrationsRunner(*app, listOf({{createTables("first"), nullptr, "1_first", nullptr},
                                                    {c.secondUp, nullptr, "2_second", nullptr},
                                                    {createTables("third"), nullptr, "3_third", nullptr}}));
    auto applied = runner.Up();
    ASSERT_FALSE(applied) << c.name;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the prefix. The database's own wording after it is left open.
    EXPECT_EQ(applied.error().message().rfind(c.messagePrefix, 0), 0u) << c.name << ": " << applied.error().message();
    EXPECT_TRUE(app->HasTable("_migrations")) << c.name;
    EXPECT_TRUE(journal().empty()) << c.name;
    // By the time 2_second fails, 1_first has created its tables in both databases, so their
    // absence shows a rollback and not merely a step that never ran.
    EXPECT_FALSE(app->HasTable("main_first")) << c.name;
    EXPECT_FALSE(app->AuxHasTable("aux_first")) << c.name;
    EXPECT_FALSE(app->HasTable("main_third")) << c.name;
  }
}

// For each answer, a first run on an empty journal shows that the condition is not consulted, and
// a second run on a prepared journal shows what the answer does.
TEST_F(MigrationsRunnerTest, ReapplyConditionDecidesForJournaledMigrations) {
  const Error condErr("condition failed");
  struct Case {
    std::string name;
    Result<bool> answer;
    bool reapplied;
  } cases[] = {
      {"true applies again", true, true},
      {"false skips", false, false},
      {"error ends the run", std::unexpected(condErr), false},
  };
  for (const auto& c : cases) {
    Trace trace;
    Strings asked;
    auto condition = [&](App& tx, MigrationsRunner& r, const std::string& file) -> Result<bool> {
      // Records the file, the runner's table name and whether the app is transactional, so one
      // string proves that the condition is asked inside the run with the right arguments.
      asked.push_back(file + ":" + r.TableName() + ":" + std::to_string(tx.IsTransactional()));
      return c.answer;
    };
    auto runner = NewMigrationsRunner(*app, listOf({{step(trace, "up"), nullptr, "1_cond", condition},
                                                    {step(trace, "other"), nullptr, "2_plain", nullptr}}));
    setJournal({});
    ASSERT_TRUE(runner.Up()) << c.name;
    EXPECT_TRUE(asked.empty()) << c.name << ": a pending migration is applied without asking";
    // Times of 1 and 2 lie far below any real timestamp, so a row that is written again stands out
    // from one left alone.
    setJournal({{"1_cond", 1}, {"2_plain", 2}});
    trace.clear();

    auto applied = runner.Up();
    // Exactly one question: 2_plain is journaled too, but has no condition and is skipped without
    // asking.
    EXPECT_EQ(asked, Strings{"1_cond:_migrations:1"}) << c.name;
    if (!c.answer) {
      ASSERT_FALSE(applied) << c.name;
      // The condition's error arrives as it is, unlike a failing step, whose error gets a prefix
      // naming the migration.
      EXPECT_TRUE(applied.error().sameAs(condErr)) << c.name << ": returned unchanged";
    } else {
      ASSERT_TRUE(applied) << c.name;
      EXPECT_EQ(*applied, c.reapplied ? Strings{"1_cond"} : Strings{}) << c.name;
    }
    EXPECT_EQ(trace, c.reapplied ? Strings{"up"} : Strings{}) << c.name;
    auto rows = journal();
    // Applying again must still leave one row per file, so the old row is replaced and not joined
    // by a second.
    ASSERT_EQ(rows.size(), 2u) << c.name;
    if (c.reapplied) {
      EXPECT_GT(rows[0].applied, 1) << c.name << ": the row is written anew";
    } else {
      EXPECT_EQ(rows[0], (JournalRow{"1_cond", 1})) << c.name;
    }
    EXPECT_EQ(rows[1], (JournalRow{"2_plain", 2})) << c.name;
  }
}

// Counts of zero or less revert nothing, and one above the number of applied migrations reverts
// what there is. With a count of 1 the result is "c": the unregistered "gone" is newer but does
// not use up the count.
TEST_F(MigrationsRunnerTest, DownRevertsTheMostRecentUpToCount) {
  struct Case {
    int count;
    Strings reverted;
  } cases[] = {{0, {}}, {-1, {}}, {1, {"c"}}, {2, {"c", "b"}}, {5, {"c", "b", "a"}}};
  for (const auto& c : cases) {
    Trace trace;
    auto runner = NewMigrationsRunner(*app, listOf({{nullptr, step(trace, "down:a"), "a", nullptr},
                                                    {nullptr, step(trace, "down:b"), "b", nullptr},
                                                    {nullptr, nullptr, "c", nullptr}}));
    // "gone" is the newest row but no longer registered: never reverted.
    setJournal({{"a", 1700000000000001}, {"b", 1700000000000002}, {"c", 1700000000000003},
                {"gone", 1700000000000009}});
    auto reverted = runner.Down(c.count);
    ASSERT_TRUE(reverted) << c.count << ": " << reverted.error().message();
    EXPECT_EQ(*reverted, c.reverted) << c.count;
    Strings downs, left{"a", "b", "c", "gone"};
    for (const auto& f : c.reverted) {
      // "c" has no down step, so it leaves no trace entry, yet it counts as reverted and its
      // journal row goes.
      if (f != "c") downs.push_back("down:" + f);
      std::erase(left, f);
    }
    EXPECT_EQ(trace, downs) << c.count;
    EXPECT_EQ(journalFiles(), left) << c.count;
  }
}

// Journals may mix time units, so values are compared after padding to microseconds. Compared raw,
// both us_ rows would come first, as their numbers are the largest. For the tie at
// 1700000000000000 the names go in descending order, so s_old precedes ms_tie.
TEST_F(MigrationsRunnerTest, DownOrdersSecondsMillisecondsAndMicrosecondsTogether) {
  MigrationsList list;
  for (const char* f : {"ms_newest", "us_middle", "s_old", "ms_tie", "us_oldest"}) {
    ASSERT_TRUE(list.Register(nullptr, nullptr, f));
  }
  auto runner = NewMigrationsRunner(*app, list);
  setJournal({
      {"ms_newest", 1700000001000},        // 1700000001000000 once padded
      {"us_middle", 1700000000500000},
      {"ms_tie", 1700000000000},           // the same instant as s_old: the name decides
      {"s_old", 1700000000},               // 1700000000000000
      {"us_oldest", 1699999999999999},
  });
  auto reverted = runner.Down(10);
  ASSERT_TRUE(reverted);
  EXPECT_EQ(*reverted, (Strings{"ms_newest", "us_middle", "s_old", "ms_tie", "us_oldest"}));
  EXPECT_TRUE(journal().empty());
}

// The newest goes first, so 2_newest has already been reverted when 1_second fails, and that work
// has to be undone too.
TEST_F(MigrationsRunnerTest, ADownFailureUndoesTheWholeRun) {
  auto dropJournal = [](App& tx) { return exec(tx, false, "DROP TABLE _migrations"); };
  struct Case {
    std::string name;
    MigrationFunc secondDown;
    std::string messagePrefix;
  } cases[] = {
      {"failing step", failing("boom"), "failed to revert migration 1_second: boom"},
      {"journal write fails", dropJournal, "failed to save reverted migration info for 1_second: "},
  };
  for (const auto& c : cases) {
    // The down step of 2_newest creates tables rather than dropping them, only to leave something
    // visible in both databases if the rollback did not happen.
    auto runner = NewMigrationsRunner(*app, listOf({{nullptr, c.secondDown, "1_second", nullptr},
                                                    {nullptr, createTables("newest"), "2_newest", nullptr}}));
    setJournal({{"1_second", 1}, {"2_newest", 2}});
    auto reverted = runner.Down(2);
    ASSERT_FALSE(reverted) << c.name;
    EXPECT_EQ(reverted.error().message().rfind(c.messagePrefix, 0), 0u) << c.name << ": " << reverted.error().message();
    // The row of 2_newest was deleted earlier in the run, so finding it here shows that the
    // journal was rolled back.
    EXPECT_EQ(journalFiles(), (Strings{"1_second", "2_newest"})) << c.name;
    EXPECT_FALSE(app->HasTable("main_newest")) << c.name;
    EXPECT_FALSE(app->AuxHasTable("aux_newest")) << c.name;
  }
}

// Sync only deletes: the registered "new" gets no row from it. With an empty list no name is
// known, and the whole journal is cleared.
TEST_F(MigrationsRunnerTest, HistorySyncKeepsOnlyRegisteredNames) {
  struct Case {
    Strings registered;
    Strings left;
  } cases[] = {
      {{"a", "b"}, {"a", "b"}},
      {{"b", "new"}, {"b"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    MigrationsList list;
    for (const auto& f : c.registered) ASSERT_TRUE(list.Register(nullptr, nullptr, f));
    setJournal({{"a", 1}, {"gone1", 2}, {"b", 3}, {"gone2", 4}});
    auto runner = NewMigrationsRunner(*app, list);
    ASSERT_TRUE(runner.RemoveMissingAppliedMigrations());
    EXPECT_EQ(journalFiles(), c.left);
  }
}

// --- the command interface -------------------------------------------------------

class MigrationsCommandTest : public MigrationsRunnerTest {
 protected:
  void SetUp() override {
    MigrationsRunnerTest::SetUp();
    // Colours are forced off so that output can be compared as plain text. The override is
    // process-wide, so the earlier value is kept and put back in TearDown.
    previousColor = color::setEnabledOverride(false);
  }
  void TearDown() override {
    color::setEnabledOverride(previousColor);
    MigrationsRunnerTest::TearDown();
  }

  // Builds a runner that writes to the fixture's stream and answers each question with the fixed
  // value while recording it. The runner points into the fixture, so it must not outlive the test.
  MigrationsRunner runner(bool answer) {
    auto r = NewMigrationsRunner(*app, listOf({{nullptr, nullptr, "a", nullptr}, {nullptr, nullptr, "b", nullptr}}));
    r.SetOutput(out);
    r.SetConfirm([this, answer](std::string_view q) {
      questions.emplace_back(q);
      return answer;
    });
    return r;
  }

  std::optional<bool> previousColor;
  std::ostringstream out;
  Strings questions;
};

TEST_F(MigrationsCommandTest, UpAndHistorySync) {
  auto r = runner(true);
  ASSERT_TRUE(r.Run({}));
  EXPECT_EQ(out.str(), "Applied a\nApplied b\n") << "no command means up";
  out.str("");
  ASSERT_TRUE(r.Run({"up"}));
  EXPECT_EQ(out.str(), "No new migrations to apply.\n");

  out.str("");
  // Adds a row for a name the runner does not have, the one thing the sync should remove; a and b
  // were journaled by the first run.
  ASSERT_TRUE((*app->DB())->Insert("_migrations", {{"file", "gone"}, {"applied", 1}}).Execute());
  ASSERT_TRUE(r.Run({"history-sync"}));
  EXPECT_EQ(out.str(), "The _migrations table was synced with the available migrations.\n");
  EXPECT_EQ(journalFiles(), (Strings{"a", "b"}));
  // Neither up nor history-sync asks for confirmation.
  EXPECT_TRUE(questions.empty());
}

// The question lists the names found, one per line after a leading line break, and gives their
// number, not the argument: "-1" finds both and asks about 2, although Down(-1) itself reverts
// nothing. Text that is not a number acts like 0, and even then the question is asked.
TEST_F(MigrationsCommandTest, DownAsksFirst) {
  struct Case {
    Strings args;
    bool answer;
    std::string question;
    std::string output;
    Strings left;
  } cases[] = {
      {{"down"}, true, "\nb\nDo you really want to revert the last 1 applied migration(s)?", "Reverted b\n", {"a"}},
      {{"down", "2"}, true, "\nb\na\nDo you really want to revert the last 2 applied migration(s)?",
       "Reverted b\nReverted a\n", {}},
      {{"down", "-1"}, true, "\nb\na\nDo you really want to revert the last 2 applied migration(s)?",
       "Reverted b\nReverted a\n", {}},
      {{"down", "0"}, true, "\n\nDo you really want to revert the last 0 applied migration(s)?",
       "No migrations to revert.\n", {"a", "b"}},
      {{"down", "many"}, true, "\n\nDo you really want to revert the last 0 applied migration(s)?",
       "No migrations to revert.\n", {"a", "b"}},
      {{"down", "2"}, false, "\nb\na\nDo you really want to revert the last 2 applied migration(s)?",
       "The command has been cancelled\n", {"a", "b"}},
  };
  for (const auto& c : cases) {
    setJournal({{"a", 1}, {"b", 2}});
    out.str("");
    questions.clear();
    auto r = runner(c.answer);
    // Run succeeds for a refused confirmation too; cancelling is not an error.
    ASSERT_TRUE(r.Run(c.args)) << c.args.back();
    EXPECT_EQ(questions, Strings{c.question}) << c.args.back();
    EXPECT_EQ(out.str(), c.output) << c.args.back();
    EXPECT_EQ(journalFiles(), c.left) << c.args.back();
  }
}

// The expected text wraps each success line in the escape codes for green and reset, with the line
// break outside them. The first run also gives the down command something to ask about.
TEST_F(MigrationsCommandTest, SuccessLinesAreGreenAndTheCancellationPlain) {
  color::setEnabledOverride(true);
  auto yes = runner(true);
  ASSERT_TRUE(yes.Run({"up"}));
  EXPECT_EQ(out.str(), "\x1b[32mApplied a\x1b[0m\n\x1b[32mApplied b\x1b[0m\n");
  out.str("");
  auto no = runner(false);
  ASSERT_TRUE(no.Run({"down"}));
  EXPECT_EQ(out.str(), "The command has been cancelled\n");
}

// The name is quoted in the error without its further arguments, and nothing is written to the
// output stream.
TEST_F(MigrationsCommandTest, UnknownCommandFails) {
  auto r = runner(true);
  Status st = r.Run({"sideways", "1"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported command: \"sideways\"");
  EXPECT_EQ(out.str(), "");
}

// --- the app's entry points ----------------------------------------------------------

// The process-wide lists outlive this test and are run by every later
// bootstrap of the test program, so their migrations only record while a
// test listens.
Trace* listening = nullptr;

void registerProcessWideMigrations() {
  // The lists keep equal names side by side, so registering twice in one process would run each
  // migration twice; the flag makes further calls do nothing.
  static std::once_flag once;
  std::call_once(once, [] {
    auto record = [](std::string entry) {
      return [entry](App&) -> Status {
        if (listening) listening->push_back(entry);
        return ok();
      };
    };
    // Answers false, so a later bootstrap or system run never applies 20_sys again once it is
    // journaled.
    auto condition = [](App&, MigrationsRunner&, const std::string& file) -> Result<bool> {
      if (listening) listening->push_back("asked:" + file);
      return false;
    };
    // The numbers put the system migration between the two app ones, so merging by name and
    // running one list after the other give different traces.
    ASSERT_TRUE(SystemMigrations().Add({record("up:20_sys"), nullptr, "20_sys", condition}));
    ASSERT_TRUE(AppMigrations().Register(record("up:10_app"), nullptr, "10_app"));
    ASSERT_TRUE(AppMigrations().Register(record("up:30_app"), nullptr, "30_app"));
  });
}

TEST_F(MigrationsRunnerTest, RunAllMigrationsInterleavesByNameWithoutConditions) {
  registerProcessWideMigrations();
  Trace trace;
  listening = &trace;
  Status all = app->RunAllMigrations();
  Status again = app->RunAllMigrations();
  Status system = app->RunSystemMigrations();
  // Cleared before the first assertion: a failing ASSERT leaves the test at once, and the pointer
  // would then refer to a destroyed trace.
  listening = nullptr;
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_TRUE(again);
  ASSERT_TRUE(system);
  // The first run applies all three, the second finds them journaled and asks nothing because the
  // merged list carries no conditions, and the system run adds the single question.
  EXPECT_EQ(trace, (Strings{"up:10_app", "up:20_sys", "up:30_app", "asked:20_sys"}))
      << "only the system list itself consults the condition";
  EXPECT_EQ(journalFiles(), (Strings{"10_app", "20_sys", "30_app"}));
}

TEST_F(MigrationsRunnerTest, RunAppMigrationsLeavesSystemMigrationsAlone) {
  registerProcessWideMigrations();
  Trace trace;
  listening = &trace;
  Status st = app->RunAppMigrations();
  listening = nullptr;
  ASSERT_TRUE(st);
  EXPECT_EQ(trace, (Strings{"up:10_app", "up:30_app"}));
  // 20_sys is absent from the journal as well, so it stays pending for a later system run.
  EXPECT_EQ(journalFiles(), (Strings{"10_app", "30_app"}));
}

}  // namespace
}  // namespace qs::core
