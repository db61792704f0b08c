// The record model: key access through the fields, custom data,
// expansions, copies, the two exports and the tokens.

#include "framework/core/record.h"

#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/field_autodate.h"
#include "framework/core/field_password.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_select.h"
#include "framework/core/field_text.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/value.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/date_time.h"

namespace qs::core {
namespace {

// Makes a field with just its name set; the rest keeps the type's defaults, which the tests adjust
// where they need to.
template <class F>
std::shared_ptr<F> field(std::string name) {
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  return f;
}

// A base collection "posts": title (text), secret (hidden text), tags
// (multiple select), updated (autodate).
CollectionConstPtr posts() {
  auto c = NewBaseCollection("posts");
  c->Fields.Add(field<TextField>("title"));
  auto secret = field<TextField>("secret");
  secret->Hidden = true;
  c->Fields.Add(secret);
  auto tags = field<SelectField>("tags");
  tags->Values = {"a", "b", "c"};
  // Allowing more than one value makes the field multiple, so it holds a list and is stored as
  // JSON.
  tags->MaxSelect = 3;
  c->Fields.Add(tags);
  auto updated = field<AutodateField>("updated");
  updated->OnCreate = updated->OnUpdate = true;
  c->Fields.Add(updated);
  return c;
}

// A failed export marks the test as failed but returns an empty string, so the checks that follow
// can still run.
std::string json(const Record& r) {
  auto j = r.MarshalJSON();
  EXPECT_TRUE(j);
  return j ? *j : "";
}

TEST(RecordTest, KeyAccessThroughTheFields) {
  auto r = NewRecord(posts());
  r->Set("title", Any(12));  // prepared by the text field
  EXPECT_EQ(r->GetRaw("title"), Any("12"));
  r->Set("id", Any("abc"));
  EXPECT_EQ(r->Id, "abc");
  r->SetRaw("id", Any("other"));
  EXPECT_EQ(r->Get("id"), Any("other"));

  // The modifiers act on the current list: [a] gains b at the end to become [a, b], then c at the
  // front to give [c, a, b].
  r->Set("tags", Any(Any::List{Any("a")}));
  r->Set("tags+", Any("b"));
  r->Set("+tags", Any("c"));
  EXPECT_EQ(r->GetStringSlice("tags"), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(r->SetIfFieldExists("+title", Any("x")), nullptr) << "a text field has no prepend form";

  r->Set("updated", Any("2020-01-01 00:00:00.000Z"));
  EXPECT_TRUE(r->GetDateTime("updated").IsZero()) << "an autodate field ignores its plain setter";
  // The raw setter goes past the field's own one, which is how a date gets into an autodate field
  // here.
  r->SetRaw("updated", types::makeObject(types::DateTime::parse("2020-01-01 00:00:00.000Z")));
  EXPECT_FALSE(r->GetDateTime("updated").IsZero());

  r->Set("nickname", Any("n"));
  // A key that names no field is custom data, but one with this internal prefix is left out of it,
  // so nickname alone is expected.
  r->SetRaw("@qsInternal_x", Any(1));
  EXPECT_EQ(r->CustomData(), (Any::Map{{"nickname", Any("n")}}));
}

TEST(RecordTest, ExpandStoreAndMerge) {
  auto c = posts();
  auto r = NewRecord(c);
  EXPECT_TRUE(r->Get("expand").asMap().empty());
  EXPECT_EQ(json(*r).find("\"expand\""), std::string::npos) << "no expand store, no member";
  // An empty store differs from none: it is exported as an empty object.
  r->SetExpand({});
  EXPECT_NE(json(*r).find("\"expand\":{}"), std::string::npos);

  auto a = NewRecord(c);
  a->Id = "a";
  auto b = NewRecord(c);
  b->Id = "b";
  auto inner = NewRecord(c);
  inner->Id = "inner";
  auto a2 = NewRecord(c);
  a2->Id = "a";
  a2->SetExpand({{"nested", recordToAny(inner)}});

  struct Case {
    const char* name;
    Any current, merged;
    size_t records;  // under "k" afterwards; 0: left as is
    bool list;
  } cases[] = {
      {"different ids make a list", recordToAny(a), recordToAny(b), 2, true},
      {"same id merges into one", recordToAny(a), recordToAny(a2), 1, false},
      {"a number is not merged into a record", recordToAny(a), Any(5), 1, false},
      {"a record replaces a number", Any(5), recordToAny(b), 1, false},
  };
  // Each case stores one value under k and merges another into it. ExpandedAll counts records, not
  // plain values, so the cases with a number expect one record and no list.
  for (const auto& tc : cases) {
    auto rec = NewRecord(c);
    rec->SetExpand({{"k", tc.current}});
    rec->MergeExpand({{"k", tc.merged}});
    EXPECT_EQ(rec->ExpandedAll("k").size(), tc.records) << tc.name;
    EXPECT_EQ(rec->Expand().at("k").isList(), tc.list) << tc.name;
  }
  auto rec = NewRecord(c);
  rec->SetExpand({{"k", recordToAny(a)}});
  rec->MergeExpand({{"k", recordToAny(a2)}});
  EXPECT_TRUE(rec->ExpandedOne("k")->ExpandedOne("nested")) << "the nested expansion moved into the kept record";
  EXPECT_EQ(rec->ExpandedOne("missing"), nullptr);
}

TEST(RecordTest, CopiesAndModifiers) {
  auto r = NewRecord(posts());
  r->Set("title", Any("t"));
  r->Set("custom", Any(1));
  r->SetExpand({{"x", Any(1)}});
  // Fresh keeps the field values but drops custom data and expansions, while Clone keeps those
  // too.
  auto fresh = r->Fresh();
  EXPECT_EQ(fresh->GetString("title"), "t");
  EXPECT_TRUE(fresh->CustomData().empty());
  EXPECT_FALSE(fresh->hasExpandStore());
  auto clone = r->Clone();
  EXPECT_EQ(clone->CustomData().size(), 1u);
  EXPECT_TRUE(clone->hasExpandStore());

  // A modifier is folded into its plain key: tags starts as [a], tags+ adds b, and the result
  // stands under tags. With zzz passed through, three keys become two.
  auto replaced = r->ReplaceModifiers({{"tags", Any(Any::List{Any("a")})}, {"tags+", Any("b")}, {"zzz", Any(1)}});
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced.at("tags"), Any(Any::List{Any("a"), Any("b")}));
  EXPECT_EQ(replaced.at("zzz"), Any(1));
  EXPECT_TRUE(r->GetStringSlice("tags").empty()) << "the record itself is not changed";
}

TEST(RecordTest, PublicExportVisibilityAndOrder) {
  auto r = NewRecord(posts());
  r->Id = "p1";
  r->Set("title", Any("<b>"));
  r->Set("secret", Any("s"));
  r->Set("extra", Any("e"));
  // Comparing the whole text pins the format: members in order of name, the hidden secret and the
  // custom extra left out, and angle brackets escaped.
  EXPECT_EQ(json(*r),
            "{\"collectionId\":\"qsc_1125843985\",\"collectionName\":\"posts\",\"id\":\"p1\",\"tags\":[],"
            "\"title\":\"\\u003cb\\u003e\",\"updated\":\"\"}");
  // The record's own choices override the field settings: secret appears although its field is
  // hidden, and title goes although its field is not.
  r->Unhide({"secret"}).Hide({"title", "collectionId"}).WithCustomData(true);
  const auto out = r->PublicExport();
  EXPECT_TRUE(out.contains("secret"));
  EXPECT_FALSE(out.contains("title"));
  EXPECT_FALSE(out.contains("collectionId"));
  EXPECT_TRUE(out.contains("extra"));
  // A custom value under this reserved name must not replace the real collection name in the
  // export.
  r->Set("collectionName", Any("forged"));
  EXPECT_EQ(r->PublicExport().at("collectionName"), Any("posts"));
}

// Unhiding has no effect on the password and the token key. The email shows once its visibility is
// ignored for the record or the record itself makes it visible.
TEST(RecordTest, AuthExportNeverShowsSecrets) {
  auto c = NewAuthCollection("members");
  auto r = NewRecord(c);
  r->SetEmail("m@example.com");
  r->SetPassword("1234567890");
  r->Unhide({"password", "tokenKey", "email"});
  auto out = r->PublicExport();
  EXPECT_FALSE(out.contains("password"));
  EXPECT_FALSE(out.contains("tokenKey"));
  EXPECT_FALSE(out.contains("email")) << "unhiding does not override e-mail visibility";
  r->IgnoreEmailVisibility(true);
  EXPECT_TRUE(r->PublicExport().contains("email"));
  // Switched off again so that the next check rests on the record's own visibility flag alone.
  r->IgnoreEmailVisibility(false);
  r->SetEmailVisibility(true);
  EXPECT_TRUE(r->PublicExport().contains("email"));
}

TEST(RecordTest, DBExportSkipsUnchangedFields) {
  auto app = BaseApp::New({});  // not bootstrapped: the export does not touch it
  auto c = posts();
  auto r = NewRecord(c);
  r->IgnoreUnchangedFields(true);
  auto all = r->DBExport(*app);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), c->Fields.size()) << "a new record exports every column";
  EXPECT_EQ(sqldb::fromAny(all->at("tags")).toText(), "[]") << "a multiple select stores JSON";

