// Record updates that arrive together: every change the API answered as
// done is kept, whatever the other requests changed at the same time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_crud.h"
#include "framework/apis/record_crud_test_support.h"
#include "framework/apis/request_gate_test_support.h"
#include "framework/core/field_number.h"

namespace qs::apis {
namespace record_crud_race_test {

using record_api_testing::at;
using record_api_testing::parsed;
using record_api_testing::RecordApiTest;
using record_api_testing::Response;
using record_api_testing::text;
using testing::RequestGate;
using testing::runTogether;

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::string token;
  bool first = false;
};

class RecordRaceTest : public RecordApiTest {
 protected:
  void SetUp() override {
    RecordApiTest::SetUp();
    if (HasFatalFailure()) return;

    auto members = core::NewAuthCollection("members", "members_000001");
    members->Fields.Add(textField("name"));
    members->ListRule = members->ViewRule = "";
    members->UpdateRule = "id = @request.auth.id";
    saveCollection(members);

    auto notes = core::NewBaseCollection("notes");
    auto count = std::make_shared<core::NumberField>();
    count->Name = "count";
    auto readers = relationField("readers", "members_000001");
    readers->MaxSelect = 10;
    notes->Fields.Add(textField("title"), textField("body"), count, relationField("owner", "members_000001"), readers);
    notes->ListRule = notes->ViewRule = "";
    notes->UpdateRule = notes->DeleteRule = "owner = @request.auth.id";
    saveCollection(notes);

    for (const char* email : {"ann@example.com", "bob@example.com", "cid@example.com", "dan@example.com"}) {
      people.push_back(createAuthRecord("members", email));
    }
  }

  // Sends the requests together, each gated in the update and delete
  // request hooks.
  std::vector<Response> race(const std::vector<Request>& requests) {
    auto gate = std::make_shared<RequestGate>(static_cast<int>(requests.size()));
    auto held = [gate](core::RecordRequestEvent& e) {
      const bool first = e.Req->Request->Headers.Get(testing::kGateFirstHeader) == "1";
      return gate->pass(*e.Req, first, [&e] { return e.Next(); });
    };
    const std::string updateId = app->OnRecordUpdateRequest().BindFunc(held);
    const std::string deleteId = app->OnRecordDeleteRequest().BindFunc(held);
    std::vector<std::function<Response()>> calls;
    for (const auto& r : requests) {
      calls.emplace_back([this, r] {
        auto req = request(r.method, r.path, r.body);
        if (!r.body.empty()) req.Headers.Set("Content-Type", "application/json");
        if (!r.token.empty()) req.Headers.Set("Authorization", r.token);
        if (r.first) req.Headers.Set(std::string(testing::kGateFirstHeader), "1");
        return serve(std::move(req));
      });
    }
    auto out = runTogether(calls);
    app->OnRecordUpdateRequest().Unbind({updateId});
    app->OnRecordDeleteRequest().Unbind({deleteId});
    return out;
  }

  core::RecordPtr note(const Any::Map& data) {
    Any::Map all{{"title", Any("t0")}, {"body", Any("b0")}, {"owner", Any(people[0]->Id)}};
    for (const auto& [k, v] : data) all.insert_or_assign(k, v);
    return saveRecord("notes", all);
  }

  std::string notePath(const core::RecordPtr& r) const { return "/api/collections/notes/records/" + r->Id; }

