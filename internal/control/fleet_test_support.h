/*
 * Builds a store for each test, signs in as the router and sends requests to the fleet service
 * API. SetUp creates the collections, then saves the router identity, takes its token, registers
 * the routes and builds the mux, in that order, because each step uses the ones before it. Tests
 * then seed rows with saved(), send JSON with call() and look at the outcome with reload(). The
 * unique indexes are part of the setup because they turn a double assignment into a failed save.
 */
#pragma once

// A bootstrapped control-plane app for the fleet service API's tests: the
// fleet collections with the fields and unique indexes the handlers rely
// on, the routes under /api/tavix/tavixd/ served by an in-memory mux, and
// a verified router identity with its token.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "internal/control/schema_steps.h"
#include "internal/control/tavixd_service.h"

namespace tavix::control::testing {

// A test suite that overrides SetUp must call this one first, or the collections and the token
// will be missing.
class FleetAppTest : public qs::apis::testing::ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // A failed ASSERT in the base class returns only from the base's own SetUp, so it has to be
    // checked here before app is used.
    if (HasFatalFailure()) return;
    // These are the members of a JSON object without its braces, as ensureField is given them
    // together with the field's name.
    constexpr std::string_view kText = R"("type":"text")";
    constexpr std::string_view kInt = R"("type":"number","onlyInt":true)";
    constexpr std::string_view kCreated = R"("type":"autodate","onCreate":true)";
    constexpr std::string_view kUpdated = R"("type":"autodate","onCreate":true,"onUpdate":true)";
    auto services = qs::core::NewAuthCollection("tavixd_services");
    addFields(*services, {{"scope", kText}, {"boxId", kText}});
    ASSERT_TRUE(app->Save(services));

    auto boxes = qs::core::NewBaseCollection("boxes");
    addFields(*boxes, {{"name", kText},
                       {"apiURL", kText},
                       {"publicIP", kText},
                       {"originHost", kText},
                       {"token", kText},
                       {"capacityUnits", kInt},
                       {"status", kText},
                       {"created", kCreated},
                       {"updated", kUpdated}});
    ASSERT_TRUE(app->Save(boxes));

    auto placements = qs::core::NewBaseCollection("placements");
    addFields(*placements, {{"slug", R"("type":"text","required":true)"},
                            {"boxId", R"("type":"text","required":true)"},
                            {"owner", kText},
                            {"status", kText},
                            {"tier", R"("type":"text","max":64)"},
                            {"weight", kInt},
                            {"billingSelected", R"("type":"bool")"},
                            {"reservationToken", kText},
                            {"reservationExpiresAt", kText},
                            {"pendingTier", kText},
                            {"pendingWeight", kInt},
                            {"tierChangeToken", kText},
                            {"tierChangeExpiresAt", kText},
                            {"created", kCreated},
                            {"updated", kUpdated}});
    // One placement per slug, whatever its status or owner.
    placements->AddIndex("idx_placements_slug", true, "slug", "");
    ASSERT_TRUE(app->Save(placements));

    auto allocations = qs::core::NewBaseCollection("dedicated_allocations");
    addFields(*allocations, {{"accountId", R"("type":"text","required":true)"},
                             {"subscriptionId", R"("type":"text","required":true)"},
                             {"subscriptionItemId", R"("type":"text","required":true)"},
                             {"unitIndex", R"("type":"number","required":true,"onlyInt":true,"min":1)"},
                             {"desiredState", R"("type":"text","required":true)"},
                             {"state", R"("type":"text","required":true)"},
                             {"assignedSlug", kText},
                             {"boxId", kText},
                             {"lastError", kText},
                             {"created", kCreated},
                             {"updated", kUpdated}});
    // A subscription item can have several servers, told apart by unitIndex. The same unit cannot
    // be stored twice.
    allocations->AddIndex("idx_dedicated_allocation_unit", true, "subscriptionItemId, unitIndex", "");
    // The condition leaves out empty box ids, so any number of allocations can wait for their box
    // while no box belongs to two of them.
    allocations->AddIndex("idx_dedicated_allocation_box", true, "boxId", "boxId != ''");
    // Only active allocations compete for a slug. An ended one may still carry it while a new one
    // takes it over, and that is the order in which the reserve route saves them.
    allocations->AddIndex("idx_dedicated_allocation_slug", true, "assignedSlug",
                          "assignedSlug != '' AND desiredState = 'active'");
    ASSERT_TRUE(app->Save(allocations));

    auto router = createAuthRecord("tavixd_services", "router@services.test");
    router->SetVerified(true);
    router->Set("scope", "router");
    ASSERT_TRUE(app->Save(router));
    // The token is taken once the identity is verified, scoped and saved, so it belongs to the
    // stored record.
    routerToken = tokenOf(router);
    routerIdentity = router;

    registerTavixdService(*app, nullptr);
    build();
  }

  // A record of the collection with the values given, saved.
  qs::core::RecordPtr saved(std::string_view collectionName,
                            std::initializer_list<std::pair<std::string, qs::Any>> values) {
    auto r = qs::core::NewRecord(collection(collectionName));
    for (const auto& [key, value] : values) r->Set(key, value);
    // A failed save is reported but does not stop the test, and the record is returned even so.
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // The stored record as it is now; null when it is gone.
  qs::core::RecordPtr reload(std::string_view collectionName, const std::string& id) {
    // Any failed lookup gives null, so a test that expects the record to be there can dereference
    // the result directly.
    auto found = app->FindRecordById(collectionName, id);
    return found ? *found : nullptr;
  }

  // A JSON request of the router to the fleet service API.
  qs::apis::testing::Response call(std::string method, std::string_view path, std::string body) {
    // The path is given relative to the service's prefix and without a leading slash.
    auto r = request(std::move(method), "/api/tavix/tavixd/" + std::string(path), std::move(body));
    r.Headers.Set("Content-Type", "application/json");
    // The token is sent as it is, without a scheme word before it.
    r.Headers.Set("Authorization", routerToken);
    return serve(std::move(r));
  }

  std::string routerToken;
  qs::core::RecordPtr routerIdentity;

 private:
  // An ASSERT in here leaves only this function. SetUp goes on, and the test is still marked as
  // failed.
  static void addFields(qs::core::Collection& c,
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    for (const auto& [name, settings] : fields) {
      auto added = ensureField(c, name, settings);
      ASSERT_TRUE(added) << name << ": " << added.error().message();
    }
  }
};

}  // namespace tavix::control::testing
