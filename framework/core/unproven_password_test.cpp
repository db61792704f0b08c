// The memory of passwords chosen before their record's address was proven.

#include <string>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "framework/core/unproven_password.h"

namespace qs::core::testing {
namespace {

class UnprovenPasswordTest : public SchemaAppTest {
 protected:
  RecordPtr newUser(const std::string& email, bool verified) {
    auto r = NewRecord(*app->FindCachedCollectionByNameOrId("users"));
    r->SetEmail(email);
    r->SetPassword("1234567890");
    r->SetVerified(verified);
    EXPECT_TRUE(app->Save(r));
    return r;
  }

  bool unproven(const Record& r) {
    auto got = PasswordUnproven(*app, r);
    EXPECT_TRUE(got) << got.error().message();
    return got && *got;
  }
};

// An unverified record's password is always unproven; a verified one's
// only with the marker, so a verified record as an earlier build stored
// it (no marker) keeps its password as its owner's.
TEST_F(UnprovenPasswordTest, AVerifiedRecordsPasswordIsUnprovenOnlyWithTheMarker) {
  auto pending = newUser("pending@example.com", false);
  auto proven = newUser("proven@example.com", true);
  EXPECT_TRUE(unproven(*pending));
  EXPECT_FALSE(unproven(*proven)) << "no marker, as earlier builds stored it";

  ASSERT_TRUE(MarkPasswordUnproven(*app, *proven));
  ASSERT_TRUE(MarkPasswordUnproven(*app, *proven)) << "marking twice is marking once";
  EXPECT_TRUE(unproven(*proven));
  ASSERT_TRUE(ForgetUnprovenPassword(*app, *proven));
  EXPECT_FALSE(unproven(*proven));
  ASSERT_TRUE(ForgetUnprovenPassword(*app, *pending));
  EXPECT_TRUE(unproven(*pending)) << "unverified stays unproven";
}

// A marker goes with its record, and all of a collection's with it; no
// other record's marker is touched.
TEST_F(UnprovenPasswordTest, AMarkerGoesWithItsRecordOrItsCollection) {
  auto gone = newUser("gone@example.com", true);
  auto stays = newUser("stays@example.com", true);
  ASSERT_TRUE(MarkPasswordUnproven(*app, *gone));
  ASSERT_TRUE(MarkPasswordUnproven(*app, *stays));
  ASSERT_TRUE(app->Delete(gone));
  auto db = app->DB();
  ASSERT_TRUE(db);
  auto count = [&] { return (*db)->NewQuery("SELECT COUNT(*) FROM _unprovenPasswords").Scalar()->toInt(); };
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(unproven(*stays));

  auto members = NewAuthCollection("members");
  ASSERT_TRUE(app->Save(members));
  auto member = NewRecord(members);
  member->SetEmail("member@example.com");
  member->SetPassword("1234567890");
  member->SetVerified(true);
  ASSERT_TRUE(app->Save(member));
  ASSERT_TRUE(MarkPasswordUnproven(*app, *member));
  EXPECT_EQ(count(), 2);
  ASSERT_TRUE(app->Delete(members));
  EXPECT_EQ(count(), 1);
  EXPECT_TRUE(unproven(*stays));
}

}  // namespace
}  // namespace qs::core::testing
