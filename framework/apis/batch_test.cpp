/*
 * Sends batches to POST /api/batch and checks both the answer and what is left in the tables,
 * since a refused batch has to leave nothing behind. The fixture prepares a "notes" collection and
 * enables batches; a test then adds its own collections, settings or hooks, calls build() and
 * sends requests. Hooks on record creation let the tests look into a running sub-request, delay it
 * past a limit or make another write compete with it. Row counts and stored values are read after
 * the answer has come back.
 */
#include "framework/apis/batch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/core/field_number.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::apis {
namespace batch_test {

using record_api_testing::at;
using record_api_testing::parsed;
using record_api_testing::Part;
using record_api_testing::RecordApiTest;
using record_api_testing::Response;
using record_api_testing::text;

// Base for the tests below: a "notes" collection with a required title and a "files" field, plus
// helpers that change the batch settings and send a batch as JSON.
class BatchTest : public RecordApiTest {
 protected:
  void SetUp() override {
    RecordApiTest::SetUp();
    // A fatal failure in the base SetUp ends just that function, so without this check the code
    // below would go on with a half-prepared app.
    if (HasFatalFailure()) return;
    auto notes = core::NewBaseCollection("notes");
    notes->Fields.Add(textField("title", false, true), fileField("files", 3));
    notes->ListRule = notes->ViewRule = notes->CreateRule = notes->UpdateRule = notes->DeleteRule = "";
    saveCollection(notes);
    // Default bounds for the tests; those that need a tighter limit call enableBatch again, which
    // overwrites all four settings.
    enableBatch(50, 3);
  }

  void enableBatch(int64_t maxRequests, int64_t timeout, int64_t maxBodySize = 0) {
    editSettings([&](core::SettingsRecord& s) {
      s.Batch.Enabled = true;
      s.Batch.MaxRequests = maxRequests;
      s.Batch.Timeout = timeout;
      s.Batch.MaxBodySize = maxBodySize;
    });
  }

  Response batch(const std::string& body, const std::string& token = "") {
    return send("POST", "/api/batch", body, token);
  }

