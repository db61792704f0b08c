/*
 * Runs broker operations and queue steps against a test app and checks them by error code, message
 * and the rows left behind. The broker tests share one invocation whose captured grants decide
 * what an operation may do; they change those grants between calls, and the handle() helper builds
 * a new broker per call, so a test about state kept across calls holds its own broker. The queue
 * tests claim a row, then finish, expire or cancel it, and read it back from the database to see
 * which outcome won.
 */
#include "internal/appfunction/broker.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/core/record.h"
#include "framework/core/request_info.h"
#include "framework/tools/json/json.h"
#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/history.h"
#include "internal/appfunction/queue_loop.h"
#include "internal/appfunction/registrar.h"

namespace tavix::appfunction {
namespace {

namespace core = qs::core;
using testing::declaration;

// Sets up a "notes" collection and an invocation of function "alpha" in service mode. The broker
// works on this very invocation, so its effects, such as the emission count and the logs, can be
// read from inv afterwards.
class BrokerTest : public testing::FunctionAppTest {
 protected:
  void SetUp() override {
    FunctionAppTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be tested
    // here before the app is used.
    if (HasFatalFailure()) return;
    auto notes = core::NewBaseCollection("notes");
    auto title = std::make_shared<core::TextField>();
    title->Name = "title";
    notes->Fields.Add(title);
    // The rules hang on the title so that a test picks a row's visibility by its name: "hidden"
    // cannot be listed or viewed by a caller, "refused" cannot be created. Service mode ignores
    // them.
    notes->ListRule = "title != 'hidden'";
    notes->ViewRule = "title != 'hidden'";
    notes->CreateRule = "title != 'refused'";
    notes->UpdateRule = "";
    notes->DeleteRule = std::nullopt;
    ASSERT_TRUE(app->Save(notes));
    inv.InvocationID = "fn_test";
    inv.FunctionID = "alpha";
    inv.Lineage = {{"alpha"}, 1, 0};
    grant("service");
  }

  // Replaces the whole database grant, so a test that adds a collection must do so after calling
  // this. The two system collections are granted on purpose: their refusal in GateRefusals then
  // comes from the broker and not from a missing grant.
  void grant(std::string mode) {
    inv.CapturedCapabilities.Database = {std::move(mode), std::vector<std::string>{"notes", "_superusers", "qs_functions"}};
    inv.CapturedCapabilities.Fetch = std::vector<std::string>{"127.0.0.1", "10.0.0.1", "169.254.169.254", "[::1]"};
  }

  // A new broker per call means counts held by a broker start over, while inv carries on. The
  // current value of definitions is passed each time, so a test can swap the lookup between two
  // calls.
  CapabilityOutcome handle(std::string_view op, std::string_view input) {
    CapabilityBroker broker(*app, inv, definitions);
    return broker.Handle(ExecContext{std::chrono::steady_clock::now() + std::chrono::seconds(10), {}}, op, input);
  }

  // An empty string stands for success, so comparing with "" asserts that the operation went
  // through.
  std::string code(std::string_view op, std::string_view input) {
    auto out = handle(op, input);
    return out.Error ? out.Error->Code : "";
  }

  // The title is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The row
  // is made under the current grant, which is why the caller-mode tests create their rows before
  // switching mode.
  std::string create(std::string_view title) {
    auto out = handle("db.create", R"({"collection":"notes","values":{"title":")" + std::string(title) + "\"}}");
    EXPECT_FALSE(out.Error) << (out.Error ? out.Error->Message : "");
    return out.Value.isMap() ? out.Value.asMap().at("id").asString() : "";
  }

  Invocation inv;
  // Nothing is deployed unless a test says so.
  DefinitionLookup definitions = [](std::string_view) { return std::optional<Definition>(); };
};

TEST_F(BrokerTest, ServiceModeReadsAndWrites) {
  const std::string id = create("one");
  create("hidden");
  auto got = handle("db.get", R"({"collection":"notes","id":")" + id + "\"}");
  ASSERT_FALSE(got.Error);
  EXPECT_EQ(got.Value.asMap().at("title").asString(), "one");
  // A fractional page is cut to 2, not rounded to 3. Titles descend as "one", "hidden", so with
  // one row per page the second page holds "hidden", a row the list rule would keep from a caller.
  auto list = handle("db.list", R"({"collection":"notes","options":{"perPage":1,"page":2.9,"sort":[{"field":"title","direction":"desc"}]}})");
  ASSERT_FALSE(list.Error) << list.Error->Message;
  EXPECT_EQ(list.Value.asMap().at("totalItems").asInt(), 2);
  EXPECT_EQ(list.Value.asMap().at("page").asInt(), 2);
  EXPECT_EQ(list.Value.asMap().at("items").asList()[0].asMap().at("title").asString(), "hidden");
  auto updated = handle("db.update", R"({"collection":"notes","id":")" + id + R"(","values":{"title":"two"}})");
  ASSERT_FALSE(updated.Error);
  EXPECT_EQ(updated.Value.asMap().at("title").asString(), "two");
  EXPECT_EQ(code("db.delete", R"({"collection":"notes","id":")" + id + "\"}"), "");
  EXPECT_EQ(code("db.get", R"({"collection":"notes","id":")" + id + "\"}"), "not-found");
}