  std::vector<core::RecordPtr> people;
};

// One shape of racing requests and what must hold once all are answered.
struct Shape {
  const char* name;
  std::function<std::vector<Request>(const core::RecordPtr&)> requests;
  std::function<void(const core::RecordPtr&, const std::vector<Response>&)> kept;
};

TEST_F(RecordRaceTest, EveryAnsweredChangeIsKept) {
  build();
  const std::string annToken = tokenOf(people[0]);
  auto stored = [this](const core::RecordPtr& r) { return find(r->Collection()->Name, r->Id); };
  auto answered = [](const Response& r) { return r.code == 200 || r.code == 204; };

  const std::vector<Shape> shapes = {
      {"two fields changed at once",
       [&](const core::RecordPtr& n) {
         return std::vector<Request>{{"PATCH", notePath(n), R"({"title":"t1"})", annToken, true},
                                     {"PATCH", notePath(n), R"({"body":"b1"})", annToken}};
       },
       [&](const core::RecordPtr& n, const std::vector<Response>& res) {
         ASSERT_TRUE(answered(res[0]) && answered(res[1])) << res[0].body << res[1].body;
         EXPECT_EQ(stored(n)->GetString("title"), "t1");
         EXPECT_EQ(stored(n)->GetString("body"), "b1");
       }},
      {"a hand-over to another owner against an update of another field",
       [&](const core::RecordPtr& n) {
         return std::vector<Request>{
             {"PATCH", notePath(n), R"({"owner":")" + people[1]->Id + R"("})", annToken, true},
             {"PATCH", notePath(n), R"({"title":"t1"})", annToken}};
       },
       [&](const core::RecordPtr& n, const std::vector<Response>& res) {
         ASSERT_EQ(res[0].code, 200) << res[0].body;
         EXPECT_EQ(stored(n)->GetString("owner"), people[1]->Id) << "the hand-over stands";
         // After the hand-over Ann may no longer change it.
         EXPECT_EQ(stored(n)->GetString("title") == "t1", answered(res[1])) << res[1].body;
       }},
      {"a hand-over against a delete by the old owner",
       [&](const core::RecordPtr& n) {
         return std::vector<Request>{
             {"PATCH", notePath(n), R"({"owner":")" + people[1]->Id + R"("})", annToken, true},
             {"DELETE", notePath(n), "", annToken}};
       },
       [&](const core::RecordPtr& n, const std::vector<Response>& res) {
         EXPECT_TRUE(answered(res[0]) != answered(res[1])) << "one of them finds the other done: "
                                                            << res[0].code << " " << res[1].code;
         if (answered(res[0])) {
           ASSERT_NE(stored(n), nullptr) << "the record handed over still exists";
           EXPECT_EQ(stored(n)->GetString("owner"), people[1]->Id);
         }
         if (answered(res[1])) {
           EXPECT_EQ(stored(n), nullptr);
         }
       }},
      {"removals of members from a list",
       [&](const core::RecordPtr& n) {
         std::vector<Request> out;
         for (size_t i = 0; i < people.size(); ++i) {
           out.push_back({"PATCH", notePath(n), R"({"readers-":")" + people[i]->Id + R"("})", annToken, i == 0});
         }
         return out;
       },
       [&](const core::RecordPtr& n, const std::vector<Response>& res) {
         for (const auto& r : res) EXPECT_EQ(r.code, 200) << r.body;
         EXPECT_EQ(stored(n)->GetStringSlice("readers"), std::vector<std::string>{}) << "no removed member stays";
       }},
      {"increments of a number",
       [&](const core::RecordPtr& n) {
         std::vector<Request> out;
         for (int i = 0; i < 8; ++i) out.push_back({"PATCH", notePath(n), R"({"count+":1})", annToken, i == 0});
         return out;
       },
       [&](const core::RecordPtr& n, const std::vector<Response>& res) {
         int64_t done = 0;
         for (const auto& r : res) done += r.code == 200 ? 1 : 0;
         EXPECT_EQ(done, 8);
         EXPECT_EQ(stored(n)->GetInt("count"), done);
       }},
      // Last: it ends Ann's session.
      {"a password change against profile updates with the same (stolen) token",
       [&](const core::RecordPtr&) {
         const std::string path = "/api/collections/members/records/" + people[0]->Id;
         std::vector<Request> out{{"PATCH", path,
                                   R"({"oldPassword":"1234567890","password":"new-pass-123","passwordConfirm":"new-pass-123"})",
                                   annToken, true}};
         for (int i = 0; i < 4; ++i) {
           out.push_back({"PATCH", path, R"({"name":"profile )" + std::to_string(i) + R"("})", annToken});
         }
         return out;
       },
       [&](const core::RecordPtr&, const std::vector<Response>& res) {
         ASSERT_EQ(res[0].code, 200) << res[0].body;
         auto ann = find("members", people[0]->Id);
         EXPECT_TRUE(ann->ValidatePassword("new-pass-123")) << "the new password signs in";
         EXPECT_FALSE(ann->ValidatePassword("1234567890")) << "the old one does not";
         EXPECT_FALSE(app->FindAuthRecordByToken(annToken, {"auth"})) << "the old session ended";
         // A profile update that came after the change is refused (the
         // token no longer signs in); of those answered, one name stays.
         std::vector<std::string> names;
         for (size_t i = 1; i < res.size(); ++i) {
           if (res[i].code == 200) names.push_back("profile " + std::to_string(i - 1));
         }
         if (!names.empty()) {
           EXPECT_NE(std::find(names.begin(), names.end(), ann->GetString("name")), names.end());
         }
       }}
  };

  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    Any::List everyone;
    for (const auto& p : people) everyone.emplace_back(p->Id);
    auto n = note({{"readers", Any(everyone)}});
    auto res = race(shape.requests(n));
    shape.kept(n, res);
  }
}