  // The title is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
  static std::string create(const std::string& title) {
    return R"({"method":"POST","url":"/api/collections/notes/records","body":{"title":")" + title + R"("}})";
  }
};

// There are two ways to be refused with the same 403: the switch is off, or it is on with a
// maximum of 0. The second shows that 0 means none allowed and not unlimited.
TEST_F(BatchTest, RefusedWhileDisabled) {
  build();
  struct Case {
    const char* name;
    bool enabled;
    int64_t maxRequests;
  };
  for (const auto& c : std::vector<Case>{{"disabled", false, 50}, {"no requests allowed", true, 0}}) {
    SCOPED_TRACE(c.name);
    // Changed after build(), while SetUp had enabled batches, so the refusal also shows that the
    // endpoint goes by the settings in force when the request arrives.
    editSettings([&](core::SettingsRecord& s) {
      s.Batch.Enabled = c.enabled;
      s.Batch.MaxRequests = c.maxRequests;
    });
    auto r = batch("{\"requests\":[" + create("a") + "]}");
    EXPECT_EQ(r.code, 403);
    EXPECT_EQ(text(at(parsed(r), "message")), "Batch requests are not allowed.");
  }
  EXPECT_EQ(count("notes"), 0);
}

// Runs with a limit of 2 requests, so the three creates of the "too many" case are one over it.
TEST_F(BatchTest, InvalidBatchData) {
  enableBatch(2, 3);
  build();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string message;
    std::string path;  // in the answer's data
    std::string code;
  };
  // Two kinds of refusal are listed. Data that can be read but breaks a rule names the field in
  // the answer, with the entry's index where one entry is at fault, as in data.requests.0.url;
  // data that cannot be read has just a message. The lower-case method is refused by the
  // endpoint's own validation, although runInternalRequest would upper-case it.
  const std::vector<Case> cases = {
      {"empty body", "", 400, "Invalid batch request data.", "data.requests.code", "validation_required"},
      {"empty list", R"({"requests":[]})", 400, "Invalid batch request data.", "data.requests.code",
       "validation_required"},
      {"too many", "{\"requests\":[" + create("a") + "," + create("b") + "," + create("c") + "]}", 400,
       "Invalid batch request data.", "data.requests.code", "validation_length_too_long"},
      {"lower-case method", R"({"requests":[{"method":"post","url":"/api/collections/notes/records"}]})", 400,
       "Invalid batch request data.", "data.requests.0.method.code", "validation_in_invalid"},
      {"missing url", R"({"requests":[{"method":"POST"}]})", 400, "Invalid batch request data.",
       "data.requests.0.url.code", "validation_required"},
      {"not JSON", "{", 400, "Failed to read the submitted batch data.", "", ""},
      {"requests not a list", R"({"requests":{"a":1}})", 400, "Failed to read the submitted batch data.", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = batch(c.body);
    EXPECT_EQ(r.code, c.status) << r.body;
    const Any body = parsed(r);
    EXPECT_EQ(text(at(body, "message")), c.message);
    // The unreadable bodies have no field to look up, so their path is left out of the table.
    if (!c.path.empty()) {
      EXPECT_EQ(text(at(body, c.path)), c.code) << r.body;
    }
  }
  // The error also carries the limit that was exceeded, here the 2 set above, for a client to show
  // or act on.
  auto tooMany = parsed(batch("{\"requests\":[" + create("a") + "," + create("b") + "," + create("c") + "]}"));
  EXPECT_EQ(at(tooMany, "data.requests.params.max").asDouble(), 2);
}

// The first two creates are fine and the third is refused by validation. The answer must point at
// index 2 and carry that sub-request's own status, message and field errors, and the two good
// records must be gone again.
TEST_F(BatchTest, AFailedSubRequestRollsBackTheWholeBatch) {
  build();
  auto r = batch("{\"requests\":[" + create("first") + "," + create("second") + "," + create("") + "]}");
  ASSERT_EQ(r.code, 400) << r.body;
  const Any body = parsed(r);
  EXPECT_EQ(text(at(body, "message")), "Batch transaction failed.");
  EXPECT_EQ(text(at(body, "data.requests.2.code")), "batch_request_failed") << r.body;
  EXPECT_EQ(text(at(body, "data.requests.2.message")), "Batch request failed.");
  EXPECT_EQ(at(body, "data.requests.2.response.status").asDouble(), 400);
  EXPECT_EQ(text(at(body, "data.requests.2.response.message")), "Failed to create record.");
  EXPECT_EQ(text(at(body, "data.requests.2.response.data.title.code")), "validation_required");
  EXPECT_EQ(at(body, "data").asMap().size(), 1u) << "only the failed index";
  EXPECT_EQ(count("notes"), 0) << "nothing of the batch is kept";

  // A request that matches no record action fails at its index.
  auto unknown = batch(R"({"requests":[)" + create("x") + R"(,{"method":"GET","url":"/api/collections/notes/records"}]})");
  ASSERT_EQ(unknown.code, 400);
  const Any unknownBody = parsed(unknown);
  EXPECT_EQ(at(unknownBody, "data.requests.1.response.status").asDouble(), 500)
      << "the earlier sub-request answers its continuation's plain failure: " << unknown.body;
  // The text of ErrUnknownBatchAction is internal and must not reach the client.
  EXPECT_EQ(unknown.body.find("unknown batch request action"), std::string::npos);
  EXPECT_EQ(count("notes"), 0);
}

// One batch covers the four record actions, with the upsert in both its forms. Entries 1 and 3
// write the same record, so the final title "patched" shows that they ran in list order.
TEST_F(BatchTest, CreateUpsertUpdateAndDelete) {
  auto existing = saveRecord("notes", {{"title", Any("old")}});
  auto doomed = saveRecord("notes", {{"title", Any("doomed")}});
  build();
  const std::string body = R"({"requests":[)" + create("new") + R"(,
      {"method":"PUT","url":"/api/collections/notes/records?fields=id,title","body":{"id":")" + existing->Id +
                           R"(","title":"upserted"}},
      {"method":"PUT","url":"/api/collections/notes/records","body":{"id":"nosuchrecord123","title":"fresh"}},
      {"method":"PATCH","url":"/api/collections/notes/records/)" + existing->Id + R"(","body":{"title":"patched"}},
      {"method":"DELETE","url":"/api/collections/notes/records/)" + doomed->Id + R"("}]})";
  auto r = batch(body);
  ASSERT_EQ(r.code, 200) << r.body;
  const Any results = parsed(r);
  ASSERT_EQ(results.asList().size(), 5u);
  EXPECT_EQ(text(at(results, "0.body.title")), "new");
  EXPECT_EQ(at(results, "0.status").asDouble(), 200);
  EXPECT_EQ(text(at(results, "1.body.title")), "upserted");
  // The upsert was sent with fields=id,title, so exactly two keys come back; the query has to
  // survive the rewriting of PUT to PATCH.
  EXPECT_EQ(at(results, "1.body").asMap().size(), 2u) << "the sub-request's own query applies";
  EXPECT_EQ(text(at(results, "2.body.id")), "nosuchrecord123") << "an upsert of a missing id creates it";
  EXPECT_EQ(text(at(results, "3.body.title")), "patched");
  // A delete answers 204 without a body, which appears as null in the result list.
  EXPECT_TRUE(at(results, "4.body").isNull());
  EXPECT_EQ(at(results, "4.status").asDouble(), 204);
  EXPECT_EQ(find("notes", existing->Id)->GetString("title"), "patched");
  EXPECT_EQ(find("notes", doomed->Id), nullptr);
  // Two records were stored before, the batch adds "new" and "fresh" and deletes "doomed": 2 + 2 -
  // 1 = 3.
  EXPECT_EQ(count("notes"), 3);
}

