#include "internal/appfunction/queue.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/history.h"
#include "internal/appfunction/queue_loop.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {
namespace {

using testing::declaration;
namespace core = qs::core;

class QueueTest : public testing::DeployedFunctionTest {
 protected:
  core::RecordPtr counter() { return queueCounter(*app).value(); }

  void setLimit(std::string_view field, int64_t value) {
    auto c = counter();
    c->Set(field, qs::Any(value));
    // Stored as it is: older rows may hold values the fields now refuse.
    ASSERT_TRUE(app->SaveNoValidate(c));
  }

  static EnqueueRequest request(qs::Any event = qs::Any("tick")) {
    return EnqueueRequest{.Trigger = "function", .Event = std::move(event)};
  }
};

TEST_F(QueueTest, AdmittedInvocationIsStoredWithItsCounts) {
  EnqueueRequest req = request(qs::Any(qs::Any::Map{{"b", qs::Any(1)}, {"a", qs::Any("<x>")}}));
  req.WebhookLineage = {"app-1"};
  auto id = enqueueInvocation(*app, req, def);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(RE2::FullMatch(*id, "fn_[0-9a-f]{32}"));
  auto row = app->FindFirstRecordByData(collection(kInvocationsCollection), "invocationId", qs::Any(*id)).value();
  EXPECT_EQ(row->GetString("status"), "pending");
  EXPECT_EQ(row->GetString("payload"), R"({"event":{"a":"\u003cx\u003e","b":1},"webhookLineage":["app-1"]})");
  EXPECT_EQ(row->GetString("lineage"), R"({"functions":["alpha"],"depth":1})");
  const int64_t bytes = row->GetInt("payloadBytes");
  EXPECT_EQ(bytes, static_cast<int64_t>(row->GetString("payload").size() + capabilitiesJSON(def.Caps).size() +
                                        row->GetString("lineage").size()));
  auto c = counter();
  EXPECT_EQ(c->GetInt("activeRows"), 1);
  EXPECT_EQ(c->GetInt("activeBytes"), bytes);
  EXPECT_NE(*id, enqueueInvocation(*app, request(), def).value());
}

TEST_F(QueueTest, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    std::function<void(EnqueueRequest&, Definition&)> edit;
    const qs::Sentinel* want;
  };
  const Case cases[] = {
      {"disabled", [](EnqueueRequest&, Definition& d) { d.Enabled = false; }, &ErrFunctionDisabled},
      {"depth 7 admits one more",
       [](EnqueueRequest& r, Definition&) { r.Parent = {{"a", "b", "c", "d", "e", "f", "g"}, 7, 0}; }, nullptr},
      {"depth 8",
       [](EnqueueRequest& r, Definition&) { r.Parent = {{"a", "b", "c", "d", "e", "f", "g", "h"}, 8, 0}; },
       &ErrLineageRejected},
      {"already in the chain", [](EnqueueRequest& r, Definition&) { r.Parent = {{"alpha"}, 1, 0}; },
       &ErrLineageRejected},
  };
  for (const auto& c : cases) {
    EnqueueRequest req = request();
    Definition d = def;
    c.edit(req, d);
    const int64_t before = count(kInvocationsCollection);
    auto id = enqueueInvocation(*app, req, d);
    if (!c.want) {
      EXPECT_TRUE(id) << c.what;
      continue;
    }
    ASSERT_FALSE(id) << c.what;
    EXPECT_TRUE(qs::is(id.error(), *c.want)) << c.what << ": " << id.error().message();
    EXPECT_EQ(count(kInvocationsCollection), before) << c.what;
  }
}

TEST_F(QueueTest, PayloadLimitIsOneMebibyteOfJSON) {
  // {"event":"…"} is 12 bytes around the text.
  auto id = enqueueInvocation(*app, request(qs::Any(std::string(kMaxPayloadBytes - 12, 'x'))), def);
  EXPECT_TRUE(id) << id.error().message();
  auto over = enqueueInvocation(*app, request(qs::Any(std::string(kMaxPayloadBytes - 11, 'x'))), def);
  ASSERT_FALSE(over);
  EXPECT_TRUE(qs::is(over.error(), ErrPayloadTooLarge));
}

