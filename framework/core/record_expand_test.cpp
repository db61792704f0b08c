#include "framework/core/record_expand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/core/record_field_resolver_test_support.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class RecordExpandTest : public BlogAppTest {
 protected:
  // Every record of a collection, by a sort.
  std::vector<RecordPtr> all(std::string_view name, std::string_view sort) {
    auto found = app->FindRecordsByFilter(collection(name), "", sort);
    EXPECT_TRUE(found) << found.error().message();
    return found ? *found : std::vector<RecordPtr>{};
  }

  RecordPtr byTitle(const std::vector<RecordPtr>& records, std::string_view title) {
    for (const auto& r : records) {
      if (r->GetString("title") == title) return r;
    }
    ADD_FAILURE() << "no record " << title;
    return nullptr;
  }

  // A fetch that counts its calls and records the ids it was asked for.
  struct CountingFetch {
    App* app;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    ExpandFetchFunc func() {
      return [this](const CollectionConstPtr& c, const std::vector<std::string>& ids) {
        calls.emplace_back(c->Name, ids);
        return app->FindRecordsByIds(c, ids);
      };
    }
  };

  static std::vector<std::string> expandedIds(const Record& r, std::string_view key) {
    std::vector<std::string> out;
    for (const auto& e : r.ExpandedAll(key)) out.push_back(e->Id);
    return out;
  }
};

TEST_F(RecordExpandTest, NormalizeExpands) {
  EXPECT_EQ(normalizeExpands({"a . c", "a", "a.b", " a.b ", "", "..", ".x."}),
            (std::vector<std::string>{"a.c", "a.b", "x"}));
  EXPECT_EQ(normalizeExpands({"a", "a", "ab"}), (std::vector<std::string>{"a", "ab"}));
}

TEST_F(RecordExpandTest, SingleAndMultipleRelations) {
  auto posts = all("posts", "title");
  CountingFetch fetch{app.get(), {}};
  auto errors = app->ExpandRecords(posts, {"author", "tags"}, fetch.func());
  EXPECT_TRUE(errors.empty());

  auto p1 = byTitle(posts, "a_b");
  auto p2 = byTitle(posts, "axb");
  auto p3 = byTitle(posts, "a%b");
  // A single relation holds one record, a multiple one a list in the
  // record's own order.
  const Any::Map p1Expand = p1->Expand();
  ASSERT_TRUE(p1Expand.contains("author"));
  EXPECT_TRUE(recordFromAny(p1Expand.at("author")));
  EXPECT_EQ(p1->ExpandedOne("author")->GetString("name"), "ann");
  EXPECT_EQ(expandedIds(*p1, "tags"), (std::vector<std::string>{rid("red"), rid("blue")}));
  EXPECT_TRUE(p2->Expand().at("tags").isList());
  // Nothing to attach: an empty expand store and no key.
  EXPECT_TRUE(p3->hasExpandStore());
  EXPECT_TRUE(p3->Expand().empty());

  // One fetch per path for the whole batch, ids unique in first-seen order.
  ASSERT_EQ(fetch.calls.size(), 2u);
  EXPECT_EQ(fetch.calls[0].first, "users");
  EXPECT_EQ(fetch.calls[0].second, (std::vector<std::string>{rid("ann"), rid("bob")}));
  EXPECT_EQ(fetch.calls[1].second, (std::vector<std::string>{rid("red"), rid("blue")}));
  // Records pointing to one record share it.
  EXPECT_EQ(p1->ExpandedAll("tags").front().get(), p2->ExpandedAll("tags").front().get());
}

TEST_F(RecordExpandTest, FetchDecidesWhatIsAttached) {
  auto posts = all("posts", "title");
  // A fetch that leaves records out (as an access rule would).
  ExpandFetchFunc onlyRed = [this](const CollectionConstPtr& c, const std::vector<std::string>&) {
    return app->FindRecordsByIds(c, {rid("red")});
  };
  EXPECT_TRUE(app->ExpandRecords(posts, {"tags"}, onlyRed).empty());
  EXPECT_EQ(expandedIds(*byTitle(posts, "a_b"), "tags"), std::vector<std::string>{rid("red")});

  // A failing fetch fails the path and stores nothing.
  auto fresh = all("posts", "title");
  ExpandFetchFunc failing = [](const CollectionConstPtr&, const std::vector<std::string>&)
      -> Result<std::vector<RecordPtr>> { return fail("fetch refused"); };
  auto errors = app->ExpandRecords(fresh, {"author.nope"}, failing);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.at("author.nope").message(), "fetch refused");
  for (const auto& r : fresh) EXPECT_FALSE(r->hasExpandStore());
}

