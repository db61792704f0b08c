// The fleet router's writes through the service API, against a store:
// request values of the wrong kind or out of range, the slot clean-up of a
// reservation made with a padded box id (and one an earlier release
// stored so), and the request's app after a hook of a gateway write fails.

#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/control/control_test_support.h"
#include "internal/control/gateway.h"

namespace tavix::control {
namespace {

using FleetWritesTest = testing::FleetAppTest;

// Builds the exact JSON of an error reply, with the code before the message. The texts are not
// escaped, so they must not contain quotes or backslashes.
std::string productError(std::string_view code, std::string_view message) {
  std::string body = R"({"error":{"code":")";
  body += code;
  body += R"(","message":")";
  body += message;
  body += R"("}})";
  return body;
}

// Sends each bad value to a stored row or a new slot, then checks that nothing changed, and ends
// with values just inside the limits.
TEST_F(FleetWritesTest, RequestValuesOfTheWrongKindOrRangeAreRefused) {
  auto placement = saved("placements", {{"slug", qs::Any("live-app")}, {"boxId", qs::Any("box-1")},
                                        {"status", qs::Any("active")}, {"tier", qs::Any("launch")},
                                        {"weight", qs::Any(int64_t{1})}});
  auto box = saved("boxes", {{"name", qs::Any("box-1")}, {"apiURL", qs::Any("https://api.fleet.example")},
                             {"status", qs::Any("down")}, {"capacityUnits", qs::Any(int64_t{10})}});
  const std::string placementPath = "collections/placements/records/" + placement->Id;
  const std::string boxPath = "collections/boxes/records/" + box->Id;
  // The numbers are passed as text and pasted in unquoted, because values such as 1e300 or 2^63 do
  // not fit the integer type a test would use for them.
  const auto reserve = [](std::string_view weight, std::string_view quotaApps) {
    std::string body = R"({"slug":"wide-app","boxId":"box-1","tier":"launch","weight":)";
    body += weight;
    body += R"(,"quotaApps":)";
    body += quotaApps;
    body += "}";
    return body;
  };
  // The reserve route has one message for every unusable field, so the cases for weight and for
  // quota expect the same text.
  const std::string reserveRefused = "slug, boxId, owner, tier, weight, and quotaApps are required";
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  // The messages show which check refused the value. 18446744073709551615 is 2^64-1 and cannot be
  // held as a signed integer, so it is "not an integer". 9223372036854775807 is 2^63-1, which can
  // be held and fails only the range of 0 to 1000000.
  const std::vector<Case> cases{
      {"placement status null", "PATCH", placementPath, R"({"status":null})", 400, "invalid-body",
       "placement status is invalid"},
      {"placement status a number", "PATCH", placementPath, R"({"status":5})", 400, "invalid-body",
       "placement status is invalid"},
      {"placement status a boolean", "PATCH", placementPath, R"({"status":true})", 400, "invalid-body",
       "placement status is invalid"},
      {"placement status an object", "PATCH", placementPath, R"({"status":{"is":"active"}})", 400, "invalid-body",
       "placement status is invalid"},
      {"placement status an unknown text", "PATCH", placementPath, R"({"status":"paused"})", 400, "invalid-body",
       "placement status is invalid"},
      {"capacity beyond a 64-bit integer", "PATCH", boxPath, R"({"capacityUnits":18446744073709551615})", 400,
       "invalid-body", "box capacityUnits must be an integer"},
      {"capacity at the 64-bit maximum", "PATCH", boxPath, R"({"capacityUnits":9223372036854775807})", 400,
       "invalid-body", "capacityUnits must be between 0 and 1000000"},
      {"capacity at the 64-bit minimum", "PATCH", boxPath, R"({"capacityUnits":-9223372036854775808})", 400,
       "invalid-body", "capacityUnits must be between 0 and 1000000"},
      {"weight far beyond an integer", "POST", "app-slots/reserve", reserve("1e300", "0"), 400, "invalid-body",
       reserveRefused},
      {"weight of 2^63", "POST", "app-slots/reserve", reserve("9223372036854775808", "0"), 400, "invalid-body",
       reserveRefused},
      {"quota far beyond an integer", "POST", "app-slots/reserve", reserve("1", "1e300"), 400, "invalid-body",
       reserveRefused},
      {"quota far below an integer", "POST", "app-slots/reserve", reserve("1", "-1e19"), 400, "invalid-body",
       reserveRefused},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.code, c.status) << c.what << ": " << r.body;
    // The body is searched and not compared as a whole, and the failing case is named because all
    // of them share this line.
    EXPECT_NE(r.body.find(productError(c.code, c.message)), std::string::npos) << c.what << ": " << r.body;
  }
  // The refusals must also leave the store alone: status and capacity still have the values they
  // were saved with.
  EXPECT_EQ(reload("placements", placement->Id)->GetString("status"), "active");
  EXPECT_EQ(reload("boxes", box->Id)->GetInt("capacityUnits"), 10);
  EXPECT_FALSE(app->FindFirstRecordByFilter(collection("placements"), "slug = 'wide-app'")) << "nothing reserved";

  // The same routes take the values in range.
  EXPECT_EQ(call("PATCH", placementPath, R"({"status":"migrating"})").code, 200);
  // The upper bound itself is allowed.
  EXPECT_EQ(call("PATCH", boxPath, R"({"capacityUnits":1000000})").code, 200);
  // -9223372036854775808 is -2^63 and still fits, while the -1e19 refused above lies below it.
  EXPECT_EQ(call("POST", "app-slots/reserve", reserve("1", "-9223372036854775808")).code, 200)
      << "the least 64-bit integer is a quota like any other";
}

