#pragma once

// A bootstrapped app with a small blog schema for the filter, access and
// expansion tests:
//
//   users (auth)  name, secret (hidden); list rule ""
//   tags          title; list rule ""
//   secrets       note; no list rule (superusers only)
//   posts         title, views (number), author (-> users), tags (-> tags,
//                 several), categories (select, several), data (json),
//                 secret (-> secrets); list rule ""
//   comments      message, post (-> posts); list rule ""
//
// and the records
//
//   users    ann (verified, e-mail visible), bob, cid
//   tags     red, blue, green
//   posts    a_b  views 500  author ann  tags red, blue  categories a, b
//            axb  views 300  author bob  tags red        categories a
//            a%b  views 100  no author   no tags
//   comments hello -> a_b, world -> a_b, yo -> axb

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/collection_test_support.h"
#include "framework/core/core_test_models.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_select.h"
#include "framework/core/field_text.h"
#include "framework/core/record.h"
#include "framework/core/record_field_resolver.h"
#include "framework/core/request_info.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::core::testing {

inline std::shared_ptr<RelationField> relationField(std::string name, std::string collectionId, int64_t maxSelect) {
  auto f = newField<RelationField>(std::move(name));
  f->CollectionId = std::move(collectionId);
  f->MaxSelect = maxSelect;
  return f;
}

// A 15-character record id from a short name ("ann" -> "ann000000000000").
inline std::string rid(std::string_view name) {
  std::string id(name);
  id.resize(15, '0');
  return id;
}

class BlogAppTest : public CollectionsAppTest {
 protected:
  void SetUp() override {
    CollectionsAppTest::SetUp();
    if (HasFatalFailure()) return;
    buildSchema();
    if (HasFatalFailure()) return;
    insertRecords();
  }

  // Saves a collection (validation, row and table) and returns the cached
  // copy.
  CollectionConstPtr saveCollection(const CollectionPtr& c) {
    auto st = app->Save(c);
    EXPECT_TRUE(st) << c->Name << ": " << (st ? "" : st.error().message());
    auto cached = app->FindCachedCollectionByNameOrId(c->Name);
    EXPECT_TRUE(cached);
    return cached ? *cached : nullptr;
  }

  // Changes a stored collection and saves it again.
  void updateCollection(std::string_view name, const std::function<void(Collection&)>& change) {
    auto c = app->FindCollectionByNameOrId(name);
    ASSERT_TRUE(c) << c.error().message();
    change(**c);
    auto st = app->Save(*c);
    ASSERT_TRUE(st) << st.error().message();
  }

  RecordPtr saveRecord(std::string_view collection, std::string_view id, const Any::Map& data) {
    auto c = app->FindCachedCollectionByNameOrId(collection);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto r = NewRecord(*c);
    r->Set("id", Any(rid(id)));
    r->Load(data);
    if ((*c)->IsAuth()) r->SetPassword("1234567890");
    auto st = app->Save(r);
    EXPECT_TRUE(st) << collection << "/" << id << ": " << (st ? "" : st.error().message());
    return r;
  }

  CollectionConstPtr collection(std::string_view name) {
    auto c = app->FindCachedCollectionByNameOrId(name);
    EXPECT_TRUE(c) << name;
    return c ? *c : nullptr;
  }

  // The titles (or another text field) of records, in order.
  static std::vector<std::string> texts(const std::vector<RecordPtr>& records, std::string_view key = "title") {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r->GetString(key));
    return out;
  }

  // The sorted titles of the posts a filter finds.
  std::vector<std::string> findPosts(std::string_view filter, const std::vector<sqldb::Params>& params = {}) {
    auto found = app->FindRecordsByFilter(collection("posts"), filter, "title", 0, 0, params);
    EXPECT_TRUE(found) << filter << ": " << (found ? "" : found.error().message());
    return found ? texts(*found) : std::vector<std::string>{"<error>"};
  }

  CollectionConstPtr users, tags, secrets, posts, comments;

 private:
  void buildSchema() {
    auto u = NewAuthCollection("users");
    u->Fields.Add(newField<TextField>("name"));
    auto secret = newField<TextField>("secret");
    secret->Hidden = true;
    u->Fields.Add(secret);
    u->ListRule = "";
    users = saveCollection(u);

    auto t = NewBaseCollection("tags");
    t->Fields.Add(newField<TextField>("title"));
    t->ListRule = "";
    tags = saveCollection(t);

    auto s = NewBaseCollection("secrets");
    s->Fields.Add(newField<TextField>("note"));
    secrets = saveCollection(s);
    ASSERT_TRUE(users && tags && secrets);

    auto p = NewBaseCollection("posts");
    p->Fields.Add(newField<TextField>("title"));
    p->Fields.Add(newField<NumberField>("views"));
    p->Fields.Add(relationField("author", users->Id, 1));
    p->Fields.Add(relationField("tags", tags->Id, 10));
    auto categories = newField<SelectField>("categories");
    categories->Values = {"a", "b", "c"};
    categories->MaxSelect = 3;
    p->Fields.Add(categories);
    p->Fields.Add(newField<JSONField>("data"));
    p->Fields.Add(relationField("secret", secrets->Id, 1));
    p->ListRule = "";
    posts = saveCollection(p);
    ASSERT_TRUE(posts);

    auto c = NewBaseCollection("comments");
    c->Fields.Add(newField<TextField>("message"));
    c->Fields.Add(relationField("post", posts->Id, 1));
    c->ListRule = "";
    comments = saveCollection(c);
    ASSERT_TRUE(comments);
  }

  void insertRecords() {
    saveRecord("users", "ann", {{"name", Any("ann")}, {"email", Any("ann@example.com")},
                                {"emailVisibility", Any(true)}, {"verified", Any(true)}, {"secret", Any("s1")}});
    saveRecord("users", "bob", {{"name", Any("bob")}, {"email", Any("bob@example.com")}, {"secret", Any("s2")}});
    saveRecord("users", "cid", {{"name", Any("Cid")}, {"email", Any("cid@example.com")}});
    saveRecord("tags", "red", {{"title", Any("red")}});
    saveRecord("tags", "blue", {{"title", Any("blue")}});
    saveRecord("tags", "green", {{"title", Any("green")}});
    saveRecord("posts", "p1",
               {{"title", Any("a_b")},
                {"views", Any(500)},
                {"author", Any(rid("ann"))},
                {"tags", Any(Any::List{Any(rid("red")), Any(rid("blue"))})},
                {"categories", Any(Any::List{Any("a"), Any("b")})},
                {"data", Any(R"({"items":[{"title":"x"}],"n":1})")}});
    saveRecord("posts", "p2",
               {{"title", Any("axb")},
                {"views", Any(300)},
                {"author", Any(rid("bob"))},
                {"tags", Any(Any::List{Any(rid("red"))})},
                {"categories", Any(Any::List{Any("a")})},
                {"data", Any(R"({"n":2})")}});
    saveRecord("posts", "p3", {{"title", Any("a%b")}, {"views", Any(100)}});
    saveRecord("comments", "c1", {{"message", Any("hello")}, {"post", Any(rid("p1"))}});
    saveRecord("comments", "c2", {{"message", Any("world")}, {"post", Any(rid("p1"))}});
    saveRecord("comments", "c3", {{"message", Any("yo")}, {"post", Any(rid("p2"))}});
  }
};

}  // namespace qs::core::testing