TEST_F(RecordExpandTest, BackRelations) {
  auto posts = all("posts", "title");
  EXPECT_TRUE(app->ExpandRecords(posts, {"comments_via_post"}, nullptr).empty());
  auto p1 = byTitle(posts, "a_b");
  auto p2 = byTitle(posts, "axb");
  EXPECT_EQ(expandedIds(*p1, "comments_via_post"), (std::vector<std::string>{rid("c1"), rid("c2")}));
  // Without a unique index even one record is a list.
  EXPECT_TRUE(p2->Expand().at("comments_via_post").isList());
  EXPECT_FALSE(byTitle(posts, "a%b")->Expand().contains("comments_via_post"));

  // The older "collection(field)" form expands the same and says it is
  // deprecated.
  std::vector<std::string> logged;
  auto previous = routine::setPlainLogSink([&](std::string_view entry) { logged.emplace_back(entry); });
  auto again = all("posts", "title");
  auto errors = app->ExpandRecords(again, {"comments(post)"}, nullptr);
  routine::setPlainLogSink(previous);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(expandedIds(*byTitle(again, "a_b"), "comments(post)"), (std::vector<std::string>{rid("c1"), rid("c2")}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("comments(post) expand format is deprecated"));
  EXPECT_THAT(logged[0], HasSubstr("comments_via_post."));

  // With a unique index on the back field, one record.
  auto c2 = app->FindRecordById("comments", rid("c2"));
  ASSERT_TRUE(c2);
  ASSERT_TRUE(app->Delete(*c2));
  updateCollection("comments", [](Collection& c) { c.AddIndex("idx_comments_post", true, "`post`", ""); });
  auto unique = all("posts", "title");
  EXPECT_TRUE(app->ExpandRecords(unique, {"comments_via_post"}, nullptr).empty());
  EXPECT_TRUE(recordFromAny(byTitle(unique, "axb")->Expand().at("comments_via_post")));
}

TEST_F(RecordExpandTest, MultipleBackRelationField) {
  // Posts point to tags through a multiple field: a tag's back relation
  // lists every post holding it.
  auto tagsList = all("tags", "title");
  EXPECT_TRUE(app->ExpandRecords(tagsList, {"posts_via_tags"}, nullptr).empty());
  std::map<std::string, std::vector<std::string>> byTag;
  for (const auto& t : tagsList) byTag[t->GetString("title")] = expandedIds(*t, "posts_via_tags");
  std::sort(byTag["red"].begin(), byTag["red"].end());
  EXPECT_EQ(byTag["red"], (std::vector<std::string>{rid("p1"), rid("p2")}));
  EXPECT_EQ(byTag["blue"], std::vector<std::string>{rid("p1")});
  EXPECT_TRUE(byTag["green"].empty());
}

TEST_F(RecordExpandTest, NestedPathsAndMerging) {
  auto commentsList = all("comments", "message");
  CountingFetch fetch{app.get(), {}};
  // Spaces, a shorter path and a duplicate are dropped.
  auto errors = app->ExpandRecords(commentsList, {"post . author", "post", "post.author", "post.tags"}, fetch.func());
  EXPECT_TRUE(errors.empty());
  // post.author: posts then users; post.tags: posts then tags.
  ASSERT_EQ(fetch.calls.size(), 4u);
  EXPECT_EQ(fetch.calls[1].first, "users");
  EXPECT_EQ(fetch.calls[3].first, "tags");

  for (const auto& c : commentsList) {
    SCOPED_TRACE(c->GetString("message"));
    auto post = c->ExpandedOne("post");
    ASSERT_TRUE(post);
    // Both nested expansions survive on the post.
    EXPECT_TRUE(post->ExpandedOne("author"));
    EXPECT_FALSE(post->ExpandedAll("tags").empty());
  }
}

TEST_F(RecordExpandTest, DepthLimitAndErrorsPerPath) {
  auto nodes = NewBaseCollection("nodes");
  nodes->Fields.Add(newField<TextField>("title"));
  auto saved = saveCollection(nodes);
  ASSERT_TRUE(saved);
  const std::string id = saved->Id;
  updateCollection("nodes", [&](Collection& c) { c.Fields.Add(relationField("parent", id, 1)); });
  // n0 -> n1 -> ... -> n8
  for (int i = 8; i >= 0; --i) {
    Any::Map data{{"title", Any("n" + std::to_string(i))}};
    if (i < 8) data.emplace("parent", Any(rid("n" + std::to_string(i + 1))));
    saveRecord("nodes", "n" + std::to_string(i), data);
  }
  auto n0 = app->FindRecordById("nodes", rid("n0"));
  ASSERT_TRUE(n0);
  std::string seven = "parent";
  for (int i = 0; i < 6; ++i) seven += ".parent";
  auto errors = app->ExpandRecord(*n0, {seven}, nullptr);
  EXPECT_TRUE(errors.empty());
  int depth = 0;
  for (RecordPtr r = *n0; (r = r->ExpandedOne("parent"));) ++depth;
  EXPECT_EQ(depth, 6);

  // A bad step fails its own path only.
  auto posts = all("posts", "title");
  errors = app->ExpandRecords(posts, {"nope", "tags", "nope_via_post", "comments_via_message", "author.nope"},
                              nullptr);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors.at("nope").message(), "couldn't find relation field \"nope\" in collection \"posts\"");
  EXPECT_EQ(errors.at("nope_via_post").message(), "couldn't find back-related collection \"nope\"");
  EXPECT_EQ(errors.at("comments_via_message").message(),
            "couldn't find back-relation field \"message\" in collection \"comments\"");
  EXPECT_EQ(errors.at("author.nope").message(), "couldn't find relation field \"nope\" in collection \"users\"");
  EXPECT_EQ(expandedIds(*byTitle(posts, "a_b"), "tags"), (std::vector<std::string>{rid("red"), rid("blue")}));
  EXPECT_FALSE(byTitle(posts, "a_b")->Expand().contains("author"));
}

