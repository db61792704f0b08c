// The rules a write checks while it holds the app's only write connection
// run within the budget of a client's own filter: a rule too expensive to
// check refuses the request instead of holding every other write.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/core/field_number.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::apis {
namespace record_crud_rule_budget_test {

using record_api_testing::at;
using record_api_testing::parsed;
using record_api_testing::RecordApiTest;
using record_api_testing::Response;
using record_api_testing::text;

// Three views of one table of 1,000 numbers, none of whose rows can pass:
// the statement tries about 10^9 / 6 combinations, far beyond a second.
constexpr std::string_view kCostlyRule =
    "@collection.nums:a.n ?> @collection.nums:b.n && @collection.nums:b.n ?> @collection.nums:c.n && "
    "@collection.nums:c.n ?> @collection.nums:a.n";

// Sets up collections whose write rules or manage rule are the costly one, while their other rules
// are left open, so that a refused request can be put down to the rule under test.
class RuleBudgetTest : public RecordApiTest {
 protected:
  void SetUp() override {
    RecordApiTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // before building on it.
    if (HasFatalFailure()) return;

    auto nums = core::NewBaseCollection("nums");
    auto n = std::make_shared<core::NumberField>();
    n->Name = "n";
    nums->Fields.Add(n);
    // Saved before the insert below, which needs the table, and before the collections whose rules
    // refer to it.
    saveCollection(nums);
    auto db = app->NonconcurrentDB();
    ASSERT_TRUE(db);
    // One recursive statement makes the rows num1 to num1000 with n from 1 to 1000.
    auto filled = (*db)->NewQuery(
                           "INSERT INTO {{nums}} ([[id]], [[n]]) WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                           "FROM c WHERE x < 1000) SELECT 'num' || x, x FROM c")
                      .Execute();
    ASSERT_TRUE(filled) << filled.error().message();

    auto staff = core::NewAuthCollection("staff");
    staff->Fields.Add(textField("name"));
    // With the update rule empty, the manage rule is the only costly one that an update of a staff
    // record can meet.
    staff->ListRule = staff->ViewRule = staff->UpdateRule = "";
    staff->ManageRule = std::string(kCostlyRule);
    saveCollection(staff);
    for (const char* email : {"ann@example.com", "bob@example.com"}) {
      auto m = core::NewRecord(collection("staff"));
      m->SetEmail(email);
      m->SetPassword("1234567890");
      m->Set("name", Any("kept"));
      ASSERT_TRUE(app->Save(m));
      people.push_back(m);
    }

    auto posts = core::NewBaseCollection("posts");
    posts->Fields.Add(textField("title"));
    posts->ListRule = posts->ViewRule = "";
    posts->CreateRule = posts->UpdateRule = posts->DeleteRule = std::string(kCostlyRule);
    saveCollection(posts);
  }

  // In the order saved: people[0] sends the requests, people[1] is the record the manage rule case
  // tries to change.
  std::vector<core::RecordPtr> people;
};

TEST_F(RuleBudgetTest, ARuleTooExpensiveToCheckInsideTheWriteRefusesTheRequest) {
  build();
  const std::string user = tokenOf(people[0]);
  struct Case {
    const char* name;
    std::string method;
    // A function, because each case gets a fresh post whose id is known only inside the loop; the
    // create and manage rule cases ignore it.
    std::function<std::string(const core::RecordPtr& post)> path;
    std::string body;
  };
  const std::string posts = "/api/collections/posts/records";
  const std::vector<Case> cases = {
      {"the update rule", "PATCH", [&](const core::RecordPtr& p) { return posts + "/" + p->Id; },
       R"({"title":"changed"})"},
      {"the delete rule", "DELETE", [&](const core::RecordPtr& p) { return posts + "/" + p->Id; }, ""},
      {"the create rule", "POST", [&](const core::RecordPtr&) { return posts; }, R"({"title":"changed"})"},
      {"the manage rule", "PATCH",
       [&](const core::RecordPtr&) { return "/api/collections/staff/records/" + people[1]->Id; },
       R"({"name":"changed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto post = saveRecord("posts", {{"title", Any("kept")}});
    // Taken after the case's own post is saved, so a create that went through would show as one
    // more and a delete as one less.
    const int64_t before = count("posts");
    auto res = send(c.method, c.path(post), c.body, user);
    EXPECT_EQ(res.code, 400) << res.body;
    // The message is compared too, since a 400 alone could come from some other refusal.
    EXPECT_EQ(text(at(parsed(res), "message")), "The request is too expensive to check against the collection's rules.")
        << res.body;
    EXPECT_EQ(count("posts"), before);
    // Fatal, because the next line dereferences the record.
    ASSERT_NE(find("posts", post->Id), nullptr);
    EXPECT_EQ(find("posts", post->Id)->GetString("title"), "kept");
    // Checked in every case, though only the manage rule case aims at this record.
    EXPECT_EQ(find("staff", people[1]->Id)->GetString("name"), "kept");
  }

  // A superuser's write checks no rule at all.
  auto post = saveRecord("posts", {{"title", Any("kept")}});
  // The same kind of update that was refused above with 400 now succeeds, which shows that the
  // rule, not the request, was what failed.
  auto res = send("PATCH", posts + "/" + post->Id, R"({"title":"changed"})", tokenOf(createSuperuser()));
  EXPECT_EQ(res.code, 200) << res.body;
}

}  // namespace record_crud_rule_budget_test
}  // namespace qs::apis