TEST_F(BrokerTest, WhereValuesAreBoundNotSpliced) {
  create("plain");
  // Were the value pasted into the query, its quote would close the text and the OR would match
  // the stored row, giving a total of 1. As a bound value it is just a title nobody has.
  auto list = handle("db.list", R"({"collection":"notes","options":{"where":{"field":"title","op":"eq","value":"x' OR 1=1 --"}}})");
  ASSERT_FALSE(list.Error);
  EXPECT_EQ(list.Value.asMap().at("totalItems").asInt(), 0);
  auto in = handle("db.list", R"({"collection":"notes","options":{"where":{"field":"title","op":"in","value":["a","plain"]}}})");
  ASSERT_FALSE(in.Error);
  EXPECT_EQ(in.Value.asMap().at("totalItems").asInt(), 1);
  // An empty "in" list, an unknown field and an unknown operator are errors. None is quietly read
  // as a condition that matches nothing or everything.
  for (const char* where : {R"({"field":"title","op":"in","value":[]})", R"({"field":"nope","op":"eq","value":1})",
                            R"({"field":"title","op":"like","value":"x"})"}) {
    EXPECT_EQ(code("db.list", std::string(R"({"collection":"notes","options":{"where":)") + where + "}}"),
              "invalid-capability-input")
        << where;
  }
}

TEST_F(BrokerTest, CallerModeAppliesTheRules) {
  const std::string hidden = create("hidden");
  create("shown");
  grant("caller");
  auto list = handle("db.list", R"({"collection":"notes"})");
  ASSERT_FALSE(list.Error);
  EXPECT_EQ(list.Value.asMap().at("totalItems").asInt(), 1);
  // A row the view rule hides answers as if it did not exist, so the caller cannot tell a hidden
  // id from an unused one. The delete below has no rule at all and is denied outright, alone as
  // well as inside a batch.
  EXPECT_EQ(code("db.get", R"({"collection":"notes","id":")" + hidden + "\"}"), "not-found");
  EXPECT_EQ(code("db.create", R"({"collection":"notes","values":{"title":"refused"}})"), "capability-denied");
  EXPECT_EQ(count("notes", "title = 'refused'"), 0);
  EXPECT_EQ(code("db.delete", R"({"collection":"notes","id":")" + hidden + "\"}"), "capability-denied");
  EXPECT_EQ(code("db.atomic", R"({"operations":[{"type":"delete","collection":"notes","id":")" + hidden + "\"}]}"),
            "capability-denied");
}

