// The logs routes over entries written to the auxiliary database: the
// list with filters on data paths, the hourly counts, single entries, and
// the request log that successful reads leave out.

#include "framework/apis/logs_api.h"

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::record_api_testing {
namespace {

// Gives -999 for a value that is missing or not a number, so a comparison with an expected number
// fails instead of passing on a default of 0. A fraction is cut off.
int64_t logsNum(const Any& v) {
  return v.isInt() || v.isDouble() ? static_cast<int64_t>(v.numberAsDouble()) : -999;
}

// Each test starts with a built app and the token of a fresh superuser, which admin() sends along.
// Log entries are not written by SetUp, so a test can look at the state before them.
class LogsApiTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    token = tokenOf(createSuperuser());
    build();
  }

  Response admin(std::string_view target) { return serve("GET", target, token); }

  // Entries with a status each, written at once.
  void writeEntries() {
    // The three entries differ in level and status but share the kind "demo", by which the tests
    // pick them out from whatever else has been logged.
    app->Logger().Info("first", {{"status", 200}, {"kind", "demo"}});
    app->Logger().Warn("second", {{"status", 404}, {"kind", "demo"}});
    app->Logger().Error("third", {{"status", 500}, {"kind", "demo"}});
    // Writes out the entries the logger still holds; without this the queries that follow might
    // not find them in the database.
    ASSERT_TRUE(logHandler()->WriteAll());
  }

  std::string token;
};

TEST_F(LogsApiTest, ListFiltersSortsAndPages) {
  writeEntries();
  // The filter is percent-encoded because its quotes, "=" and ">" would otherwise be misread in
  // the query string. Sorting by message after created settles the order of entries made at the
  // same moment: "first", "second", "third".
  auto all = admin("/api/logs?filter=" + textfmt::percentEncode("data.kind='demo'") + "&sort=created,message");
  ASSERT_EQ(all.code, 200) << all.body;
  auto page = parsed(all);
  EXPECT_EQ(logsNum(at(page, "totalItems")), 3);
  EXPECT_EQ(logsNum(at(page, "perPage")), 30);
  EXPECT_EQ(text(at(page, "items.0.message")), "first");
  EXPECT_EQ(logsNum(at(page, "items.0.data.status")), 200);
  EXPECT_NE(all.body.find(R"({"id":")"), std::string::npos) << "entries keep their member order";

  // Statuses 404 and 500 pass the filter, which leaves 2 entries, and sorting by falling level
  // puts the error "third" before the warning "second".
  auto filtered = parsed(admin("/api/logs?filter=" + textfmt::percentEncode("data.status>=404") + "&sort=-level"));
  ASSERT_EQ(logsNum(at(filtered, "totalItems")), 2);
  EXPECT_EQ(text(at(filtered, "items.0.message")), "third");

  // With one entry per page, page 2 holds exactly one of the three. Skipping the total is reported
  // as -1, so it can't be mistaken for an empty result.
  auto paged = parsed(
      admin("/api/logs?filter=" + textfmt::percentEncode("data.kind='demo'") + "&perPage=1&page=2&skipTotal=1"));
  EXPECT_EQ(logsNum(at(paged, "totalItems")), -1);
  EXPECT_EQ(at(paged, "items").ifList()->size(), 1u);

  // The first filter names a field outside the allowed set, the second lacks its right-hand value;
  // both must be refused with the same general message.
  for (const std::string bad : {"userIp='x'", "data.status>"}) {
    auto refused = admin("/api/logs?filter=" + textfmt::percentEncode(bad));
    EXPECT_EQ(refused.code, 400) << bad;
    EXPECT_EQ(text(at(parsed(refused), "message")), "Something went wrong while processing your request.");
  }
}

TEST_F(LogsApiTest, StatsCountEntriesPerHour) {
  // Asked before anything of this kind is written, to show that no match gives an empty array with
  // status 200.
  auto none = admin("/api/logs/stats?filter=" + textfmt::percentEncode("data.kind='demo'"));
  EXPECT_EQ(none.code, 200);
  EXPECT_EQ(none.body, "[]\n");

  writeEntries();
  auto stats = admin("/api/logs/stats?filter=" + textfmt::percentEncode("data.status>=404"));
  ASSERT_EQ(stats.code, 200) << stats.body;
  EXPECT_TRUE(stats.body.starts_with(R"([{"date":")")) << stats.body;
  // The entries with 404 and 500 fall into one hour and are counted together as 2, under a date
  // cut to the full hour.
  EXPECT_EQ(logsNum(at(parsed(stats), "0.total")), 2);
  EXPECT_TRUE(text(at(parsed(stats), "0.date")).ends_with(":00:00.000Z"));

  auto invalid = admin("/api/logs/stats?filter=" + textfmt::percentEncode("status ~~ ("));
  EXPECT_EQ(invalid.code, 400);
  EXPECT_EQ(text(at(parsed(invalid), "message")), "Invalid filter format.");
}

TEST_F(LogsApiTest, ViewAndTheRequestLog) {
  writeEntries();
  auto list = parsed(admin("/api/logs?filter=" + textfmt::percentEncode("message='second'")));
  const std::string id = text(at(list, "items.0.id"));
  ASSERT_FALSE(id.empty());

  auto one = admin("/api/logs/" + id);
  ASSERT_EQ(one.code, 200);
  EXPECT_EQ(text(at(parsed(one), "message")), "second");
  // 4 is the level of a warning, as "second" was logged with Warn.
  EXPECT_EQ(logsNum(at(parsed(one), "level")), 4);

  auto missing = admin("/api/logs/nope");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(text(at(parsed(missing), "message")), "The requested resource wasn't found.");

  // Only the failed read is in the request log.
  auto logs = settledRequestLogs(1);
  // The list and the single entry were read with success and left no trace, so the 404 for "nope"
  // is the one request logged.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Data.Get("url").asString(), "/api/logs/nope");

  // Without a token the group's guard refuses the request before the list handler runs.
  EXPECT_EQ(serve("GET", "/api/logs").code, 401);
}

}  // namespace
}  // namespace qs::apis::record_api_testing