// The related records an expansion attaches are counted as written out
// (a record reached along many paths counts each time): a few steps over a
// popular relation grow with the product of the fan-outs, and past the
// bound the path fails and the records carry no expand data at all.
TEST_F(RecordExpandTest, WhatOneExpansionAttachesIsBounded) {
  // ann writes 26 posts.
  for (int i = 0; i < 25; ++i) {
    saveRecord("posts", std::string("extra") + static_cast<char>('a' + i),
               {{"title", Any("extra " + std::to_string(i))}, {"author", Any(rid("ann"))}});
  }
  const std::string fanOut = "posts_via_author.author.posts_via_author";
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      // 26 + 26 + 26 x 26 = 728 records.
      {fanOut, false},
      // 26 + 26 + 676 + 676 + 17,576 records.
      {fanOut + ".author.posts_via_author", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto ann = app->FindRecordById("users", rid("ann"));
    ASSERT_TRUE(ann);
    auto errors = app->ExpandRecords({*ann}, {"posts_via_author", c.path}, nullptr);
    if (!c.refused) {
      EXPECT_TRUE(errors.empty());
      ASSERT_EQ((*ann)->ExpandedAll("posts_via_author").size(), 26u);
      EXPECT_EQ((*ann)->ExpandedAll("posts_via_author")[0]->ExpandedOne("author")->ExpandedAll("posts_via_author").size(),
                26u);
      continue;
    }
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors.contains(c.path));
    EXPECT_TRUE(is(errors.at(c.path), ErrTooManyExpandedRecords)) << errors.at(c.path).message();
    EXPECT_TRUE((*ann)->Expand().empty()) << "no part of the expansion is kept";
  }
}

TEST_F(RecordExpandTest, WhatOneExpansionAttachesIsBoundedInBytes) {
  // ann writes 26 posts of large data: few records, many bytes.
  const std::string data = "\"" + std::string(400 * 1024, 'd') + "\"";
  for (int i = 0; i < 25; ++i) {
    saveRecord("posts", std::string("long") + static_cast<char>('a' + i),
               {{"title", Any(std::string("long ") + static_cast<char>('a' + i))},
                {"data", Any(data)},
                {"author", Any(rid("ann"))}});
  }
  auto ann = app->FindRecordById("users", rid("ann"));
  ASSERT_TRUE(ann);
  // Each post once is within the bound; twice (along two paths) past it.
  EXPECT_TRUE(app->ExpandRecords({*ann}, {"posts_via_author"}, nullptr).empty());
  auto errors = app->ExpandRecords({*ann}, {"posts_via_author.author.posts_via_author"}, nullptr);
  ASSERT_EQ(errors.size(), 1u);
  const Error& refused = errors.begin()->second;
  EXPECT_TRUE(is(refused, ErrTooManyExpandedBytes)) << refused.message();
  EXPECT_TRUE(is(refused, ErrTooManyExpandedRecords)) << refused.message();
  EXPECT_EQ(expandBoundMessage(refused),
            "The expand would attach more than 32 MiB of related records to the answer; ask for fewer relations or "
            "fewer records.");
  EXPECT_TRUE((*ann)->Expand().empty()) << "no part of the expansion is kept";
}

TEST_F(RecordExpandTest, UnrestrictedFetchIsTheDefault) {
  auto fetch = UnrestrictedExpandFetch(*app);
  auto found = fetch(collection("tags"), {rid("red"), rid("nope")});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]->Id, rid("red"));
  EXPECT_TRUE(app->ExpandRecords({}, {"author"}, nullptr).empty());
}

}  // namespace
}  // namespace qs::core::testing