// Checks the paged list against a second way of getting the answer: each record tested on its own
// with CanAccessRecord. Totals, page sizes and order have to agree although the rule reaches into
// a related table.
TEST_F(BrokerTest, CallerModeListsExactlyTheVisibleRowsPageByPage) {
  const std::string shownNote = create("shown");
  const std::string hiddenNote = create("hidden");
  // A rule through a relation joins the related table into the list.
  auto posts = core::NewBaseCollection("posts");
  auto title = std::make_shared<core::TextField>();
  title->Name = "title";
  posts->Fields.Add(title);
  auto owner = std::make_shared<core::RelationField>();
  owner->Name = "owner";
  owner->CollectionId = collection("notes")->Id;
  owner->MaxSelect = 1;
  posts->Fields.Add(owner);
  posts->ListRule = "owner.title != 'hidden' && title != 'p07'";
  ASSERT_TRUE(app->Save(posts));
  for (int i = 1; i <= 12; ++i) {
    auto post = core::NewRecord(collection("posts"));
    // The zero padding makes text order equal number order, which the descending sort on title
    // relies on.
    post->Set("title", qs::Any((i < 10 ? "p0" : "p") + std::to_string(i)));
    // Owners repeat in threes: 1, 4, 7 and 10 belong to the hidden note, 2, 5, 8 and 11 to the
    // shown one, and 3, 6, 9 and 12 have none. A post without an owner passes the rule, so eight
    // of twelve stay visible. Losing the ownerless posts to the join would leave four.
    if (i % 3 == 1) post->Set("owner", qs::Any(hiddenNote));
    if (i % 3 == 2) post->Set("owner", qs::Any(shownNote));
    ASSERT_TRUE(app->Save(post));
  }
  grant("caller");
  // Has to follow grant(), which resets the list of collections.
  inv.CapturedCapabilities.Database.Collections->push_back("posts");

  // What the rule lets a guest see, record by record, newest title first.
  core::RequestInfo guest;
  guest.Method = "GET";
  guest.Context = "default";
  std::vector<std::string> expected;
  const auto all = app->FindRecordsByFilter(collection("posts"), "", "-title").value();
  const std::optional<std::string> rule = collection("posts")->ListRule;
  for (const auto& post : all) {
    if (app->CanAccessRecord(*post, guest, rule).value()) expected.push_back(post->GetString("title"));
  }
  // Pinned to literal titles so that an error shared by the record check and the list query cannot
  // make the two agree on a wrong answer.
  ASSERT_EQ(expected, (std::vector<std::string>{"p12", "p11", "p09", "p08", "p06", "p05", "p03", "p02"}));

  std::vector<std::string> listed;
  // Eight rows at three per page fill pages of 3, 3 and 2. The fourth page lies past the end and
  // must come back empty, with its own number and the same totals, not as an error.
  for (int page = 1; page <= 4; ++page) {
    auto out = handle("db.list", R"({"collection":"posts","options":{"perPage":3,"page":)" + std::to_string(page) +
                                     R"(,"sort":[{"field":"title","direction":"desc"}]}})");
    ASSERT_FALSE(out.Error) << out.Error->Message;
    const auto& result = out.Value.asMap();
    EXPECT_EQ(result.at("page").asInt(), page);
    EXPECT_EQ(result.at("perPage").asInt(), 3);
    EXPECT_EQ(result.at("totalItems").asInt(), 8);
    EXPECT_EQ(result.at("totalPages").asInt(), 3);
    const auto& items = result.at("items").asList();
    EXPECT_EQ(items.size(), page < 3 ? 3u : page == 3 ? 2u : 0u) << page;
    for (const auto& item : items) listed.push_back(item.asMap().at("title").asString());
  }
  EXPECT_EQ(listed, expected);

  // A condition of the function narrows the visible rows further.
  auto narrowed = handle("db.list", R"({"collection":"posts","options":{"where":{"field":"title","op":"in","value":["p01","p02","p07","p08"]}}})");
  ASSERT_FALSE(narrowed.Error) << narrowed.Error->Message;
  EXPECT_EQ(narrowed.Value.asMap().at("totalItems").asInt(), 2);
  const auto& both = narrowed.Value.asMap().at("items").asList();
  ASSERT_EQ(both.size(), 2u);
  std::vector<std::string> titles{both[0].asMap().at("title").asString(), both[1].asMap().at("title").asString()};
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"p02", "p08"}));
}

TEST_F(BrokerTest, CallerModeWindowCountsRowsTheRuleHides) {
  grant("caller");
  // Two visible rows among 501: the window is about what the options
  // select, so the caller still has to narrow the list.
  ASSERT_TRUE(app->RunInTransaction([&](core::App& tx) -> qs::Status {
    // Saving through the app applies no collection rules, and one transaction spares 501 separate
    // commits. A failed save returns from the lambda through QS_TRY and fails the assertion around
    // it.
    for (int i = 0; i < 501; ++i) {
      auto note = core::NewRecord(collection("notes"));
      note->Set("title", qs::Any(i < 2 ? "shown" : "hidden"));
      QS_TRY(tx.Save(note));
    }
    return qs::ok();
  }));
  EXPECT_EQ(code("db.list", R"({"collection":"notes"})"), "result-window-exceeded");
  // The condition selects two rows, so the window is no longer exceeded, and the rule lets both
  // through.
  auto narrowed = handle("db.list", R"({"collection":"notes","options":{"where":{"field":"title","op":"eq","value":"shown"}}})");
  ASSERT_FALSE(narrowed.Error) << narrowed.Error->Message;
  EXPECT_EQ(narrowed.Value.asMap().at("totalItems").asInt(), 2);

  // Without a list rule only superusers see rows; the window still holds.
  auto notes = app->FindCollectionByNameOrId("notes").value();
  notes->ListRule = std::nullopt;
  ASSERT_TRUE(app->Save(notes));
  EXPECT_EQ(code("db.list", R"({"collection":"notes"})"), "result-window-exceeded");
  // The condition selects two rows and the missing rule hides both. The caller gets an ordinary
  // empty page with zero pages in total, not a denial.
  auto none = handle("db.list", R"({"collection":"notes","options":{"where":{"field":"title","op":"eq","value":"shown"}}})");
  ASSERT_FALSE(none.Error) << none.Error->Message;
  EXPECT_EQ(none.Value.asMap().at("totalItems").asInt(), 0);
  EXPECT_EQ(none.Value.asMap().at("totalPages").asInt(), 0);
  EXPECT_TRUE(none.Value.asMap().at("items").asList().empty());
}