// A create whose rule rests on a membership, and the removal of that
// membership, arriving together: the rule sees the records as the insert
// does, so they end as one after the other would (the removal waits for
// the create, or the create is refused), never with the create admitted
// by a membership removed before its insert.
TEST_F(RecordRaceTest, ACreateRuleIsCheckedOnWhatTheInsertSees) {
  auto memberships = core::NewBaseCollection("memberships");
  memberships->Fields.Add(relationField("member", "members_000001"));
  saveCollection(memberships);
  auto entries = core::NewBaseCollection("entries");
  entries->Fields.Add(textField("title"));
  entries->ListRule = entries->ViewRule = "";
  entries->CreateRule = "@collection.memberships.member ?= @request.auth.id";
  saveCollection(entries);
  auto membership = saveRecord("memberships", {{"member", Any(people[0]->Id)}});

  // The order of the writes, as each holds the database once its
  // statement ran.
  std::mutex mu;
  std::vector<std::string> writes;
  auto noted = [&](const char* what) {
    return [&, what](core::RecordEvent& e) {
      Status st = e.Next();
      std::lock_guard lock(mu);
      if (st) writes.emplace_back(what);
      return st;
    };
  };
  app->OnRecordCreateExecute({"entries"}).BindFunc(noted("create"));
  app->OnRecordDeleteExecute({"memberships"}).BindFunc(noted("removal"));
  // The create waits in its request hook for the removal to be done,
  // unless it holds the database's write there (the removal waits for it
  // then).
  std::binary_semaphore inHook(0);
  std::atomic<bool> removed{false};
  app->OnRecordCreateRequest({"entries"}).BindFunc([&](core::RecordRequestEvent& e) {
    inHook.release();
    if (!e.Req->App->IsTransactional()) {
      for (int i = 0; i < 2000 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return e.Next();
  });
  build();

  Response created;
  std::jthread creator([&] {
    created = send("POST", "/api/collections/entries/records", R"({"title":"mine"})", tokenOf(people[0]));
  });
  if (!inHook.try_acquire_for(std::chrono::seconds(10))) {
    creator.join();
    FAIL() << "the create did not reach its request hook: " << created.code << " " << created.body;
  }
  ASSERT_TRUE(app->Delete(membership));
  removed = true;
  creator.join();

  std::lock_guard lock(mu);
  if (created.code == 200) {
    EXPECT_EQ(writes, (std::vector<std::string>{"create", "removal"})) << "admitted, so before the removal";
  } else {
    EXPECT_EQ(created.code, 400) << created.body;
    EXPECT_EQ(writes, (std::vector<std::string>{"removal"}));
  }
}

// A guest's create under an open rule still checks its relation's target
// and inserts in one step: a removal of the target that lands between the
// check and the insert waits for the insert (and then finds the new
// record), so no record is left naming a target that is gone.
TEST_F(RecordRaceTest, ARelationIsCheckedOnWhatTheInsertSees) {
  auto tags = core::NewBaseCollection("tags", "tags_000000001");
  tags->Fields.Add(textField("name"));
  saveCollection(tags);
  auto posts = core::NewBaseCollection("tagged");
  auto tag = relationField("tag", "tags_000000001");
  tag->CascadeDelete = true;
  posts->Fields.Add(textField("title"), tag);
  posts->ListRule = posts->ViewRule = posts->CreateRule = "";
  saveCollection(posts);
  auto target = saveRecord("tags", {{"name", Any("t")}});

  // The insert waits, once its fields were checked, for the removal,
  // unless it holds the database's write there (the removal waits then).
  std::binary_semaphore checked(0);
  std::atomic<bool> removed{false};
  app->OnRecordCreateExecute({"tagged"}).BindFunc([&](core::RecordEvent& e) {
    checked.release();
    if (!e.App->IsTransactional()) {
      for (int i = 0; i < 400 && !removed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return e.Next();
  });
  build();

  Response created;
  std::jthread creator([&] {
    created = send("POST", "/api/collections/tagged/records", R"({"title":"x","tag":")" + target->Id + R"("})");
  });
  if (!checked.try_acquire_for(std::chrono::seconds(10))) {
    creator.join();
    FAIL() << "the create did not reach its insert: " << created.code << " " << created.body;
  }
  ASSERT_TRUE(app->Delete(target));
  removed = true;
  creator.join();

  ASSERT_EQ(created.code, 200) << created.body;
  auto left = app->FindRecordById("tagged", text(at(parsed(created), "id")));
  EXPECT_FALSE(left.has_value()) << "a record names the removed tag " << target->Id;
}

// A write whose token was checked before its session ended (its headers
// came, then its body, long after): nothing is written for it, as for a
// request whose token no longer verifies. The session ends between the
// token check and the handler, where a client that holds back its body
// has it end.
TEST_F(RecordRaceTest, AWriteWhoseSessionEndedSinceItsTokenWasCheckedWritesNothing) {
  auto board = core::NewBaseCollection("board");
  board->Fields.Add(textField("title"));
  board->ListRule = board->ViewRule = "";
  board->CreateRule = board->UpdateRule = board->DeleteRule = "@request.auth.id != ''";
  saveCollection(board);
  editSettings([](core::SettingsRecord& s) {
    s.Batch.Enabled = true;
    s.Batch.MaxRequests = 10;
  });
  std::function<void()> meanwhile;
  build([&](core::ApiRouter& r) {
    r.BindFunc([&](core::RequestEvent& e) {
      if (meanwhile) std::exchange(meanwhile, nullptr)();
      return e.Next();
    });
  });

  struct Write {
    const char* name;
    std::string method;
    std::function<std::string(const core::RecordPtr& post)> path;
    std::function<std::string(const core::RecordPtr& post)> body;
    int done;
  };
  const std::string boardPath = "/api/collections/board/records";
  const std::vector<Write> writes = {
      {"an update", "PATCH", [&](const core::RecordPtr& p) { return boardPath + "/" + p->Id; },
       [](const core::RecordPtr&) { return std::string(R"({"title":"late"})"); }, 200},
      {"a delete", "DELETE", [&](const core::RecordPtr& p) { return boardPath + "/" + p->Id; },
       [](const core::RecordPtr&) { return std::string(); }, 204},
      {"a create", "POST", [&](const core::RecordPtr&) { return boardPath; },
       [](const core::RecordPtr&) { return std::string(R"({"title":"late"})"); }, 200},
      {"an update in a batch", "POST", [](const core::RecordPtr&) { return std::string("/api/batch"); },
       [](const core::RecordPtr& p) {
         return R"({"requests":[{"method":"PATCH","url":"/api/collections/board/records/)" + p->Id +
                R"(","body":{"title":"late"}}]})";
       },
       200},
  };
  struct End {
    const char* name;
    std::function<void(const core::RecordPtr& member)> end;  // null: the session goes on
  };
  const std::vector<End> ends = {
      {"the session goes on", nullptr},
      {"a new password",
       [this](const core::RecordPtr& m) {
         m->SetPassword("another-pass-1");
         ASSERT_TRUE(app->Save(m));
       }},
      {"the auth record deleted", [this](const core::RecordPtr& m) { ASSERT_TRUE(app->Delete(m)); }},
  };

  int n = 0;
  for (const auto& write : writes) {
    for (const auto& end : ends) {
      SCOPED_TRACE(std::string(write.name) + ", " + end.name);
      auto member = core::NewRecord(collection("members"));
      member->SetEmail("late" + std::to_string(++n) + "@example.com");
      member->SetPassword("1234567890");
      ASSERT_TRUE(app->Save(member));
      const std::string token = tokenOf(member);
      auto post = saveRecord("board", {{"title", Any("kept")}});
      const int64_t before = count("board");
      if (end.end) meanwhile = [&] { end.end(member); };

      auto res = send(write.method, write.path(post), write.body(post), token);
      meanwhile = nullptr;
      if (!end.end) {
        EXPECT_EQ(res.code, write.done) << res.body;
        continue;
      }
      EXPECT_FALSE(app->FindAuthRecordByToken(token, {"auth"})) << "the session ended";
      EXPECT_EQ(res.code, 401) << res.body;
      EXPECT_EQ(text(at(parsed(res), "message")), "The request requires valid record authorization token.")
          << res.body;
      EXPECT_EQ(count("board"), before);
      auto stored = find("board", post->Id);
      ASSERT_NE(stored, nullptr) << "not deleted";
      EXPECT_EQ(stored->GetString("title"), "kept");
    }
  }
}

}  // namespace record_crud_race_test
}  // namespace qs::apis