// The timeout is set to 1, far below the 20 seconds the hook is willing to wait, so the batch runs
// out of time inside its second create.
TEST_F(BatchTest, TimeoutAnswers400AndCommitsNothing) {
  enableBatch(50, 1);
  // Atomic because the hook may run on another thread than the test body that reads these flags.
  std::atomic<bool> hookDone{false};
  std::atomic<bool> cancelled{false};
  app->OnRecordCreateRequest({"notes"}).BindFunc([&](core::RecordRequestEvent& e) -> Status {
    if (e.Record->GetString("title") != "slow") return e.Next();
    // A sub-request that runs past the timeout is told through its Done.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Works as a sleep that can be interrupted: nobody notifies the condition variable and the
    // predicate stays false, so the wait ends with a stop request or after 20 seconds.
    cv.wait_for(lock, e.Req->Request->Done, std::chrono::seconds(20), [] { return false; });
    // Tells the two ends of the wait apart; it stays false if the 20 seconds simply ran out.
    cancelled = e.Req->Request->Done.stop_requested();
    // Goes on with the create even after the cancellation, so the test also covers a handler that
    // does not give up by itself.
    Status st = e.Next();
    hookDone = true;
    return st;
  });
  build();
  auto r = batch("{\"requests\":[" + create("fast") + "," + create("slow") + "]}");
  EXPECT_EQ(r.code, 400) << r.body;
  const Any body = parsed(r);
  EXPECT_EQ(text(at(body, "message")), "Batch transaction failed.");
  // A timeout is blamed on no single entry, so no index is reported.
  EXPECT_TRUE(at(body, "data").asMap().empty()) << r.body;
  // The late sub-request was cancelled and had ended before the rollback
  // and the answer: nothing of the batch runs on after it.
  EXPECT_TRUE(cancelled.load());
  EXPECT_TRUE(hookDone.load());
  // The "fast" create had finished before the timeout and has to be rolled back as well.
  EXPECT_EQ(count("notes"), 0);
}

// The sub-request tries to replace three headers. The custom one must get through, while the
// forwarded address and the login must stay those of the outer request.
TEST_F(BatchTest, SubRequestsKeepTheCallersCredentialsAndClientAddress) {
  struct Seen {
    std::string forwarded, custom, auth, info;
  } seen;
  // Records what the create handler is given, which is the merged request that runInternalRequest
  // built.
  app->OnRecordCreateRequest({"notes"}).BindFunc([&](core::RecordRequestEvent& e) -> Status {
    seen.forwarded = e.Req->Request->Headers.Get("X-Forwarded-For");
    seen.custom = e.Req->Request->Headers.Get("X-Custom");
    seen.auth = e.Req->Auth ? e.Req->Auth->Id : "";
    auto info = e.Req->RequestInfo();
    seen.info = info ? (*info)->Context : "";
    return e.Next();
  });
  build();
  auto su = createSuperuser();
  // The two protected names are written in lower case on purpose: they are recognised only if the
  // names are made canonical before the comparison.
  auto r = request("POST", "/api/batch",
                   R"({"requests":[{"method":"POST","url":"/api/collections/notes/records","body":{"title":"x"},
                       "headers":{"x-forwarded-for":"9.9.9.9","X-Custom":"mine","authorization":"bogus"}}]})");
  r.Headers.Set("Content-Type", "application/json");
  r.Headers.Set("Authorization", tokenOf(su));
  r.Headers.Set("X-Forwarded-For", "1.2.3.4");
  auto answer = serve(std::move(r));
  ASSERT_EQ(answer.code, 200) << answer.body;
  EXPECT_EQ(seen.forwarded, "1.2.3.4");
  EXPECT_EQ(seen.custom, "mine");
  EXPECT_EQ(seen.auth, su->Id);
  // The batch runs its sub-requests under the info context "batch", which hooks and rules can tell
  // from a direct request.
  EXPECT_EQ(seen.info, "batch");
}