TEST_F(BrokerTest, GateRefusals) {
  struct Case {
    const char* op;
    const char* input;
    const char* code;
  };
  // Separates two kinds of refusal: malformed input is "invalid-capability-input", while a
  // well-formed request for something not allowed is "capability-denied". Values of the wrong type
  // are invalid, for example, but values that are empty or set the id are denied. Operation names
  // are case-sensitive, so "DB.get" is unknown.
  const Case cases[] = {
      {"db.get", "[1]", "invalid-capability-input"},
      {"db.get", R"({"collection":"_superusers","id":"aaaaaaaaaaaaaaa"})", "capability-denied"},
      {"db.get", R"({"collection":"qs_functions","id":"aaaaaaaaaaaaaaa"})", "capability-denied"},
      {"db.get", R"({"collection":"other","id":"aaaaaaaaaaaaaaa"})", "capability-denied"},
      {"db.get", R"({"collection":"notes","id":"short"})", "invalid-capability-input"},
      {"db.create", R"({"collection":"notes","values":{"id":"x"}})", "capability-denied"},
      {"db.create", R"({"collection":"notes","values":{}})", "capability-denied"},
      {"db.create", R"({"collection":"notes","values":"x"})", "invalid-capability-input"},
      {"db.drop", R"({"collection":"notes"})", "capability-denied"},
      {"DB.get", "{}", "capability-denied"},
      {"db", "{}", "capability-denied"},
      {"log", "[]", "invalid-capability-input"},
      {"secrets.get", R"({"name":"API_KEY"})", "capability-denied"},
      {"functions.enqueue", R"({"id":"beta"})", "capability-denied"},
      {"email.send", R"({"to":"a@example.com"})", "capability-denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(c.op, c.input), c.code) << c.op << " " << c.input;
  auto bad = handle("db.create", R"({"collection":"notes","values":{"password":"x"}})");
  ASSERT_TRUE(bad.Error);
  EXPECT_EQ(bad.Error->Message, "field \"password\" is not writable from a function");
  grant("none");
  // The grant is checked before the input is parsed: text that is not JSON still answers with the
  // denial, so a function without access learns nothing about its input.
  EXPECT_EQ(code("db.get", "not json"), "capability-denied");
}

TEST_F(BrokerTest, KeylessAtomicBatchesOfOneExecutionEachRun) {
  const std::string batch = R"({"operations":[{"type":"create","collection":"notes","values":{"title":"a"}}]})";
  CapabilityBroker broker(*app, inv, definitions);
  const ExecContext ctx{};
  // The same text is sent twice and both batches must write. What identifies a batch without a key
  // therefore cannot be its text alone; it has to tell the first from the second, and come out the
  // same again for a new broker on the same invocation.
  auto first = broker.Handle(ctx, "db.atomic", batch);
  auto second = broker.Handle(ctx, "db.atomic", batch);
  ASSERT_FALSE(first.Error);
  ASSERT_FALSE(second.Error);
  EXPECT_EQ(count("notes"), 2);
  // A new attempt of the invocation finds both batches done.
  CapabilityBroker retry(*app, inv, definitions);
  EXPECT_FALSE(retry.Handle(ctx, "db.atomic", batch).Error);
  EXPECT_FALSE(retry.Handle(ctx, "db.atomic", batch).Error);
  EXPECT_EQ(count("notes"), 2);
  // A batch that goes beyond the grant leaves nothing behind.
  EXPECT_EQ(code("db.atomic", R"({"operations":[{"type":"create","collection":"notes","values":{"title":"b"}},)"
                              R"({"type":"create","collection":"other","values":{"title":"c"}}],"options":{"idempotencyKey":"k"}})"),
            "capability-denied");
  EXPECT_EQ(count("notes"), 2);
}

// A batch the broker takes on commits and a retry is answered with its
// results, however large they are within the stored result's cap; one
// whose results would not fit is refused for good before anything stays
// written, instead of failing at its last step on every attempt.
TEST_F(BrokerTest, AtomicBatchesCommitWithLargeResultsAndRefuseThoseBeyondTheCap) {
  auto docs = core::NewBaseCollection("docs");
  // The body limit of 2000000 leaves room for both the 600000 and the 1800000 character bodies, so
  // a refusal below is about the batch result and not about the field.
  for (const auto& [name, max] : {std::pair<const char*, int64_t>{"title", 100}, {"body", 2000000}}) {
    auto f = std::make_shared<core::TextField>();
    f->Name = name;
    f->Max = max;
    docs->Fields.Add(f);
  }
  ASSERT_TRUE(app->Save(docs));
  inv.CapturedCapabilities.Database.Collections = std::vector<std::string>{"docs"};
  const ExecContext ctx{};
  auto keyRows = [&] { return count(kAtomicKeysCollection); };

  // Two such records make a result of about 1.2 MB, above 1 MiB but well inside the batch cap.
  const std::string large(600000, 'x');
  const std::string create = R"({"type":"create","collection":"docs","values":{"body":")" + large + "\"}}";
  const std::string two = R"({"operations":[)" + create + "," + create + R"(],"options":{"idempotencyKey":"two"}})";
  CapabilityBroker broker(*app, inv, definitions);
  auto first = broker.Handle(ctx, "db.atomic", two);
  ASSERT_FALSE(first.Error) << first.Error->Code << ": " << first.Error->Message;
  ASSERT_TRUE(first.Value.isList());
  EXPECT_EQ(first.Value.asList().size(), 2u);
  EXPECT_EQ(count("docs"), 2);
  CapabilityBroker retry(*app, inv, definitions);
  auto again = retry.Handle(ctx, "db.atomic", two);
  ASSERT_FALSE(again.Error);
  // The results carry the ids of the created records, so equality shows the stored answer was
  // replayed. Running the batch again would have made new ids.
  EXPECT_EQ(again.Value, first.Value);
  EXPECT_EQ(count("docs"), 2);

  // Twenty updates of a record holding 1.8 MB answer 36 MB of exports.
  auto record = core::NewRecord(collection("docs"));
  record->Set("title", qs::Any("before"));
  record->Set("body", qs::Any(std::string(1800000, 'y')));
  ASSERT_TRUE(app->Save(record));
  std::string updates = R"({"operations":[)";
  for (int i = 0; i < 20; ++i) {
    if (i) updates += ",";
    updates += R"({"type":"update","collection":"docs","id":")" + record->Id + R"(","values":{"title":"after"}})";
  }
  updates += R"(],"options":{"idempotencyKey":"huge"}})";
  // Taken before the refused batch, because the first batch has already left its key. An unchanged
  // count afterwards means that no key is kept for a refusal.
  const int64_t keysBefore = keyRows();
  auto huge = broker.Handle(ctx, "db.atomic", updates);
  ASSERT_TRUE(huge.Error);
  // 36000000 bytes exceed 32 MiB, which is 33554432. The title still reading "before" shows that
  // the updates were undone with the refusal.
  EXPECT_EQ(huge.Error->Code, "result-too-large");
  EXPECT_EQ(huge.Error->Message, "Atomic batch result exceeds 32 MiB.");
  EXPECT_TRUE(huge.Error->Permanent);
  EXPECT_EQ(app->FindRecordById("docs", record->Id).value()->GetString("title"), "before");
  EXPECT_EQ(keyRows(), keysBefore);
}

TEST_F(BrokerTest, EnqueueFindsTargetsThroughTheLoadedIndex) {
  inv.CapturedCapabilities.Functions = std::vector<std::string>{"beta", "gamma", "alpha"};
  // A stored row that does not read back cleanly is not consulted.
  auto functions = collection(kFunctionsCollection);
  auto broken = core::NewRecord(functions);
  broken->Set("functionId", qs::Any("broken"));
  broken->Set("triggers", qs::Any("not json"));
  (void)app->Save(broken);
  // Records the ids the broker looks up, which tells a target found through the lookup from one
  // read from the stored rows.
  std::vector<std::string> asked;
  definitions = [&asked](std::string_view id) -> std::optional<Definition> {
    asked.emplace_back(id);
    if (id == "gamma") return declaration("gamma", [](RuntimeDefinition& d) { d.Enabled = false; });
    if (id == "beta" || id == "alpha") return declaration(std::string(id));
    return std::nullopt;
  };
  auto queued = handle("functions.enqueue", R"({"id":"beta","input":{"n":1}})");
  ASSERT_FALSE(queued.Error) << queued.Error->Message;
  const std::string id = queued.Value.asMap().at("invocationId").asString();
  auto row = app->FindFirstRecordByData(collection(kInvocationsCollection), "invocationId", qs::Any(id));
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)->GetString("functionId"), "beta");
  EXPECT_EQ((*row)->GetString("trigger"), "function");
  EXPECT_EQ(inv.Lineage.Emitted, 1);

  auto disabled = handle("functions.enqueue", R"({"id":"gamma"})");
  ASSERT_TRUE(disabled.Error);
  EXPECT_EQ(disabled.Error->Code, "target-unavailable");
  EXPECT_EQ(disabled.Error->Message, "Target function is removed or disabled.");
  EXPECT_TRUE(disabled.Error->Permanent);
  // "alpha" is granted and enabled, but it is already in the lineage of this invocation, so
  // enqueueing it would close a loop.
  EXPECT_EQ(code("functions.enqueue", R"({"id":"alpha"})"), "function-cycle");
  // With the lookup now empty, the "beta" accepted above counts as removed and gives the same code
  // as a disabled target.
  definitions = [](std::string_view) { return std::optional<Definition>(); };
  auto removed = handle("functions.enqueue", R"({"id":"beta"})");
  ASSERT_TRUE(removed.Error);
  EXPECT_EQ(removed.Error->Code, "target-unavailable");
  EXPECT_EQ(code("functions.enqueue", R"({"id":"delta"})"), "capability-denied");
  // Holds the lookups made before definitions was replaced; the new lambda records nothing.
  // "alpha" is among them, so its target was looked up before the cycle was refused.
  EXPECT_EQ(asked, (std::vector<std::string>{"beta", "gamma", "alpha"}));
  EXPECT_EQ(inv.Lineage.Emitted, 1) << "refused enqueues do not count";
}