  // A record loaded from a row starts out unchanged. Its export then holds just the id, and after
  // title is changed the id and title, hence the sizes 1 and 2.
  sqldb::Row row(std::make_shared<std::vector<std::string>>(std::vector<std::string>{"id", "title", "tags"}),
                 {sqldb::Value("r1"), sqldb::Value("t"), sqldb::Value("[\"a\"]")});
  auto loaded = newRecordFromRow(c, row);
  ASSERT_TRUE(loaded);
  (*loaded)->IgnoreUnchangedFields(true);
  auto none = (*loaded)->DBExport(*app);
  EXPECT_EQ(none->size(), 1u);
  EXPECT_TRUE(none->contains("id"));
  (*loaded)->Set("title", Any("changed"));
  auto one = (*loaded)->DBExport(*app);
  EXPECT_EQ(one->size(), 2u);
  EXPECT_EQ(one->at("title"), Any("changed"));
}

// Types count, so integer 1 is not equal to double 1.0, and so does list order. The sides matter
// as well: a date on the left equals its text on the right, but the text on the left does not
// equal the date.
TEST(RecordTest, ValueEquality) {
  struct Case {
    Any a, b;
    bool equal;
  } cases[] = {
      {Any(int64_t{1}), Any(1.0), false},
      {Any(Any::List{Any("a"), Any("b")}), Any(Any::List{Any("b"), Any("a")}), false},
      {Any(), Any(), true},
      {types::makeObject(types::DateTime::parse("2024-01-02 03:04:05.000Z")), Any("2024-01-02 03:04:05.000Z"), true},
      {Any("2024-01-02 03:04:05.000Z"), types::makeObject(types::DateTime::parse("2024-01-02 03:04:05.000Z")), false},
  };
  for (const auto& c : cases) EXPECT_EQ(areValuesEqual(c.a, c.b), c.equal);
}