// Files are assigned to entries by their part name, which may be written as requests.0.files or
// requests[1].files. The two parts that share the second name must arrive together as a list under
// "files".
TEST_F(BatchTest, MultipartUploadsReachTheirSubRequest) {
  build();
  auto r = sendMultipart(
      "POST", "/api/batch",
      {Part{"@jsonPayload",
            R"({"requests":[{"method":"POST","url":"/api/collections/notes/records","body":{"title":"first"}},
                            {"method":"POST","url":"/api/collections/notes/records","body":{"title":"second"}}]})",
            {}},
       Part{"requests.0.files", "one", "one.txt"}, Part{"requests[1].files", "two", "two.txt"},
       Part{"requests[1].files", "three", "three.txt"}});
  ASSERT_EQ(r.code, 200) << r.body;
  const Any results = parsed(r);
  auto first = find("notes", text(at(results, "0.body.id")));
  auto second = find("notes", text(at(results, "1.body.id")));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->GetStringSlice("files").size(), 1u);
  // Only the beginning of the stored name is compared, because the rest of it is not fixed by the
  // upload.
  EXPECT_TRUE(first->GetStringSlice("files")[0].starts_with("one")) << first->GetStringSlice("files")[0];
  EXPECT_EQ(second->GetStringSlice("files").size(), 2u);
}

// Checks the limit of 100 bytes twice: once against the announced length and once against the
// bytes actually read.
TEST_F(BatchTest, BodyLimitFromTheSettings) {
  enableBatch(50, 3, 100);
  build();
  auto r = request("POST", "/api/batch", "{\"requests\":[" + create("a") + "]}");
  r.Headers.Set("Content-Type", "application/json");
  // The body itself has 92 bytes and would fit, so the 413 can come only from the announced 101.
  r.ContentLength = 101;
  EXPECT_EQ(serve(std::move(r)).code, 413);

  // A body longer than it says is cut off while it is read.
  auto longer = request("POST", "/api/batch", "{\"requests\":[" + create(std::string(200, 'x')) + "]}");
  longer.Headers.Set("Content-Type", "application/json");
  // A length of -1 means unknown, so there is nothing to refuse up front. The body has 291 bytes,
  // the reading stops at the limit, and the answer is the 400 of an unreadable body.
  longer.ContentLength = -1;
  auto refused = serve(std::move(longer));
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(text(at(parsed(refused), "message")), "Failed to read the submitted batch data.");
  EXPECT_EQ(count("notes"), 0);
}

// The hook removes the second entry before the batch runs, so both the results and the stored rows
// must follow the hook's list and not the one that was sent.
TEST_F(BatchTest, OnBatchRequestHooksMayReplaceTheBatch) {
  app->OnBatchRequest().BindFunc([](core::BatchRequestEvent& e) {
    e.Batch.pop_back();
    return e.Next();
  });
  build();
  auto r = batch("{\"requests\":[" + create("kept") + "," + create("dropped") + "]}");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(parsed(r).asList().size(), 1u);
  EXPECT_EQ(count("notes"), 1);
}