// Follows one slot from reservation to removal. The box id is sent with blanks first and without
// them later, and both must mean the same box.
TEST_F(FleetWritesTest, ReservationWithAPaddedBoxIdIsCleanedUpByItsBox) {
  // The \t is an escape in the JSON text, so the server receives a real tab after the id.
  auto reserved = call("POST", "app-slots/reserve", R"({"slug":"pad-app","boxId":"  box-1\t","tier":"launch","weight":1})");
  ASSERT_EQ(reserved.code, 200) << reserved.body;
  auto slot = app->FindFirstRecordByFilter(collection("placements"), "slug = 'pad-app'");
  // The lookup must have found the slot before the lines below dereference it.
  ASSERT_TRUE(slot);
  EXPECT_EQ((*slot)->GetString("boxId"), "box-1");
  // The clean-up routes want the token of this reservation, so it is read from the store.
  const std::string token = (*slot)->GetString("reservationToken");

  // The slug is already reserved, so this succeeds only if the box is recognised as the one that
  // holds it.
  auto again = call("POST", "app-slots/reserve", R"({"slug":"pad-app","boxId":" box-1 ","tier":"launch","weight":1})");
  EXPECT_EQ(again.code, 200) << "the same box, padded or not: " << again.body;

  const std::string cleanup = R"({"slug":"pad-app","boxId":"box-1","token":")" + token + R"("})";
  // The abort takes two steps: begin-abort announces it and finalize-abort removes the slot. In
  // between, the box can list the slot with abortable.
  auto begun = call("POST", "app-slots/begin-abort", cleanup);
  EXPECT_EQ(begun.code, 200) << begun.body;
  auto swept = call("POST", "app-slots/abortable", R"({"boxId":"box-1"})");
  EXPECT_NE(swept.body.find("\"slug\":\"pad-app\""), std::string::npos) << swept.body;
  auto finalized = call("POST", "app-slots/finalize-abort", cleanup);
  EXPECT_EQ(finalized.code, 204) << finalized.body;
  EXPECT_FALSE(app->FindFirstRecordByFilter(collection("placements"), "slug = 'pad-app'")) << "the slot is gone";
}

