// Stored and client-given times may name any year up to 9999, beyond the
// clock's nanosecond range (2262): every check of such a time against now
// must answer instead of overflowing.

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/field_json.h"
#include "framework/core/field_text.h"
#include "framework/core/record.h"
#include "internal/control/access.h"
#include "internal/control/billing_ledger.h"
#include "internal/control/rfc3339.h"

namespace tavix::control::far_dates {
namespace {

using namespace std::chrono;

// The half second makes these checks cover a fractional part as well as a far year, and the
// deletion test below expects this exact text back.
constexpr const char* kFar = "9999-12-31T23:59:59.5Z";
constexpr const char* kPast = "2020-01-01T00:00:00Z";

// Noon UTC on 15 June 2026, fixed so that the expected results do not depend on the day the tests
// run.
const Clock::time_point kNow = Clock::time_point(sys_days(year(2026) / 6 / 15) + hours(12));

template <class F>
std::shared_ptr<F> field(std::string name) {
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  return f;
}

// Builds an unsaved record, so no app or database is needed. The collection is made on the first
// call and shared by later ones, so a field that a new case sets has to be added here too.
qs::core::RecordPtr account(std::initializer_list<std::pair<const char*, std::string>> values) {
  static const auto users = [] {
    auto c = qs::core::NewAuthCollection("users");
    for (const char* name : {"planBillingState", "planPeriodEnd", "planGraceEndsAt", "planLastStripeSyncAt"}) {
      c->Fields.Add(field<qs::core::TextField>(name));
    }
    c->Fields.Add(field<qs::core::JSONField>("billingDeletionAttempt"), field<qs::core::JSONField>("stripeCheckoutAttempt"));
    return c;
  }();
  auto r = qs::core::NewRecord(users);
  for (const auto& [key, value] : values) r->Set(key, value);
  return r;
}

TEST(FarDates, InstantBeforeComparesInSeconds) {
  struct Case {
    const char* time;
    bool before;
  };
  // Year 1 lies below the clock's nanosecond range just as 9999 lies above it, so both ends are
  // covered. The last two cases fix the boundary: an equal instant is not before, while a single
  // nanosecond more is, so the fraction must still count when the seconds are equal.
  const std::vector<Case> cases = {
      {kFar, true},
      {"0001-01-01T00:00:00Z", false},
      {"2026-06-15T12:00:00Z", false},
      {"2026-06-15T12:00:00.000000001Z", true},
  };
  for (const auto& c : cases) EXPECT_EQ(instantBefore(kNow, *parseRfc3339(c.time)), c.before) << c.time;
}

TEST(FarDates, PlanAccessWithYear9999Times) {
  struct Case {
    const char* what;
    qs::core::RecordPtr account;
    bool allowed;
  };
  // The two long canceling cases differ only in the sync time: with the period open until 9999, a
  // sync from 2020 is still refused. The grace cases carry no sync time at all and turn on
  // planGraceEndsAt alone.
  const std::vector<Case> cases = {
      {"active, synced in 9999", account({{"planBillingState", "active"}, {"planLastStripeSyncAt", kFar}}), true},
      {"canceling until 9999", account({{"planBillingState", "canceling"}, {"planPeriodEnd", kFar}, {"planLastStripeSyncAt", kFar}}),
       true},
      {"canceling, stale sync", account({{"planBillingState", "canceling"}, {"planPeriodEnd", kFar}, {"planLastStripeSyncAt", kPast}}),
       false},
      {"grace until 9999", account({{"planBillingState", "grace"}, {"planGraceEndsAt", kFar}}), true},
      {"grace ended", account({{"planBillingState", "grace"}, {"planGraceEndsAt", kPast}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(controlPlanAccessAllowed(*c.account, kNow), c.allowed) << c.what;
}

TEST(FarDates, DeletionHoldAndCheckoutPendingUntil9999) {
  // The same attempt is checked with a far and a past pendingUntil, so only that time can account
  // for the different answers.
  auto hold = activeBillingDeletion(
      *account({{"billingDeletionAttempt", std::string(R"({"token":"tok","pendingUntil":")") + kFar + "\"}"}}), kNow);
  EXPECT_TRUE(hold.active);
  EXPECT_EQ(hold.pendingUntil, kFar);
  EXPECT_FALSE(activeBillingDeletion(
                   *account({{"billingDeletionAttempt", std::string(R"({"token":"tok","pendingUntil":")") + kPast + "\"}"}}),
                   kNow)
                   .active);

  stripeCheckoutAttempt attempt;
  attempt.product = "plan";
  attempt.token = "tok";
  attempt.quantity = 1;
  attempt.pendingUntil = kFar;
  // The largest 64-bit value, so converting it to any finer unit would overflow. The attempt must
  // still be reported as pending.
  attempt.sessionExpiresAt = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(activeCheckoutPending(*account({{"stripeCheckoutAttempt", encodeCheckoutAttempt(attempt)}}), kNow));
}

}  // namespace
}  // namespace tavix::control::far_dates
