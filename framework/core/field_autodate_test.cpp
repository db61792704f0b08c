/*
 * Checks when the autodate field writes its own timestamp, when it leaves a value alone, and how
 * its two flags are validated. The value tests put the field in a collection, create a record and
 * call Intercept directly with a stub as the row write, so the stub decides whether the write
 * succeeds. The steps of the stamping test share one record and build on each other's result, so
 * their order matters. The settings test also needs a stored collection to compare the changed
 * flags with.
 */
#include "framework/core/field_autodate.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"
#include "framework/tools/types/any_object.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using types::DateTime;

class AutodateFieldTest : public testing::NoDBAppTest {};

TEST_F(AutodateFieldTest, OrdinarySetterIgnoresValues) {
  auto f = newField<AutodateField>("updated");
  auto r = NewRecord(makeCollection({f}));
  r->Set("updated", Any("2024-01-01 00:00:00.000Z"));
  EXPECT_TRUE(r->GetDateTime("updated").IsZero());
  // The ignored value must not turn up among the record's custom data either.
  EXPECT_TRUE(r->CustomData().empty());
  // SetRaw goes around the field's setter, which makes it the way to give an autodate field a
  // value by hand.
  r->SetRaw("updated", types::toAny(DateTime::parse("2024-01-01")));
  EXPECT_EQ(r->GetDateTime("updated"), DateTime::parse("2024-01-01"));
  EXPECT_TRUE(f->ValidateValue(ctx, *app, *r));
  EXPECT_EQ(f->FindSetter("updated+"), nullptr);
}

TEST_F(AutodateFieldTest, StampsOnTheRowWrite) {
  auto created = newField<AutodateField>("created");
  created->OnCreate = true;
  auto updated = newField<AutodateField>("updated");
  updated->OnCreate = true;
  updated->OnUpdate = true;
  auto r = NewRecord(makeCollection({created, updated}));
  const auto ok = [] { return Status(); };

  const DateTime before = types::NowDateTime();
  ASSERT_TRUE(created->Intercept(ctx, *app, *r, "createExecute", ok));
  ASSERT_TRUE(updated->Intercept(ctx, *app, *r, "createExecute", ok));
  const DateTime stamped = r->GetDateTime("created");
  // "Not before" rather than "after", since two readings of the clock may give the same instant.
  EXPECT_FALSE(stamped.Before(before));
  // The stamp is also kept on the record under a prefixed key; comparing the two tells a stamp
  // from a value set by hand.
  EXPECT_EQ(r->GetDateTime(std::string(kAutodateLastKeyPrefix) + "created"), stamped);

  // An update stamps only the field with onUpdate.
  ASSERT_TRUE(created->Intercept(ctx, *app, *r, "updateExecute", ok));
  ASSERT_TRUE(updated->Intercept(ctx, *app, *r, "updateExecute", ok));
  EXPECT_EQ(r->GetDateTime("created"), stamped);
  EXPECT_FALSE(r->GetDateTime("updated").Before(stamped));

  // A value given through the raw setter stays.
  const DateTime chosen = DateTime::parse("2020-05-05 05:05:05.000Z");
  // SetRaw changes the field but not the prefixed key, so the two differ and the update keeps
  // 2020-05-05. Afterwards the key holds that date as well.
  r->SetRaw("updated", types::toAny(chosen));
  ASSERT_TRUE(updated->Intercept(ctx, *app, *r, "updateExecute", ok));
  EXPECT_EQ(r->GetDateTime("updated"), chosen);
  EXPECT_EQ(r->GetDateTime(std::string(kAutodateLastKeyPrefix) + "updated"), chosen);

  // Other actions only run.
  int calls = 0;
  ASSERT_TRUE(updated->Intercept(ctx, *app, *r, "validate", [&] {
    ++calls;
    return Status();
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r->GetDateTime("updated"), chosen);
}

TEST_F(AutodateFieldTest, FailedWriteIsStampedAnewNextTime) {
  auto f = newField<AutodateField>("created");
  f->OnCreate = true;
  auto r = NewRecord(makeCollection({f}));
  // The stamp is set even though the write fails, and the write's error comes back unchanged.
  auto st = f->Intercept(ctx, *app, *r, "createExecute", [] { return Status(fail("write failed")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write failed");
  const DateTime first = r->GetDateTime("created");
  EXPECT_FALSE(first.IsZero());
  ASSERT_TRUE(f->Intercept(ctx, *app, *r, "createExecute", [] { return Status(); }));
  EXPECT_FALSE(r->GetDateTime("created").Before(first)) << "the retry finds both equal and stamps again";
}

class AutodateSettingsTest : public testing::FieldsAppTest {};

TEST_F(AutodateSettingsTest, Flags) {
  auto f = newField<AutodateField>("updated");
  f->Id = "autodate1";
  auto c = makeCollection({f});
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *c)),
            (std::map<std::string, std::string>{{"onCreate", "validation_required"},
                                                {"onUpdate", "validation_required"}}));
  const Status st = f->ValidateSettings(ctx, *app, *c);
  const auto* errs = validation::asErrors(st.error());
  EXPECT_EQ(errs->find("onCreate")->message(), "either onCreate or onUpdate must be enabled");

  f->OnUpdate = true;
  EXPECT_TRUE(f->ValidateSettings(ctx, *app, *c));

  // A stored system field cannot switch a flag.
  f->System = true;
  f->OnCreate = true;
  // Stored with both flags on, so turning onUpdate off below is the single difference. onCreate
  // stays on, which keeps the "either flag" rule out of the result.
  storeCollection(*c);
  f->OnUpdate = false;
  auto codes = testing::settingsCodes(f->ValidateSettings(ctx, *app, *c));
  EXPECT_EQ(codes, (std::map<std::string, std::string>{{"onUpdate", "validation_values_mismatch"}}));
  // Not a system field: changes are fine.
  f->System = false;
  EXPECT_TRUE(f->ValidateSettings(ctx, *app, *c));
}

}  // namespace
}  // namespace qs::core
