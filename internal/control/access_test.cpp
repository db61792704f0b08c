/*
 * Checks how stored per-tier app counts are read back: which keys and numbers survive, and in what
 * form. Each case stores a map in a real record, so the values also pass through the JSON field
 * before recordAppTierCapacity sees them.
 */
#include "internal/control/access.h"

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/field_json.h"
#include "framework/core/record.h"

namespace tavix::control::tier_capacity {
namespace {

// The collection is built once and shared by all cases; the record is new on each call, so no case
// sees another's counts.
qs::core::RecordPtr accountWithCapacity(qs::Any::Map capacity) {
  static const auto users = [] {
    auto c = qs::core::NewAuthCollection("users");
    auto f = std::make_shared<qs::core::JSONField>();
    f->Name = "appTierCapacity";
    c->Fields.Add(f);
    return c;
  }();
  auto r = qs::core::NewRecord(users);
  r->Set("appTierCapacity", qs::Any(std::move(capacity)));
  return r;
}

TEST(RecordAppTierCapacity, KeepsOnlyNamedTiersWithAWholeCount) {
  struct Case {
    const char* what;
    qs::Any::Map stored;
    std::map<std::string, int64_t> read;
  };
  // 9007199254740991 is 2^53 - 1, the upper limit. The number 3 is kept, but the string "3" is not
  // converted.
  const std::vector<Case> cases = {
      {"key trimmed and lower-cased", {{" Grow ", qs::Any(int64_t{3})}}, {{"grow", 3}}},
      {"unlimited kept, zero and below -1 dropped",
       {{"grow", qs::Any(int64_t{-1})}, {"launch", qs::Any(int64_t{0})}, {"scale", qs::Any(int64_t{-2})}},
       {{"grow", -1}}},
      {"a key of blanks names no tier", {{"   ", qs::Any(int64_t{2})}, {"", qs::Any(int64_t{4})}}, {}},
      {"a count no integer holds", {{"grow", qs::Any(1e300)}, {"launch", qs::Any(-1e300)}}, {}},
      {"a fraction", {{"grow", qs::Any(2.5)}}, {}},
      {"the largest exact count", {{"grow", qs::Any(9007199254740991.0)}}, {{"grow", 9007199254740991}}},
      {"not a number", {{"grow", qs::Any("3")}}, {}},
  };
  for (const auto& c : cases) {
    // Whole maps are compared, so an entry that should have been dropped fails the case too.
    EXPECT_EQ(recordAppTierCapacity(*accountWithCapacity(c.stored)), c.read) << c.what;
  }
}

}  // namespace
}  // namespace tavix::control::tier_capacity
