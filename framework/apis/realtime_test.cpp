// The realtime endpoints and the record broadcast, through the built mux
// with in-memory streams.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/oauth2_redirect.h"
#include "framework/apis/realtime.h"
#include "framework/apis/realtime_broadcast_detail.h"
#include "framework/apis/realtime_connection.h"
#include "framework/apis/realtime_stream.h"
#include "framework/apis/realtime_test_support.h"
#include "framework/apis/record_crud_test_support.h"
#include "framework/core/request_events.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"
#include "framework/tools/subscriptions/default_client.h"
#include "framework/core/log.h"

namespace qs::apis {
namespace {

using realtime_testing::FakeStream;
using realtime_testing::StreamingWriter;
using record_api_testing::RecordApiTest;
using testing::Response;
using testing::eventually;

class RealtimeTest : public RecordApiTest {
 protected:
  void SetUp() override {
    RecordApiTest::SetUp();
    if (HasFatalFailure()) return;
    auto members = core::NewAuthCollection("members", "members_000001");
    members->Fields.Add(textField("name"));
    members->ListRule = members->ViewRule = "";
    saveCollection(members);

    auto posts = core::NewBaseCollection("posts", "posts_00000001");
    posts->Fields.Add(textField("title"), textField("note", true), textField("owner"));
    posts->ListRule = "";
    posts->ViewRule = "";
    posts->DeleteRule = "";
    saveCollection(posts);

    auto secrets = core::NewBaseCollection("secrets", "secrets_000001");
    secrets->Fields.Add(textField("title"), textField("owner"));
    secrets->ListRule = secrets->ViewRule = "owner = @request.auth.id";
    saveCollection(secrets);

    ann = createAuthRecord("members", "ann@example.com");
    bob = createAuthRecord("members", "bob@example.com");
    build();
  }

  void TearDown() override {
    for (auto& s : streams) s->end();
    RecordApiTest::TearDown();
  }

  // Opens a stream; the client id from its connect event.
  std::string connect(std::shared_ptr<FakeStream>* out = nullptr, std::string remote = "127.0.0.1:52000",
                      size_t maxQueued = 1 << 20) {
    auto stream = std::make_shared<FakeStream>(maxQueued);
    StreamingWriter w(stream);
    auto r = request("GET", "/api/realtime");
    r.RemoteAddr = std::move(remote);
    handler(w, r);
    lastHeader = w.inner.SentHeader();
    lastCode = w.inner.Code();
    streams.push_back(stream);
    if (out) *out = stream;
    const std::string all = stream->all();
    if (!all.starts_with("id:") || all.size() < 43) return "";
    return all.substr(3, 40);
  }

  Response subscribe(const std::string& clientId, const std::vector<std::string>& subs, const std::string& token = "",
                     std::string remote = "127.0.0.1:52000") {
    std::string body = "{\"clientId\":" + json::quoteString(clientId) + ",\"subscriptions\":[";
    for (size_t i = 0; i < subs.size(); ++i) body += (i ? "," : "") + json::quoteString(subs[i]);
    body += "]}";
    auto r = request("POST", "/api/realtime", body);
    r.Headers.Set("Content-Type", "application/json");
    if (!token.empty()) r.Headers.Set("Authorization", token);
    r.RemoteAddr = std::move(remote);
    return serve(std::move(r));
  }

  // A client that stopped reading and one that reads, both subscribed to
  // posts, on streams opened under `limits`.
  struct StalledAndLive {
    std::shared_ptr<FakeStream> stalled, live;
    std::string stalledId, liveId;
  };
  StalledAndLive openStalledAndLive(RealtimeStreamLimits limits) {
    setRealtimeStreamLimits(limits);
    StalledAndLive out;
    out.stalledId = connect(&out.stalled, "127.0.0.1:52000", limits.MaxQueuedBytes);
    out.liveId = connect(&out.live, "127.0.0.1:52000", limits.MaxQueuedBytes);
    setRealtimeStreamLimits({});
    EXPECT_EQ(subscribe(out.stalledId, {"posts"}).code, 204);
    EXPECT_EQ(subscribe(out.liveId, {"posts"}).code, 204);
    out.stalled->endOnClose = false;
    return out;
  }

  // A dry run of an update of `record`: what each client would get stays
  // on it under "probe".
  realtime_detail::BroadcastContext dryRun(const core::RecordPtr& record, realtime_detail::BroadcastMemo& memo) {
    realtime_detail::BroadcastContext ctx;
    ctx.app = ctx.accessApp = app;
    ctx.record = record;
    ctx.action = "update";
    ctx.dryCache = true;
    ctx.dryKey = "probe";
    ctx.setPrefixes(realtime_detail::recordPrefixes(*record));
    ctx.memo = &memo;
    return ctx;
  }

  std::shared_ptr<subscriptions::Client> client(const std::string& id) {
    auto c = app->SubscriptionsBroker().ClientById(id);
    return c ? *c : nullptr;
  }