TEST_F(BrokerTest, LogRedactsRevealedSecrets) {
  // No secret is revealed in this test, so the value "x" is hidden because of its field name
  // alone. The level "ERROR" is not taken over and is logged as "info".
  EXPECT_EQ(code("log", R"({"level":"ERROR","message":"m","fields":{"authorization":"x","n":1}})"), "");
  const std::string text = inv.Logs->String();
  EXPECT_NE(text.find(R"("fields":{"authorization":"[REDACTED]","n":1},"level":"info","message":"m")"), std::string::npos)
      << text;
}

TEST_F(BrokerTest, FetchNeverDialsBlockedAddresses) {
  // Granted address literals that resolve to loopback, private and
  // metadata addresses: the guard drops each before a connection opens.
  for (const char* url : {"https://127.0.0.1/", "https://10.0.0.1/", "https://169.254.169.254/latest", "https://[::1]/"}) {
    // These hosts are granted, so the request passes every check on the URL and fails at the
    // socket guard. The failure is not permanent, unlike a host that was never declared.
    auto out = handle("fetch", std::string(R"({"input":")") + url + "\"}");
    ASSERT_TRUE(out.Error) << url;
    EXPECT_EQ(out.Error->Code, "fetch-failed") << url;
    // Nothing listens on these addresses: only the message tells a dropped
    // address from a connection that was tried and failed.
    EXPECT_EQ(out.Error->Message, "Outbound destination is not a public address.") << url;
    EXPECT_FALSE(out.Error->Permanent);
  }
  // Bad options are refused before a connection is attempted: had these requests reached the
  // guard, the code would be "fetch-failed". The cases are an unsupported method, a header a
  // function may not set and a header value that is not text.
  EXPECT_EQ(code("fetch", R"({"input":"https://127.0.0.1/","init":{"method":"HEAD"}})"), "invalid-capability-input");
  EXPECT_EQ(code("fetch", R"({"input":"https://127.0.0.1/","init":{"headers":{"Host":"x"}}})"), "invalid-capability-input");
  EXPECT_EQ(code("fetch", R"({"input":"https://127.0.0.1/","init":{"headers":{"X-N":5}}})"), "invalid-capability-input");
}

TEST_F(BrokerTest, EmailBudgetJournalAndEmissions) {
  inv.CapturedCapabilities.Email = true;
  // A list of recipients may contain an entry that is not text as long as a usable address
  // remains. The list of two numbers below has none and is refused.
  const std::string mail = R"({"to":["a@example.test",5],"subject":"Hi","text":"body"})";
  EXPECT_EQ(code("email.send", R"({"to":[1,2],"subject":"Hi"})"), "invalid-capability-input");
  EXPECT_EQ(code("email.send", R"({"to":"a@example.test","subject":"a\nb"})"), "invalid-capability-input");
  EXPECT_EQ(code("email.send", R"({"to":"a@example.test","subject":")" + std::string(501, 's') + "\"}"),
            "invalid-capability-input");

  // A send that was already made under this emission's key is not repeated.
  auto effects = collection(kEffectsCollection);
  auto sent = core::NewRecord(effects);
  // The key is made of the invocation id, the kind and a number starting at 0. The three invalid
  // sends above took no number, so the broker's first valid send gets this key.
  sent->Set("key", qs::Any("fn_test:email:0"));
  sent->Set("kind", qs::Any("email"));
  sent->Set("status", qs::Any("sent"));
  ASSERT_TRUE(app->Save(sent));
  CapabilityBroker broker(*app, inv, definitions);
  auto first = broker.Handle(ExecContext{}, "email.send", mail);
  ASSERT_FALSE(first.Error);
  EXPECT_EQ(first.Value.asMap().at("id").asString(), "fn_test:email:0");
  EXPECT_TRUE(first.Value.asMap().at("deduplicated").asBool());

  // Without SMTP every send fails, retryably, and books the budget: the
  // minute's 21st message is refused for good.
  for (int i = 1; i <= 20; ++i) {
    auto out = broker.Handle(ExecContext{}, "email.send", mail);
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, "email-failed") << i;
    EXPECT_FALSE(out.Error->Permanent);
  }
  auto refused = broker.Handle(ExecContext{}, "email.send", mail);
  ASSERT_TRUE(refused.Error);
  EXPECT_EQ(refused.Error->Code, "email-rate-limited");
  EXPECT_TRUE(refused.Error->Permanent);
  EXPECT_EQ(count(kEffectsCollection), 1) << "failed sends leave no journal row";
  // Results are ignored here; the loop only uses up sends. With it, 33 have gone through this
  // broker, and the next is stopped by the limit per invocation, with a code different from the
  // per-minute one.
  for (int i = 22; i <= 32; ++i) (void)broker.Handle(ExecContext{}, "email.send", mail);
  auto over = broker.Handle(ExecContext{}, "email.send", mail);
  ASSERT_TRUE(over.Error);
  EXPECT_EQ(over.Error->Code, "emission-limit");
}

class QueueLoopTest : public testing::DeployedFunctionTest {
 protected:
  // Enqueues and claims one invocation. The queue returns the invocation id, but claim() wants the
  // id of the record, hence the lookup between them. claim() wraps two answers: the outer one says
  // whether it worked, the inner one whether there was a row to take. If either is missing, the
  // test is marked failed and gets an empty invocation.
  Invocation claimOne() {
    auto id = enqueueInvocation(*app, EnqueueRequest{.Trigger = "function", .Event = qs::Any("tick")}, def);
    EXPECT_TRUE(id);
    auto row = app->FindFirstRecordByData(collection(kInvocationsCollection), "invocationId", qs::Any(*id)).value();
    auto claimed = claim(*registrar, row->Id);
    EXPECT_TRUE(claimed && *claimed);
    return claimed && *claimed ? **claimed : Invocation{};
  }

  // Reads the row anew on each call. A pointer kept from an earlier call shows the row as it was
  // then, so tests fetch it again after every step.
  core::RecordPtr row(const Invocation& inv) { return app->FindRecordById(kInvocationsCollection, inv.RecordID).value(); }
};

TEST_F(QueueLoopTest, FailuresRetryUntilTheLastAttempt) {
  Invocation inv = claimOne();
  EXPECT_EQ(row(inv)->GetString("status"), "running");
  EXPECT_EQ(inv.Attempt, 1);
  EXPECT_FALSE(claim(*registrar, inv.RecordID).value()) << "a running row is not claimed again";
  ExecutionResult fail;
  fail.Code = "upstream";
  fail.Message = "down";
  ASSERT_TRUE(finish(*app, inv, fail));
  auto r = row(inv);
  EXPECT_EQ(r->GetString("status"), "pending");
  EXPECT_EQ(r->GetString("leaseOwner"), "");
  // The first retry is due 60 seconds after the failure. The lower bound of 50 allows for the time
  // the test itself takes between finish() and this line.
  const auto due = qs::types::DateTime::parse(r->GetString("nextAttemptAt")).Sub(qs::types::NowDateTime());
  EXPECT_GT(due, std::chrono::seconds(50));
  EXPECT_LE(due, std::chrono::seconds(60));

  // A late outcome of an older lease changes nothing.
  EXPECT_TRUE(finish(*app, inv, ExecutionResult{.OK = true}));
  EXPECT_EQ(row(inv)->GetString("status"), "pending");

  // Jumps to the seventh attempt instead of playing six more rounds. The due time is moved into
  // the past as well, since the row would otherwise not be ready to claim. Claiming adds one,
  // which makes the next attempt the eighth.
  r->Set("attempt", qs::Any(7));
  r->Set("nextAttemptAt", qs::Any("2000-01-01 00:00:00.000Z"));
  ASSERT_TRUE(app->Save(r));
  auto last = claim(*registrar, inv.RecordID).value();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Attempt, 8);
  ASSERT_TRUE(finish(*app, *last, fail));
  // The same failure that led to a retry on attempt 1 ends the row on attempt 8. The row then
  // moves from the active count to the history count.
  EXPECT_EQ(row(inv)->GetString("status"), "dead");
  EXPECT_EQ(row(inv)->GetString("lastErrorCode"), "upstream");
  auto counter = queueCounter(*app).value();
  EXPECT_EQ(counter->GetInt("activeRows"), 0);
  EXPECT_EQ(counter->GetInt("historyRows"), 1);
}

TEST_F(QueueLoopTest, PermanentFailuresAndLargeResultsAreDead) {
  Invocation a = claimOne();
  // Dead on the first attempt: a permanent failure uses no retries.
  ASSERT_TRUE(finish(*app, a, ExecutionResult{.Code = "bad", .Message = "no", .Permanent = true}));
  EXPECT_EQ(row(a)->GetString("status"), "dead");
  Invocation b = claimOne();
  // One byte more than 1 MiB. The execution itself reports success, yet the row ends dead, because
  // the result is too large to store.
  ASSERT_TRUE(finish(*app, b, ExecutionResult{.OK = true, .Response = qs::Any(std::string(1048577, 'x'))}));
  EXPECT_EQ(row(b)->GetString("status"), "dead");
  EXPECT_EQ(row(b)->GetString("lastErrorCode"), "result-too-large");
  Invocation c = claimOne();
  c.Logs->Add("info", "hello", qs::Any());
  ASSERT_TRUE(finish(*app, c, ExecutionResult{.OK = true, .Response = qs::Any("fine")}));
  EXPECT_EQ(row(c)->GetString("status"), "succeeded");
  EXPECT_NE(row(c)->GetString("logs").find("hello"), std::string::npos);
  // Results are stored as JSON, so a text comes back with its quotes.
  EXPECT_EQ(row(c)->GetString("result"), "\"fine\"");
}

TEST_F(QueueLoopTest, ExpiredLeasesReturnToPending) {
  Invocation inv = claimOne();
  auto r = row(inv);
  r->Set("leaseExpiresAt", qs::Any("2000-01-01 00:00:00.000Z"));
  ASSERT_TRUE(app->Save(r));
  recoverExpired(*registrar);
  r = row(inv);
  EXPECT_EQ(r->GetString("status"), "pending");
  EXPECT_EQ(r->GetString("lastErrorCode"), "lease-expired");
  // Losing the lease leaves the attempt number alone. Attempts are counted when a row is claimed,
  // which is why the next claim below gives 2.
  EXPECT_EQ(r->GetInt("attempt"), 1);
  // The old worker's outcome arrives too late to count.
  EXPECT_TRUE(finish(*app, inv, ExecutionResult{.OK = true}));
  EXPECT_EQ(row(inv)->GetString("status"), "pending");
  auto again = claim(*registrar, inv.RecordID).value();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Attempt, 2);
}

TEST_F(QueueLoopTest, CancelledRowsStayCancelled) {
  Invocation inv = claimOne();
  ASSERT_TRUE(terminalize(*app, *row(inv), "cancelled", "owner-cancelled", "Invocation was cancelled by the app owner.",
                          std::nullopt));
  // The row was ended while the worker still held its invocation. The late success is accepted
  // without an error but must not overwrite the cancellation.
  EXPECT_TRUE(finish(*app, inv, ExecutionResult{.OK = true}));
  EXPECT_EQ(row(inv)->GetString("status"), "cancelled");
}

}  // namespace
}  // namespace tavix::appfunction
