/*
 * Checks that two reading routes stay cheap when invocation rows are large. The fixture runs a
 * handler against a recorded response while collecting its SQL, a helper picks out statements that
 * fetch whole invocation rows, and the test compares both the SQL and the JSON answer. It stores
 * one finished and one pending run, so the projection has to show both while the live-bundles
 * answer depends on the pending one alone.
 */
#include <gtest/gtest.h>

#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/router_test_support.h"
#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/http_invoke.h"
#include "internal/appfunction/management.h"
#include "internal/appfunction/queue.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {
namespace {

namespace core = qs::core;

// Builds on the deployed-function fixture, which supplies the app, the registrar and the
// definition that the test enqueues.
class ProjectionTest : public testing::DeployedFunctionTest {
 protected:
  // The answer of a handler, with the statements it ran.
  qs::Any call(qs::Status (*handler)(Registrar&, core::RequestEvent&), std::vector<std::string>& statements) {
    auto request = qs::router::testing::newRequest("GET", "/api/tavix/functions-runtime");
    qs::router::RecordingResponseWriter writer;
    core::RequestEvent e(app, &writer, &request);
    // The assignment replaces what an earlier call left in statements, so each check sees only the
    // SQL of its own handler.
    statements = statementsOf([&] { EXPECT_TRUE(handler(*registrar, e)); });
    EXPECT_EQ(writer.Code(), 200) << writer.BodyText();
    auto parsed = qs::json::parseAny(writer.BodyText());
    EXPECT_TRUE(parsed) << writer.BodyText();
    // The expectations above do not stop the test, so an unparsable body yields a default value;
    // the caller's isMap assertion then ends the test before it reads into the projection.
    return parsed ? *parsed : qs::Any();
  }
};

// Statements that read whole invocation rows, payloads and results included.
std::vector<std::string> wholeInvocationReads(const std::vector<std::string>& statements) {
  std::vector<std::string> out;
  for (const auto& sql : statements) {
    // Matches by text: the table name together with a star column list. A COUNT(*) over the same
    // table contains neither pattern and is let through, as the projection's failure count needs.
    if (sql.find("qs_function_invocations") != std::string::npos &&
        (sql.find(".*") != std::string::npos || sql.find("SELECT *") != std::string::npos)) {
      out.push_back(sql);
    }
  }
  return out;
}

// The runtime projection and the live bundles answer from the few columns
// they show, never from the payloads and results of the rows.
TEST_F(ProjectionTest, TheProjectionAndTheLiveBundlesReadOnlyTheColumnsTheyAnswer) {
  // Large enough that reading whole rows would be costly, yet still accepted by enqueueInvocation,
  // whose payload limit also covers the JSON around the text.
  const std::string large(900000, 'p');
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    EnqueueRequest req{.Trigger = "function", .Event = qs::Any(large)};
    auto id = enqueueInvocation(*app, req, def);
    ASSERT_TRUE(id) << id.error().message();
    ids.push_back(*id);
  }
  // The first one finished with a large result and a log line.
  auto done = app->FindFirstRecordByData(collection(kInvocationsCollection), "invocationId", qs::Any(ids[0])).value();
  done->Set("status", qs::Any("succeeded"));
  done->Set("attempt", qs::Any(1));
  done->Set("durationMs", qs::Any(42));
  // The result column holds JSON text, hence the quotes around the filler.
  done->Set("result", qs::Any("\"" + std::string(900000, 'r') + "\""));
  done->Set("logs", qs::Any(std::string("{\"level\":\"info\"}\n")));
  // Saving the record directly leaves the queue counter as it was, still counting two active runs.
  // The assertions below therefore rest on the rows and not on the usage counts.
  ASSERT_TRUE(app->Save(done));

  std::vector<std::string> statements;
  const qs::Any projection = call(runtimeProjection, statements);
  EXPECT_EQ(wholeInvocationReads(statements), std::vector<std::string>{});
  ASSERT_TRUE(projection.isMap());
  const auto& items = projection.asMap().at("invocations").asList();
  ASSERT_EQ(items.size(), 2u);
  std::map<std::string, qs::Any::Map> byId;
  // Indexed by invocation id because two runs created almost together give no dependable list
  // position.
  for (const auto& item : items) byId[item.asMap().at("invocationId").asString()] = item.asMap();
  const auto& finished = byId.at(ids[0]);
  EXPECT_EQ(finished.at("id"), qs::Any(done->Id));
  EXPECT_EQ(finished.at("functionId"), qs::Any("alpha"));
  EXPECT_EQ(finished.at("trigger"), qs::Any("function"));
  EXPECT_EQ(finished.at("status"), qs::Any("succeeded"));
  EXPECT_EQ(finished.at("attempt").numberAsDouble(), 1);
  EXPECT_EQ(finished.at("durationMs").numberAsDouble(), 42);
  EXPECT_EQ(finished.at("logs"), qs::Any("{\"level\":\"info\"}\n"));
  EXPECT_FALSE(finished.at("created").asString().empty());
  // One entry for each name in kListedColumns, so a column added there has to be counted here. It
  // also shows that payload and result did not slip into the item.
  EXPECT_EQ(finished.size(), 14u);
  EXPECT_EQ(byId.at(ids[1]).at("status"), qs::Any("pending"));
  const auto& usage = projection.asMap().at("usage").asMap();
  // The second run is still pending, so there is an oldest active row to report.
  EXPECT_TRUE(usage.contains("oldestActiveAt"));

  const qs::Any live = call(handleLiveBundles, statements);
  EXPECT_EQ(wholeInvocationReads(statements), std::vector<std::string>{});
  // The finished run no longer holds its bundle live; the single expected hash comes from the
  // pending run.
  EXPECT_EQ(live, qs::Any(qs::Any::Map{{"bundleHashes", qs::Any(qs::Any::List{qs::Any(testing::kBundleA)})}}));
}

}  // namespace
}  // namespace tavix::appfunction