TEST_F(QueueTest, QueueCapacityCountsRowsAndBytes) {
  setLimit("limitQueueRows", 1);
  ASSERT_TRUE(enqueueInvocation(*app, request(), def));
  auto full = enqueueInvocation(*app, request(), def);
  ASSERT_FALSE(full);
  EXPECT_TRUE(qs::is(full.error(), ErrQueueFull));
  setLimit("limitQueueRows", 0);  // reads as the default again
  setLimit("limitQueueBytes", counter()->GetInt("activeBytes") + 10);
  auto bytes = enqueueInvocation(*app, request(), def);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(qs::is(bytes.error(), ErrQueueFull));
}

TEST_F(QueueTest, ASecondFireOfOneScheduledKeyIsNotAnError) {
  EnqueueRequest req = request();
  req.Trigger = "schedule";
  req.ScheduledKey = "alpha:518e93774d2b04dd:2026-01-05T02:00:00Z";
  auto first = enqueueInvocation(*app, req, def);
  ASSERT_TRUE(first && !first->empty());
  const auto before = counter()->GetInt("activeBytes");
  auto second = enqueueInvocation(*app, req, def);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(counter()->GetInt("activeRows"), 1);
  EXPECT_EQ(counter()->GetInt("activeBytes"), before);
}

TEST_F(QueueTest, InsideACallersTransactionRowAndCountsStandOrFallTogether) {
  // A counter write that fails after the row was written (the counter row
  // vanishes under it): the caller records the failure and commits its own
  // work, and no invocation row is left without its count.
  app->OnRecordCreateExecute({std::string(kInvocationsCollection)}).BindFunc([](core::RecordEvent& e) -> qs::Status {
    QS_TRY(e.Next());
    QS_ASSIGN_OR_RETURN(auto db, e.App->NonconcurrentDB());
    return db->NewQuery("DELETE FROM {{qs_function_queue_counters}}").Execute().has_value()
               ? qs::ok()
               : qs::fail("counter delete failed");
  });
  (void)counter();
  qs::Error seen("");
  auto st = app->RunInTransaction([&](core::App& tx) -> qs::Status {
    auto id = enqueueInvocation(tx, request(), def);
    if (!id) seen = id.error();
    return qs::ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(seen.message(), "function queue counter row is missing");
  EXPECT_EQ(count(kInvocationsCollection), 0);
  EXPECT_EQ(count(kCountersCollection), 1);
}

TEST_F(QueueTest, RecomputeRebuildsTheUsageCounts) {
  ASSERT_TRUE(enqueueInvocation(*app, request(), def));
  ASSERT_TRUE(enqueueInvocation(*app, request(), def));
  auto c = counter();
  const int64_t bytes = c->GetInt("activeBytes");
  c->Set("activeRows", qs::Any(40));
  c->Set("historyRows", qs::Any(3));
  ASSERT_TRUE(app->Save(c));
  ASSERT_TRUE(recomputeQueueCounter(*app));
  c = counter();
  EXPECT_EQ(c->GetInt("activeRows"), 2);
  EXPECT_EQ(c->GetInt("activeBytes"), bytes);
  EXPECT_EQ(c->GetInt("historyRows"), 0);
}

TEST_F(QueueTest, QuotaUpdateAndDefaults) {
  RuntimeQuota q = defaultRuntimeQuota();
  q.Concurrency = 9;
  auto refused = updateRuntimeQuota(*app, q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid function runtime quota");
  EXPECT_EQ(runtimeQuotaFromCounter(counter().get()), defaultRuntimeQuota());
  setLimit("limitConcurrency", -3);
  EXPECT_EQ(runtimeQuotaFromCounter(counter().get()).Concurrency, 1);
  EXPECT_EQ(runtimeQuotaFromCounter(nullptr), defaultRuntimeQuota());
}

TEST_F(QueueTest, ExecutionSlotsFollowTheConcurrencyQuota) {
  EXPECT_TRUE(registrar->tryAcquireExecution());
  EXPECT_FALSE(registrar->tryAcquireExecution());
  registrar->releaseExecution();
  EXPECT_TRUE(registrar->tryAcquireExecution());
  registrar->releaseExecution();
  registrar->releaseExecution();
  EXPECT_EQ(registrar->runningExecutions(), 0);

  // A new quota counts once the registrar forgets the limit it read.
  RuntimeQuota quota = defaultRuntimeQuota();
  quota.Concurrency = 2;
  ASSERT_TRUE(updateRuntimeQuota(*app, quota));
  registrar->forgetConcurrency();
  EXPECT_TRUE(registrar->tryAcquireExecution());
  EXPECT_TRUE(registrar->tryAcquireExecution());
  EXPECT_FALSE(registrar->tryAcquireExecution());
}

// A quota change that commits, and clears the kept limit, while a read of
// the counter row is under way: the read's late result must not be kept
// over the new quota. The read here is the first one, which creates the
// row; the change lands as that creation commits.
TEST_F(QueueTest, AQuotaChangeDuringALimitReadIsNotUndone) {
  {
    auto db = app->NonconcurrentDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->NewQuery("DELETE FROM {{qs_function_queue_counters}}").Execute());
  }
  registrar->forgetConcurrency();
  bool changed = false;
  app->OnRecordAfterCreateSuccess({std::string(kCountersCollection)}).BindFunc([&](core::RecordEvent& e) {
    if (!changed) {
      changed = true;
      RuntimeQuota quota = defaultRuntimeQuota();
      quota.Concurrency = 3;
      EXPECT_TRUE(updateRuntimeQuota(*app, quota));
      registrar->forgetConcurrency();  // what the committed quota save does
    }
    return e.Next();
  });
  EXPECT_TRUE(registrar->tryAcquireExecution());  // began under the old quota of 1
  ASSERT_TRUE(changed);
  EXPECT_TRUE(registrar->tryAcquireExecution());
  EXPECT_TRUE(registrar->tryAcquireExecution());
  EXPECT_FALSE(registrar->tryAcquireExecution());
  EXPECT_EQ(registrar->runningExecutions(), 3);
}

TEST_F(QueueTest, DropsAreCountedUpToTheLimit) {
  EXPECT_TRUE(markDrop(*app, "", "ignored"));
  auto row = app->FindRecordById(kFunctionsCollection, def.RecordID).value();
  row->Set("droppedCount", qs::Any(int64_t{2147483647}));
  ASSERT_TRUE(app->Save(row));
  ASSERT_TRUE(markDrop(*app, def.RecordID, std::string(1200, 'e')));
  row = app->FindRecordById(kFunctionsCollection, def.RecordID).value();
  EXPECT_EQ(row->GetInt("droppedCount"), 2147483647);
  EXPECT_EQ(row->GetString("lastStatus"), "dropped");
  EXPECT_EQ(row->GetString("lastError").size(), 1000u);
  EXPECT_FALSE(row->GetString("lastDroppedAt").empty());
}

// What the clean-up removes, and the write that commits while it does.
struct CleanupCase {
  const char* name;
  bool byAge;            // rows past retention; else a history over its row quota
  bool finishMeanwhile;  // the competing write finishes a pending row; else it enqueues one
};

class CleanupTest : public QueueTest, public ::testing::WithParamInterface<CleanupCase> {
 protected:
  core::RecordPtr enqueue() {
    auto id = enqueueInvocation(*app, request(), def);
    EXPECT_TRUE(id) << id.error().message();
    return app->FindFirstRecordByData(collection(kInvocationsCollection), "invocationId", qs::Any(id.value_or("")))
        .value_or(nullptr);
  }

  struct Counts {
    int64_t activeRows, activeBytes, historyRows, historyBytes;
    friend bool operator==(const Counts&, const Counts&) = default;
    friend void PrintTo(const Counts& c, std::ostream* os) {
      *os << "active " << c.activeRows << " rows / " << c.activeBytes << " bytes, history " << c.historyRows
          << " rows / " << c.historyBytes << " bytes";
    }
  };
  Counts counts() {
    auto c = counter();
    return {c->GetInt("activeRows"), c->GetInt("activeBytes"), c->GetInt("historyRows"), c->GetInt("historyBytes")};
  }
};

// The clean-up deletes rows batch by batch while enqueues and finishes go
// on; the counts it leaves must be what the rows are, not what they were
// when it began.
TEST_P(CleanupTest, CountsWrittenMeanwhileSurvive) {
  const CleanupCase& c = GetParam();
  for (int i = 0; i < 6; ++i) {
    auto row = enqueue();
    ASSERT_TRUE(row);
    ASSERT_TRUE(terminalize(*app, *row, "succeeded", "", "", qs::Any("done")));
  }
  const core::RecordPtr pending = enqueue();
  ASSERT_TRUE(pending);
  if (c.byAge) {
    auto db = app->NonconcurrentDB();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->NewQuery("UPDATE {{qs_function_invocations}} SET [[created]] = '2020-01-01 00:00:00.000Z' "
                                "WHERE [[status]] = 'succeeded'")
                    .Execute());
  } else {
    setLimit("limitHistoryRows", 2);
  }

  bool competed = false;
  app->OnRecordAfterDeleteSuccess({std::string(kInvocationsCollection)}).BindFunc([&](core::RecordEvent& e) {
    if (!competed) {
      competed = true;
      if (c.finishMeanwhile) {
        EXPECT_TRUE(terminalize(*app, *pending, "succeeded", "", "", qs::Any("late")));
      } else {
        EXPECT_TRUE(enqueue());
      }
    }
    return e.Next();
  });

  cleanup(*registrar);
  ASSERT_TRUE(competed) << "the clean-up deleted nothing";
  const Counts left = counts();
  ASSERT_TRUE(recomputeQueueCounter(*app));
  EXPECT_EQ(left, counts()) << "the counts left differ from a recount of the rows";
  EXPECT_EQ(left.activeRows, c.finishMeanwhile ? 0 : 2);
  if (c.byAge) {
    EXPECT_EQ(count(kInvocationsCollection, "status = 'succeeded'"), c.finishMeanwhile ? 1 : 0);
  } else {
    EXPECT_EQ(left.historyRows, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deletions, CleanupTest,
    ::testing::Values(CleanupCase{"TrimWhileEnqueued", false, false}, CleanupCase{"TrimWhileFinished", false, true},
                      CleanupCase{"RetentionWhileEnqueued", true, false},
                      CleanupCase{"RetentionWhileFinished", true, true}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

// A trim may have thousands of rows to delete at start: they go in batches,
// each taking its rows off the counts in one change, not with a counter
// read and a counter write for every row.
TEST_F(QueueTest, ATrimTouchesTheCountsOncePerBatchNotPerRow) {
  constexpr int kFinished = 150, kKept = 10;
  for (int i = 0; i < kFinished; ++i) {
    auto id = enqueueInvocation(*app, request(), def);
    ASSERT_TRUE(id) << id.error().message();
    auto row = app->FindFirstRecordByData(collection(kInvocationsCollection), "invocationId", qs::Any(*id)).value();
    ASSERT_TRUE(terminalize(*app, *row, "succeeded", "", "", qs::Any("done")));
  }
  setLimit("limitHistoryRows", kKept);

  const auto statements = statementsOf([&] { cleanup(*registrar); });
  const auto counterStatements =
      std::count_if(statements.begin(), statements.end(),
                    [](const std::string& sql) { return sql.find("qs_function_queue_counters") != std::string::npos; });
  EXPECT_LT(counterStatements, (kFinished - kKept) / 10);
  EXPECT_EQ(count(kInvocationsCollection), kKept);
  EXPECT_EQ(counter()->GetInt("historyRows"), kKept);
  const int64_t historyBytes = counter()->GetInt("historyBytes");
  ASSERT_TRUE(recomputeQueueCounter(*app));
  EXPECT_EQ(counter()->GetInt("historyBytes"), historyBytes);
}

TEST(Lineage, ScopesNestAndEnd) {
  EXPECT_EQ(lineageFromContext(), InvocationLineage{});
  {
    LineageScope scope({{"a"}, 1, 0});
    EXPECT_EQ(lineageFromContext().Functions, std::vector<std::string>{"a"});
  }
  EXPECT_EQ(lineageFromContext().Depth, 0);
}

// A webhook's function run is queued inside the webhook's transaction; the
// queue loop is woken once that committed (it would find no row before),
// and not at all when it rolled back.
TEST_F(QueueTest, AWebhookRunWakesTheQueueOnceItsTransactionCommitted) {
  const appwebhook::EnqueueWebhookFunc enqueue = webhookEnqueuer(registrar);
  (void)registrar->takeWake();
  const appwebhook::WebhookFunctionRun run{.functionID = "alpha", .endpointID = "ep", .eventID = "evt", .eventType = "t"};
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "rolled back");
    auto st = app->RunInTransaction([&](core::App& tx) -> qs::Status {
      QS_TRY(enqueue(tx, run));
      EXPECT_FALSE(registrar->takeWake()) << "woken before the row is visible";
      return commit ? qs::ok() : qs::fail("the event failed");
    });
    EXPECT_EQ(st.has_value(), commit);
    EXPECT_EQ(registrar->takeWake(), commit);
  }
  // Outside a transaction the row is there at once.
  ASSERT_TRUE(enqueue(*app, run));
  EXPECT_TRUE(registrar->takeWake());
}

}  // namespace
}  // namespace tavix::appfunction
