// What an update of a record writes: the columns it changed since it was
// read, so that a column it did not touch keeps what another save wrote
// meanwhile.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/field_number.h"
#include "framework/core/field_test_support.h"
#include "framework/core/field_text.h"

namespace qs::core {
namespace {

using testing::newField;

// Gives each test a notes collection with one stored row, n1. Tests load that row twice to stand
// for two requests that overlap.
class RecordUpdateColumnsTest : public testing::FieldsAppTest {
 protected:
  void SetUp() override {
    FieldsAppTest::SetUp();
    // A fatal failure in the base setup returns from that function alone, so this one has to check
    // for it before it uses the app.
    if (HasFatalFailure()) return;
    auto id = newField<TextField>("id");
    id->PrimaryKey = true;
    id->Required = true;
    id->Pattern = std::string(kDefaultIdPattern);
    auto c = testing::makeCollection({id, newField<TextField>("title"), newField<TextField>("body"),
                                      newField<NumberField>("count")},
                                     "notes", "notes_col");
    storeCollection(*c);
    // The table is made by hand, so its columns must match the four fields above.
    exec("CREATE TABLE notes (id TEXT PRIMARY KEY NOT NULL, title TEXT DEFAULT '' NOT NULL, "
         "body TEXT DEFAULT '' NOT NULL, count NUMERIC DEFAULT 0 NOT NULL)");
    exec("INSERT INTO notes (id, title, body, count) VALUES ('n1', 'title 0', 'body 0', 0)");
  }

  // Reads the row anew on each call, so two loads give two records that do not see each other's
  // unsaved changes. A failed read marks the test as failed and gives null.
  RecordPtr load() {
    auto r = app->FindRecordById("notes", "n1");
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : nullptr;
  }
  void save(const RecordPtr& r) {
    auto st = app->Save(r);
    ASSERT_TRUE(st) << st.error().message();
  }
};

TEST_F(RecordUpdateColumnsTest, AnUpdateWritesTheColumnsItChanged) {
  struct Case {
    const char* name;
    // Works on the record `mine`, read first; `other` stands for another
    // request that saves in between.
    std::function<void(const RecordPtr& mine, const RecordPtr& other)> steps;
    std::string title, body;
    int64_t count;
  };
  const std::vector<Case> cases{
      {"a column another save changed in between is kept",
       [&](const RecordPtr& mine, const RecordPtr& other) {
         other->Set("body", Any("body 1"));
         save(other);
         // Here mine still holds body 0 from its own read; its save has to write title without
         // putting that old body back.
         mine->Set("title", Any("title 1"));
         save(mine);
       },
       "title 1", "body 1", 0},
      {"a value set back after an earlier save is written again",
       [&](const RecordPtr& mine, const RecordPtr&) {
         mine->Set("title", Any("title 1"));
         save(mine);
         // This is the value first read, but the row now holds title 1, so a comparison with the
         // first read alone would skip the write.
         mine->Set("title", Any("title 0"));
         save(mine);
       },
       "title 0", "body 0", 0},
      {"a modifier applies to the value read",
       [&](const RecordPtr& mine, const RecordPtr& other) {
         // The stored count goes from 0 to 5, and the later save of mine, which still holds 0,
         // must not put it back.
         other->Set("count+", Any(int64_t{5}));
         save(other);
         mine->Set("body", Any("body 1"));
         save(mine);
       },
       "title 0", "body 1", 5},
      {"a copy keeps what its source already wrote",
       [&](const RecordPtr& mine, const RecordPtr&) {
         mine->Set("title", Any("title 1"));
         save(mine);
         // The copy must know that title 1 was written; otherwise title 0 would look unchanged
         // since the read and the row would keep title 1.
         auto copy = mine->Clone();
         copy->Set("title", Any("title 0"));
         save(copy);
       },
       "title 0", "body 0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one row, so it goes back to its starting values before each of them.
    exec("UPDATE notes SET title = 'title 0', body = 'body 0', count = 0 WHERE id = 'n1'");
    auto mine = load();
    auto other = load();
    c.steps(mine, other);
    auto stored = load();
    EXPECT_EQ(stored->GetString("title"), c.title);
    EXPECT_EQ(stored->GetString("body"), c.body);
    EXPECT_EQ(stored->GetInt("count"), c.count);
  }
}

TEST_F(RecordUpdateColumnsTest, AHookThatChangesAFieldWritesIt) {
  // The hook sets body before e.Next() carries the update on, so the columns to write must be
  // picked after this point. The save of other, with title 0, passes through it without a change.
  app->OnRecordUpdate().BindFunc([](RecordEvent& e) {
    if (e.Record->GetString("title") == "stamp") e.Record->Set("body", Any("stamped"));
    return e.Next();
  });
  auto mine = load();
  auto other = load();
  other->Set("count", Any(int64_t{7}));
  save(other);
  mine->Set("title", Any("stamp"));
  save(mine);
  auto stored = load();
  EXPECT_EQ(stored->GetString("body"), "stamped");
  EXPECT_EQ(stored->GetInt("count"), 7);
}

TEST_F(RecordUpdateColumnsTest, ARecordMadeHereWritesEveryColumn) {
  auto r = NewRecord(load()->Collection());
  r->Set("id", Any("n2"));
  r->Set("title", Any("new"));
  save(r);
  // Saved again with a value back at its empty one: the row holds what
  // the insert wrote, so the update writes it too.
  r->Set("title", Any(""));
  save(r);
  auto stored = app->FindRecordById("notes", "n2");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)->GetString("title"), "");
}

}  // namespace
}  // namespace qs::core
