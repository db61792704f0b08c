// Record updates that arrive together: every change the API answered as
// done is kept, whatever the other requests changed at the same time.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_crud.h"
#include "framework/apis/record_crud_test_support.h"
#include "framework/apis/request_gate_test_support.h"
#include "framework/core/field_number.h"

namespace qs::apis {
namespace record_crud_race_test {

using record_api_testing::RecordApiTest;
using record_api_testing::Response;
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
      auto m = core::NewRecord(collection("members"));
      m->SetEmail(email);
      m->SetPassword("1234567890");
      m->Set("name", Any(std::string(email).substr(0, 3)));
      ASSERT_TRUE(app->Save(m));
      people.push_back(m);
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

}  // namespace record_crud_race_test
}  // namespace qs::apis