  core::RecordPtr ann;
  core::RecordPtr bob;
  std::vector<std::shared_ptr<FakeStream>> streams;
  router::Header lastHeader;
  int lastCode = 0;
};

TEST_F(RealtimeTest, ConnectWritesTheConnectEventAndRegistersTheClient) {
  std::shared_ptr<FakeStream> stream;
  const std::string id = connect(&stream);
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(stream->all(), "id:" + id + "\nevent:QS_CONNECT\ndata:{\"clientId\":\"" + id + "\"}\n\n");
  EXPECT_EQ(lastCode, 200);
  EXPECT_EQ(lastHeader.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(lastHeader.Get("Cache-Control"), "no-store");
  EXPECT_EQ(lastHeader.Get("X-Accel-Buffering"), "no");
  auto c = client(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Get(kRealtimeClientIPKey).asString(), "127.0.0.1");

  // The client leaving ends the connection and drops the client.
  stream->end();
  EXPECT_TRUE(eventually([&] { return !client(id); }));
  EXPECT_TRUE(c->IsDiscarded());
}

TEST_F(RealtimeTest, IdleAndMaximumLifetimesEndTheStream) {
  app->OnRealtimeConnectRequest().BindFunc([](core::RealtimeConnectRequestEvent& e) {
    e.IdleTimeout = std::chrono::milliseconds(100);
    e.MaxTimeout = std::chrono::milliseconds(400);
    return e.Next();
  });
  std::shared_ptr<FakeStream> idle;
  const std::string idleId = connect(&idle);
  EXPECT_TRUE(eventually([&] { return !client(idleId); }));
  EXPECT_TRUE(idle->isClosing());

  // Messages keep the idle timer from running out, not the maximum one.
  std::shared_ptr<FakeStream> busy;
  const std::string busyId = connect(&busy);
  auto c = client(busyId);
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  while (client(busyId) && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    c->Send(subscriptions::Message{"ping", "{}"});
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(client(busyId));
  EXPECT_GT(sent, 8) << "the stream outlived its idle time while busy";
}

TEST_F(RealtimeTest, ShutdownEndsTheStream) {
  std::stop_source base;
  auto stream = std::make_shared<FakeStream>();
  StreamingWriter w(stream);
  auto r = request("GET", "/api/realtime");
  r.Done = base.get_token();
  handler(w, r);
  streams.push_back(stream);
  const std::string id = stream->all().substr(3, 40);
  ASSERT_TRUE(client(id));
  base.request_stop();
  EXPECT_TRUE(eventually([&] { return !client(id); }));
  EXPECT_TRUE(stream->isClosing());
}

TEST_F(RealtimeTest, SubscribeChecksTheClientAndReplacesItsSubscriptions) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());

  struct Case {
    const char* name;
    std::string clientId;
    std::string token;
    std::string remote;
    int code;
    std::string message;
  };
  const std::string annToken = tokenOf(ann);
  const std::string bobToken = tokenOf(bob);
  const std::vector<Case> cases{
      {"missing client id", "", "", "127.0.0.1:1", 400, "Something went wrong while processing your request."},
      {"unknown client", "nope", "", "127.0.0.1:1", 404, "Missing or invalid client id."},
      {"another IP", id, "", "10.1.2.3:1", 400, "Invalid realtime client."},
      {"guest may become ann", id, annToken, "127.0.0.1:1", 204, ""},
      {"then a guest request is refused", id, "", "127.0.0.1:1", 403,
       "The current and the previous request authorization don't match."},
      {"and another user", id, bobToken, "127.0.0.1:1", 403,
       "The current and the previous request authorization don't match."},
      {"ann again", id, annToken, "127.0.0.1:1", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = subscribe(c.clientId, {"posts", "posts/*?options={\"query\":{\"fields\":\"id\"}}"}, c.token, c.remote);
    EXPECT_EQ(res.code, c.code) << res.body;
    if (!c.message.empty()) {
      EXPECT_NE(res.body.find(c.message), std::string::npos) << res.body;
    }
  }
  auto c = client(id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Subscriptions({}).size(), 2u);
  EXPECT_EQ(core::recordFromAny(c->Get(kRealtimeClientAuthKey))->Id, ann->Id);

  // An empty list drops every subscription.
  EXPECT_EQ(subscribe(id, {}, annToken).code, 204);
  EXPECT_TRUE(c->Subscriptions({}).empty());

  // Too many entries, or one too long, is a validation error.
  EXPECT_EQ(subscribe(id, std::vector<std::string>(1001, "posts"), annToken).code, 400);
  EXPECT_EQ(subscribe(id, {std::string(2501, 'p')}, annToken).code, 400);
}

// A subscription names its events, and an event name is one line of the
// stream: a control character in it is refused, so no text can forge events.
TEST_F(RealtimeTest, SubscriptionsHoldingControlCharactersAreRefused) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  for (const std::string& sub : {std::string("posts/abc?x\nevent: forged\ndata: {}\n"), std::string("posts\n"),
                                std::string("posts\r"), std::string("posts\tx"), std::string("po\x7fsts"),
                                std::string("posts\0", 6)}) {
    SCOPED_TRACE(sub);
    auto res = subscribe(id, {"posts", sub});
    EXPECT_EQ(res.code, 400) << res.body;
    EXPECT_NE(res.body.find("Something went wrong while processing your request."), std::string::npos);
    EXPECT_NE(res.body.find("\"1\":{\"code\":\"validation_match_invalid\""), std::string::npos) << res.body;
  }
  EXPECT_TRUE(client(id)->Subscriptions({}).empty());
  EXPECT_EQ(subscribe(id, {"posts/abc?options={\"query\":{\"filter\":\"title = 'é'\"}}"}).code, 204);
}

// The realtime handlers are the framework's own: with them bound, request
// log rows still skip the model chain; an app's handler sends them through.
TEST_F(RealtimeTest, RealtimeHandlersLeaveTheLogStoreItsFastPath) {
  EXPECT_TRUE(core::logSavesRunOnlyFrameworkHooks(*app));
  app->OnModelAfterCreateSuccess().BindFunc([](core::ModelEvent& e) { return e.Next(); });
  EXPECT_FALSE(core::logSavesRunOnlyFrameworkHooks(*app));
}

TEST_F(RealtimeTest, CreatesReachTheMatchingSubscriptionsTheRulesAllow) {
  std::shared_ptr<FakeStream> annStream;
  std::shared_ptr<FakeStream> guestStream;
  const std::string annId = connect(&annStream);
  const std::string guestId = connect(&guestStream);
  ASSERT_EQ(subscribe(annId, {"posts", "posts/*", "posts_00000001", "secrets", "other"}, tokenOf(ann)).code, 204);
  ASSERT_EQ(subscribe(guestId, {"posts?options={\"query\":{\"fields\":\"id,title\"}}", "secrets"}).code, 204);

  auto post = saveRecord("posts", {{"title", Any("hello")}, {"note", Any("hidden")}});
  auto secret = saveRecord("secrets", {{"title", Any("mine")}, {"owner", Any(ann->Id)}});
  ASSERT_TRUE(post && secret);

  const std::string postJSON = *post->MarshalJSON();
  for (const std::string sub : {"posts", "posts/*", "posts_00000001"}) {
    EXPECT_TRUE(annStream->waitFor("event:" + sub + "\ndata:{\"record\":" + postJSON + ",\"action\":\"create\"}\n\n"))
        << sub << "\n" << annStream->all();
  }
  EXPECT_EQ(postJSON.find("hidden"), std::string::npos);
  EXPECT_TRUE(annStream->waitFor("event:secrets\ndata:{\"record\":{"));
  EXPECT_TRUE(guestStream->waitFor("data:{\"record\":{\"id\":\"" + post->Id +
                                   "\",\"title\":\"hello\"},\"action\":\"create\"}\n\n"))
      << guestStream->all();
  // Give a stray event the time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(guestStream->all().find("event:secrets"), std::string::npos) << "the list rule hides it from guests";
  EXPECT_EQ(annStream->all().find("event:other"), std::string::npos);
}

// The subscribers of a delete inside a write transaction (every delete of
// a request, every cascade) are checked once it committed, not while the
// transaction holds the app's only writer, on what the database held
// before the delete.
TEST_F(RealtimeTest, DeletesInATransactionAreCheckedAfterTheCommit) {
  std::shared_ptr<FakeStream> stream;
  const std::string id = connect(&stream);
  ASSERT_EQ(subscribe(id, {"posts/*?options={\"query\":{\"filter\":\"title = 'first' || title = 'second'\"}}"}).code, 204);
  auto first = saveRecord("posts", {{"title", Any("first")}});
  auto second = saveRecord("posts", {{"title", Any("second")}});
  ASSERT_TRUE(stream->waitFor("\"id\":\"" + second->Id + "\""));

  bool committed = false;
  std::vector<bool> checkedAfterCommit;
  app->OnRecordEnrich().BindFunc([&](core::RecordEnrichEvent& e) -> Status {
    if (e.Record && (e.Record->Id == first->Id || e.Record->Id == second->Id)) checkedAfterCommit.push_back(committed);
    return e.Next();
  });
  ASSERT_TRUE(app->RunInTransaction([&](core::App& tx) -> Status {
    tx.TxInfo()->OnComplete([&](const std::optional<Error>&) -> Status {
      committed = true;
      return ok();
    });
    QS_TRY(tx.Delete(first));
    return tx.Delete(second);
  }));
  ASSERT_TRUE(stream->waitFor("\"title\":\"second\"},\"action\":\"delete\"")) << stream->all();
  EXPECT_NE(stream->all().find("\"title\":\"first\"},\"action\":\"delete\""), std::string::npos);
  EXPECT_EQ(checkedAfterCommit, (std::vector<bool>{true, true}));
  // In the order the deletes were made.
  EXPECT_LT(stream->all().find("\"title\":\"first\"},\"action\":\"delete\""),
            stream->all().find("\"title\":\"second\"},\"action\":\"delete\""));
}

TEST_F(RealtimeTest, DeletesGoOutOnlyAfterTheyCommitted) {
  std::shared_ptr<FakeStream> stream;
  const std::string id = connect(&stream);
  ASSERT_EQ(subscribe(id, {"posts/*"}).code, 204);
  auto kept = saveRecord("posts", {{"title", Any("kept")}});
  auto gone = saveRecord("posts", {{"title", Any("gone")}});
  ASSERT_TRUE(stream->waitFor("\"id\":\"" + gone->Id + "\""));

  // A delete that fails sends nothing and leaves nothing cached.
  app->OnRecordDeleteExecute().BindFunc([&](core::RecordEvent& e) -> Status {
    if (e.Record->Id == kept->Id) return fail("refused");
    return e.Next();
  });
  EXPECT_FALSE(app->Delete(kept));
  auto c = client(id);
  EXPECT_TRUE(c->Get("delete/posts/" + kept->Id).isNull());

  ASSERT_TRUE(app->Delete(gone));
  ASSERT_TRUE(stream->waitFor("},\"action\":\"delete\"}\n\n")) << stream->all();
  // The one delete event carries the record as it was.
  const std::string all = stream->all();
  const size_t end = all.find("},\"action\":\"delete\"}");
  const size_t begin = all.rfind("event:posts/*\n", end);
  ASSERT_NE(begin, std::string::npos);
  const std::string frame = all.substr(begin, end - begin);
  EXPECT_NE(frame.find("\"id\":\"" + gone->Id + "\""), std::string::npos) << frame;
  EXPECT_NE(frame.find("\"title\":\"gone\""), std::string::npos) << frame;
  EXPECT_TRUE(c->Get("delete/posts/" + gone->Id).isNull());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stream->all().find("\"title\":\"kept\"},\"action\":\"delete\""), std::string::npos);
}

TEST_F(RealtimeTest, DryRunCachesPerKeyAndSendsInOrder) {
  auto c = subscriptions::NewDefaultClient();
  c->Subscribe({"posts"});
  app->SubscriptionsBroker().Register(c);
  auto a = saveRecord("posts", {{"title", Any("a")}});
  auto b = saveRecord("posts", {{"title", Any("b")}});
  // The creates went to the channel; take them.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(c->Channel().ReceiveFor(std::chrono::seconds(5)).hasMessage());

  ASSERT_TRUE(realtimeBroadcastRecord(app, "delete", a, true));
  ASSERT_TRUE(realtimeBroadcastRecord(app, "delete", b, true));
  ASSERT_TRUE(realtimeBroadcastRecord(app, "delete", b, true));
  const std::string keyA = realtimeDryCacheKey("delete", *a);
  const std::string keyB = realtimeDryCacheKey("delete", *b);
  EXPECT_EQ(keyA, "delete/posts/" + a->Id);
  EXPECT_EQ(realtime_detail::dryMessagesOf(*c, keyA).size(), 1u);
  EXPECT_EQ(realtime_detail::dryMessagesOf(*c, keyB).size(), 2u);

  ASSERT_TRUE(realtimeBroadcastDryCacheKey(*app, keyB));
  EXPECT_TRUE(c->Get(keyB).isNull());
  EXPECT_EQ(realtime_detail::dryMessagesOf(*c, keyA).size(), 1u) << "the other key's cache stays";
  for (int i = 0; i < 2; ++i) {
    auto got = c->Channel().ReceiveFor(std::chrono::seconds(5));
    ASSERT_TRUE(got.hasMessage());
    EXPECT_NE(got.message.Data.find("\"title\":\"b\""), std::string::npos);
  }
  ASSERT_TRUE(realtimeUnsetDryCacheKey(*app, keyA));
  EXPECT_TRUE(c->Get(keyA).isNull());
  app->SubscriptionsBroker().Unregister(c->Id());
}

TEST_F(RealtimeTest, ClientsOfOneAuthRecordShareOneRuleCheck) {
  // 300 clients (two chunks) of two users and guests under a rule.
  std::vector<std::shared_ptr<subscriptions::DefaultClient>> clients;
  for (int i = 0; i < 300; ++i) {
    auto c = subscriptions::NewDefaultClient();
    c->Subscribe({"secrets"});
    if (i % 3 == 0) c->Set(kRealtimeClientAuthKey, core::recordToAny(ann));
    if (i % 3 == 1) c->Set(kRealtimeClientAuthKey, core::recordToAny(bob));
    clients.push_back(c);
    app->SubscriptionsBroker().Register(c);
  }
  auto secret = saveRecord("secrets", {{"title", Any("x")}, {"owner", Any(ann->Id)}});
  // Only ann's hundred clients get it. The hand-overs wait for each
  // reader, so read from every client until all arrived.
  std::vector<bool> got(clients.size(), false);
  int received = 0;
  EXPECT_TRUE(eventually([&] {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (!got[i] && clients[i]->Channel().TryReceive().hasMessage()) {
        got[i] = true;
        ++received;
      }
    }
    return received >= 100;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t i = 0; i < clients.size(); ++i) {
    if (!got[i] && clients[i]->Channel().TryReceive().hasMessage()) ++received;
  }
  EXPECT_EQ(received, 100);
  for (size_t i = 0; i < clients.size(); i += 3) EXPECT_TRUE(got[i]) << i;

  realtime_detail::BroadcastMemo memo;
  auto ctx = dryRun(secret, memo);
  ctx.sharePayloads = true;
  ASSERT_TRUE(realtime_detail::runBroadcast(ctx));
  // One evaluation per distinct requester, give or take two chunks that
  // meet the same requester at the same moment.
  EXPECT_GE(memo.accessEvaluations(), 3u);
  EXPECT_LE(memo.accessEvaluations(), 6u);
  EXPECT_GE(memo.payloadBuilds(), 1u);
  EXPECT_LE(memo.payloadBuilds(), 2u) << "only ann may see it";
  for (auto& c : clients) app->SubscriptionsBroker().Unregister(c->Id());
}

TEST_F(RealtimeTest, AuthUpkeepFollowsTheAuthRecord) {
  // A client holds its own copy, as one loaded by a request's token does.
  auto c = subscriptions::NewDefaultClient();
  c->Set(kRealtimeClientAuthKey, core::recordToAny(ann->Clone()));
  app->SubscriptionsBroker().Register(c);

  ann->Set("name", Any("Ann"));
  ASSERT_TRUE(app->Save(ann));
  auto held = core::recordFromAny(c->Get(kRealtimeClientAuthKey));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->GetString("name"), "Ann") << "other fields: the new values are kept";
  EXPECT_FALSE(c->IsDiscarded());

  // A client whose auth ends is ended with it, and leaves the broker.
  ann->RefreshTokenKey();
  ASSERT_TRUE(app->Save(ann));
  EXPECT_TRUE(c->Get(kRealtimeClientAuthKey).isNull()) << "a new token key drops the auth";
  EXPECT_TRUE(c->IsDiscarded());
  EXPECT_FALSE(client(c->Id()));

  auto d = subscriptions::NewDefaultClient();
  d->Set(kRealtimeClientAuthKey, core::recordToAny(bob->Clone()));
  app->SubscriptionsBroker().Register(d);
  ASSERT_TRUE(app->Delete(bob));
  EXPECT_TRUE(d->Get(kRealtimeClientAuthKey).isNull());
  EXPECT_TRUE(d->IsDiscarded());
  EXPECT_FALSE(client(d->Id()));
}

// Whatever ends a client's auth ends its stream: nobody, guest or another
// record, can take the client's subscriptions over afterwards.
TEST_F(RealtimeTest, AStreamEndsWithItsAuth) {
  auto carol = createAuthRecord("members", "carol@example.com");
  auto secretsOf = [&](const core::RecordPtr& owner) {
    return saveRecord("secrets", {{"title", Any("private")}, {"owner", Any(owner->Id)}});
  };
  struct Case {
    const char* name;
    core::RecordPtr who;
    std::function<void(const core::RecordPtr&)> end;
  };
  const std::vector<Case> cases{
      {"a changed password", createAuthRecord("members", "dan@example.com"),
       [&](const core::RecordPtr& r) {
         r->SetPassword("another-pass-1");
         ASSERT_TRUE(app->Save(r));
       }},
      {"a deleted record", createAuthRecord("members", "eve@example.com"),
       [&](const core::RecordPtr& r) { ASSERT_TRUE(app->Delete(r)); }},
      {"a changed token secret of the collection", createAuthRecord("members", "fay@example.com"),
       [&](const core::RecordPtr&) {
         auto members = app->FindCollectionByNameOrId("members");
         ASSERT_TRUE(members);
         (*members)->AuthToken.Secret = "another-secret-of-at-least-thirty-chars";
         ASSERT_TRUE(app->Save(*members));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<FakeStream> stream;
    const std::string id = connect(&stream);
    ASSERT_EQ(subscribe(id, {"secrets"}, tokenOf(c.who)).code, 204);
    c.end(c.who);
    EXPECT_TRUE(eventually([&] { return stream->isClosing(); })) << "the stream ends";
    EXPECT_FALSE(client(id));
    EXPECT_EQ(subscribe(id, {"secrets"}).code, 404) << "not as a guest";
    EXPECT_EQ(subscribe(id, {"secrets"}, tokenOf(carol)).code, 404) << "nor as another record";
    (void)secretsOf(carol);
    EXPECT_EQ(stream->all().find("event:secrets"), std::string::npos) << stream->all();
  }
}

// A request's auth comes with its token, before its body names a client:
// a password change or a delete in between ends the clients that held the
// record then, and must not leave the old session on the guest client
// that the body names afterwards.
TEST_F(RealtimeTest, AnAuthThatEndsBeforeItIsStoredEndsTheClient) {
  auto between = std::make_shared<std::function<void()>>();
  app->OnRealtimeSubscribeRequest().BindFunc([between](core::RealtimeSubscribeRequestEvent& e) {
    if (*between) std::exchange(*between, nullptr)();
    return e.Next();
  });
  struct Case {
    const char* name;
    std::function<void(const core::RecordPtr&)> end;
  };
  const std::vector<Case> cases{
      {"a changed password",
       [&](const core::RecordPtr& r) {
         r->SetPassword("another-pass-1");
         ASSERT_TRUE(app->Save(r));
       }},
      {"a deleted record", [&](const core::RecordPtr& r) { ASSERT_TRUE(app->Delete(r)); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto who = createAuthRecord("members", "late" + std::to_string(++n) + "@example.com");
    std::shared_ptr<FakeStream> stream;
    const std::string id = connect(&stream);
    *between = [&] { c.end(who); };
    auto answered = subscribe(id, {"secrets"}, tokenOf(who));
    EXPECT_EQ(answered.code, 404) << answered.body;
    EXPECT_FALSE(*between) << "the change ran between the auth load and the set";
    EXPECT_TRUE(eventually([&] { return stream->isClosing(); })) << "the stream ends";
    EXPECT_FALSE(client(id));
    (void)saveRecord("secrets", {{"title", Any("private")}, {"owner", Any(who->Id)}});
    EXPECT_EQ(stream->all().find("event:secrets"), std::string::npos) << stream->all();
  }
  // Without a change in between the same request is taken.
  auto kept = createAuthRecord("members", "kept@example.com");
  const std::string id = connect();
  EXPECT_EQ(subscribe(id, {"secrets"}, tokenOf(kept)).code, 204);
  ASSERT_TRUE(client(id));
  EXPECT_FALSE(client(id)->Get(kRealtimeClientAuthKey).isNull());
}

// A client's auth ends when the token that gave it expires.
TEST_F(RealtimeTest, AStreamEndsWhenItsTokenExpires) {
  // Expiries are whole seconds: this one lies one to two seconds ahead.
  auto shortLived = ann->NewStaticAuthToken(std::chrono::seconds(2));
  ASSERT_TRUE(shortLived);
  std::shared_ptr<FakeStream> stream;
  const std::string id = connect(&stream);
  ASSERT_EQ(subscribe(id, {"secrets"}, *shortLived).code, 204);
  auto c = client(id);
  ASSERT_TRUE(c);
  EXPECT_TRUE(eventually([&] { return stream->isClosing(); })) << "the stream ends at the expiry";
  // The client leaves the broker, then loses its auth.
  EXPECT_TRUE(eventually([&] { return !client(id) && c->Get(kRealtimeClientAuthKey).isNull(); }));
}

TEST_F(RealtimeTest, FilterOptionNarrowsWhatASubscriptionReceives) {
  auto post = saveRecord("posts", {{"title", Any("hello")}, {"owner", Any(ann->Id)}});
  auto root = createSuperuser();
  struct Case {
    const char* name;
    core::RecordPtr auth;
    std::string filter;
    std::optional<std::string> rule;
    bool want;
  };
  const std::vector<Case> cases{
      {"no filter, empty rule", nullptr, "", "", true},
      {"matching filter", nullptr, "title = 'hello'", "", true},
      {"other record", nullptr, "title = 'other'", "", false},
      {"unparsable filter", nullptr, "title = = (", "", false},
      {"request fields are for superusers", ann, "@request.auth.id != ''", "", false},
      {"a superuser may use them", root, "@request.auth.id != ''", std::nullopt, true},
      {"the rule still applies", bob, "title = 'hello'", "owner = @request.auth.id", false},
      {"rule and filter pass", ann, "title = 'hello'", "owner = @request.auth.id", true},
      {"unset rule", ann, "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subscriptions::SubscriptionOptions options;
    if (!c.filter.empty()) options.Query["filter"] = c.filter;
    auto info = realtime_detail::subscriptionInfo(c.auth, options);
    EXPECT_EQ(info->Context, "realtime");
    EXPECT_EQ(realtimeCanAccessRecord(*app, post, *info, c.rule), c.want);
  }
}

// A filter check that runs out of time counts as "not allowed"; a check
// without a filter runs no query and cannot.
TEST_F(RealtimeTest, AFilterCheckPastItsDeadlineCountsAsNotAllowed) {
  using realtime_detail::RecordAccess;
  auto post = saveRecord("posts", {{"title", Any("hello")}});
  subscriptions::SubscriptionOptions filtered;
  filtered.Query["filter"] = "title = 'hello'";
  const auto info = realtime_detail::subscriptionInfo(nullptr, filtered);
  const auto plain = realtime_detail::subscriptionInfo(nullptr, {});
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(realtime_detail::checkRecordAccess(*app, post, *info, "", {.deadline = now + std::chrono::seconds(30)}),
            RecordAccess::kAllowed);
  EXPECT_EQ(realtime_detail::checkRecordAccess(*app, post, *info, "", {.deadline = now - std::chrono::milliseconds(1)}),
            RecordAccess::kTimedOut);
  EXPECT_EQ(realtime_detail::checkRecordAccess(*app, post, *plain, "", {.deadline = now - std::chrono::milliseconds(1)}),
            RecordAccess::kAllowed);
}

// The app's read pool cut to one connection, which a thread holds until
// released (or the end of the test).
class HeldReadPool : public sqldb::testing::HeldConnection {
 public:
  explicit HeldReadPool(core::App& app) : HeldConnection(cutToOne(app)) {}

 private:
  static std::shared_ptr<sqldb::DB> cutToOne(core::App& app) {
    auto builder = app.ConcurrentDB();
    EXPECT_TRUE(builder);
    auto db = std::dynamic_pointer_cast<sqldb::DB>(*builder);
    EXPECT_TRUE(db);
    db->SetPoolOptions({.maxOpenConns = 1, .maxIdleConns = 1});
    return db;
  }
};

// A filter check's own time starts when it has a read connection: a wait
// for a busy pool, longer than the check may run, is bounded apart and
// does not make an honest filter "run out".
TEST_F(RealtimeTest, AFilterCheckKeepsItsRunTimeWhileThePoolIsBusy) {
  using realtime_detail::RecordAccess;
  using namespace std::chrono_literals;
  auto post = saveRecord("posts", {{"title", Any("hello")}});
  subscriptions::SubscriptionOptions filtered;
  filtered.Query["filter"] = "title = 'hello'";
  const auto info = realtime_detail::subscriptionInfo(nullptr, filtered);
  const auto farAhead = std::chrono::steady_clock::now() + 60s;
  {
    HeldReadPool pool(*app);
    pool.releaseAfter(150ms);
    EXPECT_EQ(realtime_detail::checkRecordAccess(*app, post, *info, "", {.deadline = farAhead, .wait = 30s, .run = 50ms}),
              RecordAccess::kAllowed)
        << "the wait for the pool counted as the filter's run";
  }
  {
    HeldReadPool pool(*app);
    EXPECT_EQ(realtime_detail::checkRecordAccess(*app, post, *info, "", {.deadline = farAhead, .wait = 20ms, .run = 30s}),
              RecordAccess::kTimedOut)
        << "the wait for the pool is bounded on its own";
  }
}

// What one change's broadcast works out for clients that share an auth
// record and a filter, under a budget of its own.
class RealtimeBudgetTest : public RealtimeTest {
 protected:
  static constexpr std::string_view kFiltered = "posts?options={\"query\":{\"filter\":\"title = 'hello'\"}}";

  std::shared_ptr<subscriptions::DefaultClient> addClient(const core::RecordPtr& auth) {
    auto c = subscriptions::NewDefaultClient();
    if (auth) c->Set(kRealtimeClientAuthKey, core::recordToAny(auth));
    app->SubscriptionsBroker().Register(c);
    added.push_back(c);
    return c;
  }

  void TearDown() override {
    for (auto& c : added) app->SubscriptionsBroker().Unregister(c->Id());
    RealtimeTest::TearDown();
  }

  void broadcast(const core::RecordPtr& record, realtime_detail::BroadcastMemo& memo,
                 realtime_detail::ChangeCheckBudget& budget) {
    auto ctx = dryRun(record, memo);
    ctx.budget = &budget;
    ASSERT_TRUE(realtime_detail::runBroadcast(ctx));
  }

  static size_t got(const subscriptions::Client& c) { return realtime_detail::dryMessagesOf(c, "probe").size(); }

  std::vector<std::shared_ptr<subscriptions::DefaultClient>> added;
};

// Once a change's filter budget is spent, the filters still to check send
// nothing and are counted, not decided: the memo keeps no denial for them,
// and clients without a filter still get the event.
TEST_F(RealtimeBudgetTest, ChecksPastTheChangeBudgetSendNothingAndAreNotRemembered) {
  auto post = saveRecord("posts", {{"title", Any("hello")}});
  auto first = addClient(ann);
  auto second = addClient(ann);
  auto plain = addClient(bob);
  first->Subscribe({std::string(kFiltered)});
  second->Subscribe({std::string(kFiltered)});
  plain->Subscribe({"posts"});

  realtime_detail::BroadcastMemo memo;
  realtime_detail::ChangeCheckBudget spent{.deadline = std::chrono::steady_clock::now()};
  broadcast(post, memo, spent);
  EXPECT_EQ(got(*first), 0u);
  EXPECT_EQ(got(*second), 0u);
  EXPECT_EQ(got(*plain), 1u) << "a client without a filter is not held to the budget";
  EXPECT_EQ(spent.clientsRanOut.load(), 2u);
  EXPECT_EQ(spent.subscriptionsRanOut.load(), 2u);
  EXPECT_EQ(memo.accessEvaluations(), 1u) << "only bob's plain check is remembered";

  // The same memo with time to spare: nothing was decided for ann.
  first->Unset("probe");
  second->Unset("probe");
  plain->Unset("probe");
  realtime_detail::ChangeCheckBudget fresh{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60)};
  broadcast(post, memo, fresh);
  EXPECT_EQ(got(*first), 1u);
  EXPECT_EQ(got(*second), 1u);
  EXPECT_EQ(got(*plain), 1u);
  EXPECT_EQ(fresh.clientsRanOut.load(), 0u);
}

// A client whose check could not run in time may have missed an event it
// is allowed: rather than go on silently without it, its stream ends (for
// a dry run, when the change is sent; not at all when it is dropped), so
// that it subscribes again and reads again. Clients checked in time keep
// theirs.
TEST_F(RealtimeBudgetTest, AClientWhoseCheckRanOutIsEndedSoThatItReadsAgain) {
  auto post = saveRecord("posts", {{"title", Any("hello")}});
  auto registered = [&](const std::shared_ptr<subscriptions::DefaultClient>& c) {
    auto found = app->SubscriptionsBroker().ClientById(c->Id());
    return found && found->get() == c.get();
  };
  struct Case {
    const char* name;
    bool dry;
    bool sent;  // for a dry run: the change is sent (else it is dropped)
  } cases[] = {{"sent at once", false, true}, {"dry run sent", true, true}, {"dry run dropped", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filtered = addClient(ann);
    auto plain = addClient(bob);
    filtered->Subscribe({std::string(kFiltered)});
    plain->Subscribe({"posts"});
    realtime_detail::BroadcastMemo memo;
    realtime_detail::ChangeCheckBudget spent{.deadline = std::chrono::steady_clock::now()};
    auto ctx = dryRun(post, memo);
    ctx.dryCache = c.dry;
    ctx.budget = &spent;
    ASSERT_TRUE(realtime_detail::runBroadcast(ctx));
    EXPECT_EQ(spent.clientsRanOut.load(), 1u);
    EXPECT_EQ(registered(filtered), c.dry) << "a dry run ends nobody before the change is final";
    if (c.dry) {
      EXPECT_EQ(got(*filtered), 0u);
      EXPECT_EQ(got(*plain), 1u);
      ASSERT_TRUE(c.sent ? realtimeBroadcastDryCacheKey(*app, "probe") : realtimeUnsetDryCacheKey(*app, "probe"));
      EXPECT_EQ(registered(filtered), !c.sent);
      EXPECT_TRUE(filtered->Get("probe/missed").isNull());
    }
    EXPECT_TRUE(registered(plain));
    app->SubscriptionsBroker().Unregister(filtered->Id());
    app->SubscriptionsBroker().Unregister(plain->Id());
  }
}

// A client whose filter check ran out while it ran is walked after the
// others of its chunk on the next change, and in turn again once a check
// of it ran to its end.
TEST_F(RealtimeBudgetTest, AClientWhoseFilterRanOutGoesLastNextTime) {
  using namespace std::chrono_literals;
  auto post = saveRecord("posts", {{"title", Any("hello")}});
  auto a = addClient(ann);
  auto b = addClient(bob);
  // The client the broker walks first gets the filter.
  const auto chunks = app->SubscriptionsBroker().ChunkedClients(kRealtimeClientsChunkSize);
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 2u);
  const bool annFirst = chunks[0][0]->Id() == a->Id();
  auto filtered = annFirst ? a : b;
  auto other = annFirst ? b : a;
  filtered->Subscribe({std::string(kFiltered)});
  other->Subscribe({"posts"});
  const std::string filteredAuth = annFirst ? ann->Id : bob->Id;

  realtime_detail::BroadcastMemo firstMemo;
  {
    HeldReadPool pool(*app);
    realtime_detail::ChangeCheckBudget budget{.deadline = std::chrono::steady_clock::now() + 60s, .wait = 20ms};
    broadcast(post, firstMemo, budget);
    EXPECT_EQ(budget.clientsRanOut.load(), 1u);
  }
  EXPECT_EQ(got(*filtered), 0u);
  EXPECT_EQ(got(*other), 1u);
  EXPECT_FALSE(filtered->Get(realtime_detail::kRealtimeFilterRanOutKey).isNull());

  auto order = std::make_shared<std::vector<std::string>>();
  auto orderMu = std::make_shared<std::mutex>();
  app->OnRecordEnrich().BindFunc([order, orderMu](core::RecordEnrichEvent& e) {
    std::lock_guard lock(*orderMu);
    order->push_back(e.RequestInfo && e.RequestInfo->Auth ? e.RequestInfo->Auth->Id : std::string());
    return e.Next();
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard lock(*orderMu);
      order->clear();
    }
    realtime_detail::BroadcastMemo memo;
    realtime_detail::ChangeCheckBudget budget{.deadline = std::chrono::steady_clock::now() + 60s};
    broadcast(post, memo, budget);
    std::lock_guard lock(*orderMu);
    ASSERT_EQ(order->size(), 2u);
    // First the one that ran out goes last; its check then ran to its end.
    EXPECT_EQ((*order)[round == 0 ? 1 : 0], filteredAuth);
  }
  EXPECT_TRUE(filtered->Get(realtime_detail::kRealtimeFilterRanOutKey).isNull());
}

// A subscription whose filter is over the limits of a list filter is
// refused when it is made, not left to fail on every change.
TEST_F(RealtimeTest, SubscriptionFiltersOverTheListLimitsAreRefused) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  auto withComparisons = [](int n) {
    std::string filter;
    for (int i = 0; i < n; ++i) filter += i ? "||n=1" : "n=1";
    return "posts?options={\"query\":{\"filter\":\"" + filter + "\"}}";
  };
  auto refused = subscribe(id, {"posts", withComparisons(201)});
  EXPECT_EQ(refused.code, 400) << refused.body;
  EXPECT_NE(refused.body.find("\"1\":{\"code\":\"validation_invalid_filter\""), std::string::npos) << refused.body;
  EXPECT_TRUE(client(id)->Subscriptions({}).empty());
  EXPECT_EQ(subscribe(id, {"posts", withComparisons(200)}).code, 204);
  // One that does not parse is taken, and sends nothing, as before.
  EXPECT_EQ(subscribe(id, {"posts?options={\"query\":{\"filter\":\"title = = (\"}}"}).code, 204);
}

// The write side of a stream never waits: a full queue says so, and its
// drain is reported.
TEST(RealtimeStreamWriterTest, FullQueueIsReportedAndItsDrainAnnounced) {
  auto stream = std::make_shared<FakeStream>(16);
  stream->endOnClose = false;
  auto writer = realtime_detail::newStreamWriter(stream);
  int rooms = 0;
  writer->onRoom([&] { ++rooms; });
  using R = realtime_detail::StreamWriter::WriteResult;
  EXPECT_EQ(writer->tryWrite("0123456789"), R::kQueued);
  EXPECT_EQ(writer->tryWrite("0123456789"), R::kFull);
  (void)stream->drain();
  EXPECT_EQ(rooms, 1);
  EXPECT_EQ(writer->tryWrite("0123456789"), R::kQueued);
  stream->end();
  EXPECT_EQ(writer->tryWrite("x"), R::kEnded);
  EXPECT_TRUE(writer->ended());
}

TEST_F(RealtimeTest, StalledClientIsDroppedAndTheOthersStillGetTheirEvents) {
  auto [stalled, live, stalledId, liveId] =
      openStalledAndLive({.MaxQueuedBytes = 2048, .WriteTimeout = std::chrono::milliseconds(200)});

  std::string last;
  for (int i = 0; i < 30; ++i) {
    auto r = saveRecord("posts", {{"title", Any("t" + std::to_string(i))}});
    last = r->Id;
    (void)live->drain();
  }
  EXPECT_TRUE(eventually([&] {
    (void)live->drain();
    return live->all().find(last) != std::string::npos;
  }));
  EXPECT_TRUE(eventually([&] { return !client(stalledId); })) << "the stalled client is dropped";
  EXPECT_TRUE(stalled->isClosing());
  EXPECT_TRUE(client(liveId));
}

// A connect whose request is already over (the client left at once, or
// shutdown began) ends the stream and returns; it used to lock itself out.
TEST_F(RealtimeTest, ConnectAfterTheRequestEndedReturnsAndLeavesNothing) {
  const size_t timersBefore = realtime_detail::pendingTimerChecks();
  std::stop_source gone;
  gone.request_stop();
  auto stream = std::make_shared<FakeStream>();
  streams.push_back(stream);
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread connecting([&, returned] {
    StreamingWriter w(stream);
    auto r = request("GET", "/api/realtime");
    r.Done = gone.get_token();
    handler(w, r);
    returned->store(true);
  });
  if (!eventually([&] { return returned->load(); })) {
    connecting.detach();
    FAIL() << "the connect never returned";
  }
  connecting.join();
  EXPECT_TRUE(stream->isClosing());
  EXPECT_EQ(app->SubscriptionsBroker().TotalClients(), 0u);
  EXPECT_EQ(realtime_detail::connectionRegistry(*app)->size(), 0u);
  EXPECT_EQ(realtime_detail::pendingTimerChecks(), timersBefore);
}

// Clients that come and go leave no timer, registry or broker entry behind.
TEST_F(RealtimeTest, OneAddressHoldsABoundedNumberOfStreamsAndSubscriptions) {
  std::vector<std::shared_ptr<FakeStream>> opened(realtime_detail::kMaxRealtimeStreamsPerNetwork);
  std::vector<std::string> ids;
  for (auto& s : opened) {
    ids.push_back(connect(&s, "10.0.0.1:52000"));
    ASSERT_FALSE(ids.back().empty());
  }
  // One more from the address is refused; another address is not.
  EXPECT_TRUE(connect(nullptr, "10.0.0.1:52001").empty());
  EXPECT_EQ(lastCode, 429);
  const std::string elsewhere = connect(nullptr, "10.0.0.2:52000");
  EXPECT_FALSE(elsewhere.empty());
  // The subscriptions of all the address's clients together are bounded:
  // 17 clients of 240,000 characters each fit in 4 MiB, an 18th does not.
  const std::vector<std::string> many(100, std::string(2400, 'p'));
  for (size_t i = 0; i < 17; ++i) {
    const auto res = subscribe(ids[i], many, "", "10.0.0.1:1");
    EXPECT_EQ(res.code, 204) << i << ": " << res.body;
  }
  EXPECT_EQ(subscribe(ids[17], many, "", "10.0.0.1:1").code, 429);
  EXPECT_EQ(subscribe(elsewhere, many, "", "10.0.0.2:1").code, 204);
  // Replacing its own subscriptions with fewer is always allowed, and
  // frees room for the others.
  EXPECT_EQ(subscribe(ids[0], {"posts"}, "", "10.0.0.1:1").code, 204);
  EXPECT_EQ(subscribe(ids[17], many, "", "10.0.0.1:1").code, 204);
  // An ended stream frees its place.
  opened[5]->end();
  EXPECT_TRUE(eventually([&] { return !connect(nullptr, "10.0.0.1:52002").empty(); }));
}

TEST_F(RealtimeTest, EndedConnectionsLeaveNothingBehind) {
  const size_t timersBefore = realtime_detail::pendingTimerChecks();
  std::vector<std::shared_ptr<FakeStream>> opened(50);
  for (auto& s : opened) {
    ASSERT_FALSE(connect(&s).empty());
  }
  EXPECT_EQ(realtime_detail::pendingTimerChecks(), timersBefore + opened.size());
  for (auto& s : opened) s->end();
  EXPECT_TRUE(eventually([&] { return realtime_detail::pendingTimerChecks() == timersBefore; }));
  EXPECT_EQ(app->SubscriptionsBroker().TotalClients(), 0u);
  EXPECT_EQ(realtime_detail::connectionRegistry(*app)->size(), 0u);
}

// With a send hook bound every event goes through the client's FIFO: a
// reader that stopped reading holds no pool thread, and its events wait in
// order until its queue drains.
TEST_F(RealtimeTest, StalledReadersHoldNoPoolThreadWithASendHook) {
  // Shared, not a local: the other readers' deliveries run on pool tasks
  // that may outlive this body.
  auto hooked = std::make_shared<std::atomic<int>>(0);
  app->OnRealtimeMessageSend().BindFunc([hooked](core::RealtimeMessageEvent& e) {
    ++*hooked;
    return e.Next();
  });
  setRealtimeStreamLimits({.MaxQueuedBytes = 64, .WriteTimeout = std::chrono::minutes(1)});
  std::vector<std::shared_ptr<FakeStream>> stalled(100);
  for (size_t i = 0; i < stalled.size(); ++i) {
    // From several addresses: one address holds only so many streams.
    const std::string remote = "10.1.0." + std::to_string(i / 50 + 1) + ":52000";
    const std::string id = connect(&stalled[i], remote, 64);
    ASSERT_EQ(subscribe(id, {"posts"}, "", remote).code, 204);
    stalled[i]->endOnClose = false;
  }
  setRealtimeStreamLimits({});
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(saveRecord("posts", {{"title", Any("t" + std::to_string(i))}})->Id);

  // The pool still runs other work at once.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  routine::FireAndForget([ran] { ran->store(true); });
  EXPECT_TRUE(eventually([&] { return ran->load(); })) << "a stalled reader holds a pool thread";

  // A reader that catches up gets every event, in order.
  auto& s = stalled.front();
  EXPECT_TRUE(eventually([&] {
    (void)s->drain();
    return s->all().find(ids.back()) != std::string::npos;
  }));
  const std::string all = s->all();
  EXPECT_LT(all.find(ids[0]), all.find(ids[1]));
  EXPECT_LT(all.find(ids[1]), all.find(ids[2]));
  EXPECT_TRUE(eventually([&] { return hooked->load() >= 100 + 3; })) << "every event went through the hook";
}

// A client whose FIFO would overflow is dropped; the sender does not wait.
TEST_F(RealtimeTest, ClientWhoseEventsPileUpIsDropped) {
  auto [stalled, live, stalledId, liveId] = openStalledAndLive(
      {.MaxQueuedBytes = 64, .MaxPendingBytes = 4096, .WriteTimeout = std::chrono::minutes(1)});
  for (int i = 0; i < 40 && client(stalledId); ++i) {
    auto saved = saveRecord("posts", {{"title", Any(std::string(200, 'x'))}});
    ASSERT_TRUE(saved);
    // The live reader takes each event before the next one comes, however
    // slowly the machine runs, so only the stalled one can overflow.
    EXPECT_TRUE(eventually([&] {
      (void)live->drain();
      return live->all().find(saved->Id) != std::string::npos;
    }));
  }
  EXPECT_TRUE(eventually([&] { return !client(stalledId); }));
  EXPECT_TRUE(stalled->isClosing());
  EXPECT_TRUE(client(liveId));
}

// A message far larger than the stream's queue still goes out whole.
TEST_F(RealtimeTest, AnEventLargerThanTheQueueIsDelivered) {
  setRealtimeStreamLimits({.MaxQueuedBytes = 1024, .WriteTimeout = std::chrono::seconds(30)});
  std::shared_ptr<FakeStream> stream;
  const std::string id = connect(&stream, "127.0.0.1:52000", 1024);
  setRealtimeStreamLimits({});
  ASSERT_EQ(subscribe(id, {"posts"}).code, 204);
  const std::string big(4000, 'b');
  auto post = saveRecord("posts", {{"title", Any(big)}});
  ASSERT_TRUE(post);
  EXPECT_TRUE(eventually([&] {
    (void)stream->drain();
    return stream->all().find(big) != std::string::npos;
  }));
  EXPECT_TRUE(client(id));
}

// A chunk that throws fails the walk, not the process, and the other
// chunks are still walked.
TEST(RealtimeChunksTest, AThrowingChunkIsReportedAndTheOthersRun) {
  std::vector<subscriptions::Broker::Chunk> chunks(12);
  for (auto& c : chunks) c.push_back(subscriptions::NewDefaultClient());
  std::atomic<int> walked{0};
  Status st = realtime_detail::forEachChunk(chunks, [&](const subscriptions::Broker::Chunk& chunk) {
    if (chunk.front() == chunks[3].front()) throw std::runtime_error("boom");
    ++walked;
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("boom"), std::string::npos);
  EXPECT_EQ(walked.load(), 11);
}

}  // namespace
}  // namespace qs::apis