TEST(RecordTest, Tokens) {
  auto c = NewAuthCollection("members");
  c->AuthToken.Duration = 1209600;
  auto r = NewRecord(c);
  r->Id = "u1";
  r->SetEmail("m@example.com");
  r->SetTokenKey("key");

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto token = r->NewAuthToken();
  ASSERT_TRUE(token);
  // The signing key is the record's token key followed by the collection's secret for this kind of
  // token, so a token stops verifying when either changes.
  auto claims = security::ParseJWT(*token, "key" + c->AuthToken.Secret);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->at("type"), Any("auth"));
  EXPECT_EQ(claims->at("refreshable"), Any(true));
  // The expiry is the time of issue plus the 1209600 seconds set above; the tolerance of 5 covers
  // the time between reading the clock and signing.
  EXPECT_NEAR(claims->at("exp").numberAsDouble(), static_cast<double>(now + 1209600), 5);

  auto fileToken = r->NewFileToken();
  EXPECT_FALSE(security::ParseJWT(*fileToken, "key" + c->AuthToken.Secret)) << "each kind has its own secret";
  auto change = security::ParseJWT(*r->NewEmailChangeToken("new@example.com"), "key" + c->EmailChangeToken.Secret);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->at("email"), Any("m@example.com"));
  EXPECT_EQ(change->at("newEmail"), Any("new@example.com"));

  auto base = NewRecord(posts());
  EXPECT_EQ(base->NewAuthToken().error().message(), "not an auth collection record");
  auto empty = NewAuthCollection("bare");
  empty->AuthToken.Secret.clear();
  auto r2 = NewRecord(empty);
  r2->SetTokenKey("");
  EXPECT_EQ(r2->NewAuthToken().error().message(), "missing or invalid signing key");
}

}  // namespace
}  // namespace qs::core