// Slots an earlier release stored with the box id as sent, blanks and all
// (written by SQL, as that release left them): once a start has run, the
// box reserves, cleans up and sweeps them like any other.
TEST_F(FleetWritesTest, SlotsStoredWithAPaddedBoxIdByAnEarlierReleaseAreReachedAfterAStart) {
  // 32 characters is also the length of the tokens that newLeaseToken makes. The repeated letter
  // makes each easy to find in a reply.
  const std::string live(32, 'l');
  const std::string stale(32, 's');
  using Stored = std::tuple<std::string, std::string, std::string, std::string>;  // slug, box, token, expiry
  // One reservation expires far in the future and the other long ago, so a live and a stale slot
  // are both covered.
  for (const auto& [slug, box, token, expires] : std::vector<Stored>{
           {"old-live", "  box-1\t", live, "2999-01-01T00:00:00Z"},
           {"old-stale", " box-1 ", stale, "2000-01-01T00:00:00Z"}}) {
    // The slot is first saved in the regular way with the plain id, and only its box id is changed
    // afterwards.
    auto slot = saved("placements", {{"slug", qs::Any(slug)}, {"boxId", qs::Any("box-1")},
                                     {"status", qs::Any("reserved")}, {"tier", qs::Any("launch")},
                                     {"weight", qs::Any(int64_t{1})}, {"reservationToken", qs::Any(token)},
                                     {"reservationExpiresAt", qs::Any(expires)}});
    auto db = app->NonconcurrentDB();
    ASSERT_TRUE(db);
    // Plain SQL goes past the record layer, so the blanks are stored exactly as given.
    ASSERT_TRUE((*db)->NewQuery("UPDATE placements SET boxId = {:box} WHERE id = {:id}")
                    .Bind({{"box", box}, {"id", slot->Id}})
                    .Execute());
  }
  // SetUp has built the app once already, before these rows existed. This second run is the first
  // that can reach them.
  build();  // the start

  auto again = call("POST", "app-slots/reserve", R"({"slug":"old-live","boxId":"box-1","tier":"launch","weight":1})");
  EXPECT_EQ(again.code, 200) << again.body;
  // Finding the old token in the reply shows that the reservation was kept and not replaced by a
  // new one.
  EXPECT_NE(again.body.find(live), std::string::npos) << "the live reservation is the same: " << again.body;
  auto begun =
      call("POST", "app-slots/begin-abort", R"({"slug":"old-live","boxId":"box-1","token":")" + live + R"("})");
  EXPECT_EQ(begun.code, 200) << begun.body;
  // Both slots are listed although only old-live had its abort begun. The other one qualifies
  // because its reservation has expired.
  auto swept = call("POST", "app-slots/abortable", R"({"boxId":"box-1"})");
  EXPECT_NE(swept.body.find("\"slug\":\"old-stale\""), std::string::npos) << swept.body;
  EXPECT_NE(swept.body.find("\"slug\":\"old-live\""), std::string::npos) << swept.body;
  for (const auto& [slug, token] :
       std::vector<std::pair<std::string, std::string>>{{"old-live", live}, {"old-stale", stale}}) {
    // The stale slot is finalized without a begin-abort, and its own token is still needed.
    auto finalized = call("POST", "app-slots/finalize-abort",
                          R"({"slug":")" + slug + R"(","boxId":"box-1","token":")" + token + R"("})");
    EXPECT_EQ(finalized.code, 204) << slug << ": " << finalized.body;
  }
  // The ~ operator matches a part of the text, so this one filter covers both slugs.
  EXPECT_FALSE(app->FindFirstRecordByFilter(collection("placements"), "slug ~ 'old-'")) << "both slots are gone";
}

// A migration committed through the records gateway with a padded box id
// stores the id trimmed, as the slot routes compare it: the new box reaches
// its slot at once, not only after the next start.
TEST_F(FleetWritesTest, AMigrationCommittedWithAPaddedBoxIdStoresItTrimmed) {
  // The placement starts as migrating, and the request below finishes the move by setting active
  // and the new box together.
  auto placement = saved("placements", {{"slug", qs::Any("moving-app")}, {"boxId", qs::Any("box-1")},
                                        {"status", qs::Any("migrating")}, {"tier", qs::Any("launch")},
                                        {"weight", qs::Any(int64_t{1})}});
  auto committed = call("PATCH", "collections/placements/records/" + placement->Id,
                        R"({"status":"active","boxId":"  box-2\t"})");
  ASSERT_EQ(committed.code, 200) << committed.body;
  // Read back from the store, so the check is on what was saved and not on what the reply shows.
  EXPECT_EQ(reload("placements", placement->Id)->GetString("boxId"), "box-2");
}

// An exception skips the ordinary return path, so the handler has to put the request's app back
// while the exception passes through it.
TEST_F(FleetWritesTest, AGatewayWriteGivesTheRequestItsAppBackWhenAHookThrows) {
  auto placement = saved("placements", {{"slug", qs::Any("live-app")}, {"boxId", qs::Any("box-1")},
                                        {"status", qs::Any("active")}, {"tier", qs::Any("launch")},
                                        {"weight", qs::Any(int64_t{1})}});
  // The hook throws where it would normally return an error status, because a returned error would
  // not test the unwinding.
  app->OnRecordUpdateRequest().BindFunc([](qs::core::RecordRequestEvent&) -> qs::Status {
    throw std::runtime_error("hook failed");
  });
  // The handler is called directly and not through the mux, so that the exception reaches the
  // test. For that reason the path values and the identity are set by hand below.
  auto request = qs::router::testing::newRequest("PATCH", "/api/tavix/tavixd/collections/placements/records/" +
                                                              placement->Id, R"({"weight":2})");
  request.SetPathValue("collection", "placements");
  request.SetPathValue("id", placement->Id);
  qs::router::RecordingResponseWriter writer;
  // A separate copy of the pointer, needed to compare with what the event holds after the throw.
  const qs::core::AppPtr outer = app;
  qs::core::RequestEvent e(outer, &writer, &request);
  e.Auth = routerIdentity;
  // The cast drops a result that must otherwise be used. The exception type is the one the hook
  // throws, so it has to arrive unchanged.
  EXPECT_THROW((void)tavixdUpdateRecord(e), std::runtime_error);
  EXPECT_EQ(e.App, outer) << "later steps must not write through the rolled-back transaction";
  // The weight of 2 was not kept, so the update was undone together with its transaction.
  EXPECT_EQ(reload("placements", placement->Id)->GetInt("weight"), 1);
}

}  // namespace
}  // namespace tavix::control