// A sub-request's checks run before the batch's transaction, on what was
// stored then; what an earlier sub-request of the batch wrote is seen by
// the later ones all the same: their checks are made again inside when
// they read what the batch wrote.
TEST_F(BatchTest, LaterRequestsSeeWhatEarlierOnesWrote) {
  auto gates = core::NewBaseCollection("gates");
  gates->Fields.Add(textField("title"));
  gates->CreateRule = gates->ListRule = "";
  saveCollection(gates);
  auto guarded = core::NewBaseCollection("guarded");
  guarded->Fields.Add(textField("title"));
  // Holds as soon as any record of "gates" has the title "open", so whether this create is allowed
  // depends on another table.
  guarded->CreateRule = "@collection.gates.title ?= 'open'";
  saveCollection(guarded);
  auto counters = core::NewBaseCollection("counters");
  auto n = std::make_shared<core::NumberField>();
  n->Name = "n";
  counters->Fields.Add(textField("title"), n);
  counters->ListRule = counters->ViewRule = counters->CreateRule = counters->DeleteRule = "";
  // Once the title is "locked" the record refuses further updates, including those later in the
  // same batch.
  counters->UpdateRule = "title != 'locked'";
  saveCollection(counters);
  auto counter = saveRecord("counters", {{"title", Any("c")}, {"n", Any(0)}});
  build();

  const std::string counterUrl = "/api/collections/counters/records/" + counter->Id;
  const std::string createGate =
      R"({"method":"POST","url":"/api/collections/gates/records","body":{"title":"open"}})";
  const std::string createGuarded =
      R"({"method":"POST","url":"/api/collections/guarded/records","body":{"title":"in"}})";
  // The id is fixed so that later entries can address the record before it exists. It is free
  // again for each case: one rolls the note back and the other deletes it.
  const std::string createNote =
      R"({"method":"POST","url":"/api/collections/notes/records","body":{"id":"batchnote00001a","title":"new"}})";
  const std::string patchNote =
      R"({"method":"PATCH","url":"/api/collections/notes/records/batchnote00001a","body":{"title":"patched"}})";
  const std::string deleteNote = R"({"method":"DELETE","url":"/api/collections/notes/records/batchnote00001a"})";
  // The "n+" key adds to the stored number, so three of them reach 3 only if each reads the result
  // of the one before.
  const std::string addOne = R"({"method":"PATCH","url":")" + counterUrl + R"(","body":{"n+":1}})";
  const std::string lock = R"({"method":"PATCH","url":")" + counterUrl + R"(","body":{"title":"locked"}})";
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    int status;
    std::string failedIndex;  // when refused
    int failedStatus = 0;
  };
  // The second case is the control for the first: without the gate the same create is refused. In
  // the last case "lock" itself passes, since the title is still "c" when its rule is checked, and
  // the following update gets a 404 because the rule no longer matches.
  const std::vector<Case> cases{
      {"a create rule over a table the batch wrote before", {createGate, createGuarded}, 200, ""},
      {"the same rule without the earlier write", {createNote, createGuarded}, 400, "1", 400},
      {"an update and a delete of a record the batch created", {createNote, patchNote, deleteNote}, 200, ""},
      {"modifiers on a row the batch changed", {addOne, addOne, addOne}, 200, ""},
      {"an update rule over a row the batch changed", {lock, addOne}, 400, "1", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the stored data, so each starts from a counter with title "c" and n = 0 and
    // without an open gate. The gate kept by the first case would otherwise let the second one
    // succeed.
    ASSERT_TRUE(app->RunInTransaction([&](core::App& tx) -> Status {
      auto stored = tx.FindRecordById("counters", counter->Id);
      if (!stored) return fail(stored.error());
      (*stored)->Set("title", Any("c"));
      (*stored)->Set("n", Any(0));
      QS_TRY(tx.Save(*stored));
      if (auto gate = tx.FindFirstRecordByData(collection("gates"), "title", Any("open"))) QS_TRY(tx.Delete(*gate));
      return ok();
    }));
    std::string body = "{\"requests\":[";
    for (size_t i = 0; i < c.requests.size(); ++i) body += (i ? "," : "") + c.requests[i];
    auto r = batch(body + "]}");
    ASSERT_EQ(r.code, c.status) << r.body;
    if (c.status != 200) {
      const Any answer = parsed(r);
      EXPECT_EQ(at(answer, "data.requests").asMap().size(), 1u) << r.body;
      EXPECT_EQ(at(answer, "data.requests." + c.failedIndex + ".response.status").asDouble(), c.failedStatus)
          << r.body;
      // The first entry had set the title to "locked", so finding "c" shows that its write was
      // undone.
      EXPECT_EQ(find("counters", counter->Id)->GetString("title"), "c") << "nothing of it kept";
      continue;
    }
    const Any results = parsed(r);
    ASSERT_EQ(results.asList().size(), c.requests.size());
    for (size_t i = 0; i < c.requests.size(); ++i) {
      const int expected = c.requests[i].starts_with(R"({"method":"DELETE")") ? 204 : 200;
      EXPECT_EQ(at(results, std::to_string(i) + ".status").asDouble(), expected) << r.body;
    }
    // The first entry identifies the case here, as addOne and createNote each come first in one
    // successful case.
    if (c.requests.front() == addOne) {
      EXPECT_EQ(find("counters", counter->Id)->GetFloat("n"), 3) << "each addition on the one before";
      EXPECT_EQ(at(results, "2.body.n").asDouble(), 3) << r.body;
    }
    if (c.requests.front() == createNote) {
      EXPECT_EQ(text(at(results, "1.body.title")), "patched") << r.body;
      // The note was created, patched and deleted within one batch, so nothing of it may remain.
      EXPECT_EQ(find("notes", "batchnote00001a"), nullptr);
    }
  }
}

// A batch that held the writer past its budget gives way to the writes
// waiting for it (429, nothing kept), unless nobody waits or it is a
// superuser's.
TEST_F(BatchTest, ABatchPastItsWriterBudgetGivesWayToWaitingWrites) {
  // Switches the competing write on for each case; the hook reads it while the batch is running.
  std::atomic<bool> makeWait{false};
  std::thread waiter;
  app->OnRecordCreateRequest({"notes"}).BindFunc([&](core::RecordRequestEvent& e) -> Status {
    if (e.Record->GetString("title") != "long") return e.Next();
    if (makeWait) {
      // Another write waits for the writer this batch holds.
      waiter = std::thread([this] { (void)saveRecord("notes", {{"title", Any("other")}}); });
      auto builder = app->NonconcurrentDB();
      auto writer = builder ? std::dynamic_pointer_cast<sqldb::DB>(*builder) : nullptr;
      // Continues once the other write is really queued, or after 5000 rounds of 1 ms. Without
      // this the budget could be checked while nobody is waiting yet, and the batch would not be
      // refused.
      for (int i = 0; writer && writer->waitingStatements() == 0 && i < 5000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Sleeps 25 + 10 = 35 ms, which is past the budget when this request ends. The limit is
    // applied between two requests, so a second entry has to follow in the batch.
    std::this_thread::sleep_for(kBatchWriterBudget + std::chrono::milliseconds(10));
    return e.Next();
  });
  build();
  auto su = createSuperuser();
  struct Case {
    const char* name;
    bool othersWait;
    bool superuser;
    int status;
  };
  // Being over the budget is not enough for a 429: another write must be waiting and the requester
  // must not be a superuser. The second and third case each take away one of these conditions.
  for (const auto& c : std::vector<Case>{{"others wait", true, false, 429},
                                         {"nobody else waits", false, false, 200},
                                         {"a superuser's batch", true, true, 200}}) {
    SCOPED_TRACE(c.name);
    makeWait = c.othersWait;
    // Rows pile up from case to case, so each is measured from its own start: 0 to 1, then 1 to 3,
    // then 3 to 6.
    const int64_t before = count("notes");
    auto r = batch("{\"requests\":[" + create("long") + "," + create("after") + "]}", c.superuser ? tokenOf(su) : "");
    // Has to come before the count, so that the other write is finished, and before the ASSERT,
    // since destroying or reassigning a thread that is still joinable ends the program.
    if (waiter.joinable()) waiter.join();
    ASSERT_EQ(r.code, c.status) << r.body;
    const int64_t others = c.othersWait ? 1 : 0;
    if (c.status == 429) {
      EXPECT_EQ(text(at(parsed(r), "message")),
                "Too many writes at once to finish this batch in time, please try again later.");
      EXPECT_EQ(r.header.Get("Retry-After"), "1");
      EXPECT_EQ(count("notes"), before + others) << "only the other write is kept";
    } else {
      // Both entries of the batch are stored, plus the competing write if there was one.
      EXPECT_EQ(count("notes"), before + others + 2);
    }
  }
}

}  // namespace batch_test
}  // namespace qs::apis
