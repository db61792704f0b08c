// The record's public JSON written straight to the writer must be the very
// bytes of its export map written by the generic writer: answers are
// written the first way, hooks and the field picker see the second.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>

#include "framework/core/collection.h"
#include "framework/core/field_autodate.h"
#include "framework/core/field_base.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_date.h"
#include "framework/core/field_editor.h"
#include "framework/core/field_email.h"
#include "framework/core/field_file.h"
#include "framework/core/field_geo_point.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_password.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_select.h"
#include "framework/core/field_text.h"
#include "framework/core/field_url.h"
#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/value.h"

namespace qs::core {
namespace {

// The name is set before setUp runs, so setUp sees it and can still change it. The default setUp
// is an empty function, hence the test below: calling an empty std::function throws.
template <class F>
std::shared_ptr<F> exportField(std::string name, std::function<void(F&)> setUp = {}) {
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  if (setUp) setUp(*f);
  return f;
}

// Every field type of a base collection, one of them hidden.
CollectionConstPtr allFieldTypes() {
  // The collection brings its own id field: the export writes members only for fields and its own
  // three keys, and the expected texts hold an id. The fields added here follow the order of
  // kThingColumns, so a change here needs the same change there and in the rows that are loaded.
  auto c = NewBaseCollection("things");
  c->Fields.Add(exportField<TextField>("title"));
  c->Fields.Add(exportField<TextField>("secret", [](TextField& f) { f.Hidden = true; }));
  c->Fields.Add(exportField<NumberField>("n"));
  c->Fields.Add(exportField<BoolField>("flag"));
  c->Fields.Add(exportField<JSONField>("meta"));
  c->Fields.Add(exportField<DateField>("when"));
  c->Fields.Add(exportField<FileField>("doc"));
  // A MaxSelect above one gives the field a list value, so "files" is written as ["x.png"] where
  // "doc" is written as a plain text. Both shapes are wanted here.
  c->Fields.Add(exportField<FileField>("files", [](FileField& f) { f.MaxSelect = 5; }));
  c->Fields.Add(exportField<RelationField>("owner", [](RelationField& f) { f.CollectionId = "qsc_other"; }));
  c->Fields.Add(exportField<RelationField>("refs", [](RelationField& f) {
    f.CollectionId = "qsc_other";
    f.MaxSelect = 9;
  }));
  c->Fields.Add(exportField<SelectField>("tags", [](SelectField& f) {
    f.Values = {"a", "b", "c"};
    f.MaxSelect = 3;
  }));
  c->Fields.Add(exportField<GeoPointField>("at"));
  c->Fields.Add(exportField<EditorField>("html"));
  c->Fields.Add(exportField<URLField>("site"));
  c->Fields.Add(exportField<EmailField>("contact"));
  c->Fields.Add(exportField<AutodateField>("updated", [](AutodateField& f) { f.OnCreate = f.OnUpdate = true; }));
  return c;
}

// Rows are matched to these names by position: 17 names, "id" first and "n" at index 3, which the
// number test relies on. A full row must give 17 values in this order.
const std::vector<std::string> kThingColumns = {"id",  "title", "secret", "n",    "flag", "meta", "when", "doc",     "files",
                                           "owner", "refs", "tags",  "at", "html", "site", "contact", "updated"};

// A record as a list loads it: every column as the text the database holds.
RecordPtr loadedThing(const CollectionConstPtr& c, const std::vector<sqldb::Value>& values) {
  // Each call makes its own copy of the column names, as the row takes them through a shared
  // pointer.
  sqldb::Row row(std::make_shared<std::vector<std::string>>(kThingColumns), values);
  auto r = newRecordFromRow(c, row);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // A failed load has already failed the test above. The empty record only lets the caller go on
  // without reading a result that holds none.
  return r ? *r : NewRecord(c);
}

// Takes the way answers take. WritePublicJSON uses the collection's plan unless the record exports
// custom data or has visibility set, so the record's shape decides which of its two branches runs.
// The default options escape HTML, as the wire text test shows.
std::string writtenStraight(const Record& r, json::WriteOptions opts = {}) {
  json::Writer w(opts);
  auto st = r.WritePublicJSON(w);
  EXPECT_TRUE(st) << (st ? "" : st.error().message());
  return w.take();
}

// The reference text: the export is first built as a map of copied values, then written by the
// generic marshaller, which knows nothing of plans. On failure the empty text makes the caller's
// comparison fail too.
std::string writtenThroughMap(const Record& r, json::WriteOptions opts = {}) {
  auto text = json::marshal(Any(r.PublicExport()), opts);
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// Cases that hide, unhide or show custom data go through publicExportEntries; the others go
// through the plan. Both kinds are needed, because the two branches order and drop members by
// separate code.
TEST(RecordExportTest, WrittenStraightIsTheExportMapWritten) {
  const auto c = allFieldTypes();
  const std::vector<sqldb::Value> plain = {
      "t0000000000001", "plain", "s", "3", "1", "{\"b\":1,\"a\":[true,null]}", "2024-01-02 03:04:05.678Z",
      "a_1.txt", "[\"x.png\",\"y.png\"]", "o1", "[\"r1\",\"r2\"]", "[\"a\",\"c\"]", "{\"lon\":1.5,\"lat\":-2}",
      "<p>hi &amp; bye</p>", "https://example.com/?a=1&b=2", "c@example.com", "2024-05-06 07:08:09.010Z"};
  // The title mixes a quote, a backslash, control characters, HTML characters, the two Unicode
  // line separators, bytes that are never valid UTF-8, and a three-byte sequence cut off after
  // two. The JSON column holds a negative zero and an integer too large for 64 bits.
  const std::vector<sqldb::Value> awkward = {
      "t0000000000002",
      std::string("q\"b\\s\n\r\t\b\f\x01<>&\u2028\u2029\xff\xfe end \xe2\x82"),
      "", "1e21", "0", "[1e-7,0.1,-0,123456789012345678901234567890]", "", "", "[]", "", "[]", "[]", "",
      "", "", "", ""};
  // One id and sixteen NULLs, so that what is written for the other columns comes from how their
  // fields read a NULL.
  const std::vector<sqldb::Value> nulls = {"t0000000000003", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr,          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr,          nullptr, nullptr};
  // Texts that don't have their field's shape: "not a date" for a date, bare texts where "files",
  // "refs" and "tags" hold lists, and a point with no "lon". What matters is that both ways write
  // the same value for them.
  const std::vector<sqldb::Value> numbers = {"t0000000000004", "é日本語🙂", "", "-0.000001", "true", "\"text\"",
                                             "not a date", "", "not json", "", "r9", "b", "{\"lat\":1e-7}", "", "", "", ""};

  // The id is the one the "owner" and "refs" fields point to. These records are made with
  // NewRecord, not loaded from a row, so the writer must find "name" among the set values.
  auto other = NewBaseCollection("other");
  other->Id = "qsc_other";
  other->Fields.Add(exportField<TextField>("name"));
  auto related = [&](std::string id, std::string name) {
    auto r = NewRecord(other);
    r->Id = std::move(id);
    r->Set("name", Any(std::move(name)));
    return r;
  };

  struct Case {
    const char* name;
    const std::vector<sqldb::Value>* row;
    std::function<void(Record&)> shape;
  } cases[] = {
      {"plain values", &plain, {}},
      {"escapes, invalid UTF-8 and extreme numbers", &awkward, {}},
      {"NULL columns", &nulls, {}},
      {"values a field turns into its own", &numbers, {}},
      {"a hidden field shown, a shown one hidden", &plain, [](Record& r) { r.Unhide({"secret"}).Hide({"title"}); }},
      {"collection keys hidden", &plain, [](Record& r) { r.Hide({"collectionId", "collectionName", "id"}); }},
      {"values set since the load", &plain,
       [](Record& r) {
         // Set values don't replace the loaded ones, so one record now has members read through
         // Get among members read from the loaded map. The planned writer must keep its place in
         // that map while it passes over the set names.
         r.Set("title", Any("changed <again>"));
         r.Set("n", Any(2.5));
         r.Set("tags+", Any("b"));
         r.Set("files-", Any("x.png"));
       }},
      {"custom data shown", &plain,
       [](Record& r) {
         r.Set("zz custom", Any(Any::Map{{"k", Any(Any::List{Any(1), Any("v")})}}));
         r.Set("aa", Any(true));
         r.SetRaw("@qsInternal_scratch", Any(1));
         // The export adds its own "collectionName" after the custom data, and of entries with one
         // key the last holds, so this value can't take the place of the collection's name.
         r.SetRaw("collectionName", Any("forged"));
         r.WithCustomData(true).Hide({"aa"});
       }},
      {"custom data not shown", &plain, [](Record& r) { r.Set("custom", Any(1)); }},
      {"an empty expansion", &plain, [](Record& r) { r.SetExpand({}); }},
      {"expanded records, one and a list, nested", &plain,
       [&](Record& r) {
         // Three levels deep: the record expands "owner", which expands "deeper". Writing the
         // inner records asks for the plan of their collection while the outer record's plan is
         // still in use.
         auto one = related("o1", "one");
         auto nested = related("n1", "<nested>");
         one->SetExpand({{"deeper", recordToAny(nested)}});
         r.SetExpand({{"owner", recordToAny(one)},
                      {"refs", Any(Any::List{recordToAny(related("r1", "a")), recordToAny(related("r2", "b"))})},
                      {"other", Any(5)}});
       }},
      {"the expansion hidden", &plain,
       [&](Record& r) {
         // The expansion is set and then hidden, so the member must be left out although there is
         // something to write. The case with no expansion at all is covered by the plain rows.
         r.SetExpand({{"owner", recordToAny(related("o1", "one"))}});
         r.Hide({"expand"});
       }},
  };
  for (const auto& tc : cases) {
    // Loaded anew for each case, as shape changes the record and its changes would carry over to
    // the next case.
    auto r = loadedThing(c, *tc.row);
    if (tc.shape) tc.shape(*r);
    // A plan keeps each field's quoted key in two forms, without and with HTML escaped, and this
    // reads both.
    for (bool escapeHTML : {true, false}) {
      const json::WriteOptions opts{.escapeHTML = escapeHTML};
      EXPECT_EQ(writtenStraight(*r, opts), writtenThroughMap(*r, opts)) << tc.name << ", escapeHTML " << escapeHTML;
    }
    // MarshalJSON makes its writer with the default options, so it is compared with the map
    // written with the defaults.
    EXPECT_EQ(*r->MarshalJSON(), writtenThroughMap(*r)) << tc.name;
    // Inside other values (a list page, an expansion) it is written the same.
    auto inList = json::marshal(Any(Any::List{recordToAny(r), Any(1)}));
    EXPECT_EQ(*inList, "[" + writtenThroughMap(*r) + ",1]") << tc.name;
  }
}

// The other tests compare two ways of writing, which could change together unnoticed. This one
// fixes the bytes themselves: keys in ascending order, the hidden "secret" left out, and an empty
// point written with zeros.
TEST(RecordExportTest, TheWireTextOfALoadedRecord) {
  const auto c = allFieldTypes();
  auto r = loadedThing(c, {"t0000000000001", "a<b>\"c\"", "s", "3", "1", "{\"b\":1,\"a\":2}", "2024-01-02 03:04:05.678Z",
                      "", "[\"x.png\"]", "o1", "[]", "[\"a\"]", "", "", "", "", ""});
  // This collection gets no fields beyond its own, so the expanded owner has just three members.
  // Its id isn't set here, which is why the expected text below takes it from the collection.
  auto other = NewBaseCollection("other");
  auto owner = NewRecord(other);
  owner->Id = "o1";
  r->SetExpand({{"owner", recordToAny(owner)}});
  EXPECT_EQ(writtenStraight(*r),
            "{\"at\":{\"lon\":0,\"lat\":0},\"collectionId\":\"" + c->Id + "\",\"collectionName\":\"things\","
            "\"contact\":\"\",\"doc\":\"\",\"expand\":{\"owner\":{\"collectionId\":\"" + other->Id +
                "\",\"collectionName\":\"other\",\"id\":\"o1\"}},\"files\":[\"x.png\"],\"flag\":true,\"html\":\"\","
                "\"id\":\"t0000000000001\",\"meta\":{\"b\":1,\"a\":2},\"n\":3,\"owner\":\"o1\",\"refs\":[],"
                "\"site\":\"\",\"tags\":[\"a\"],\"title\":\"a\\u003cb\\u003e\\\"c\\\"\",\"updated\":\"\","
                "\"when\":\"2024-01-02 03:04:05.678Z\"}");
}

// A number column read as the number it holds gives the value its text
// would: the same double, sign of zero included, and the same wire text.
TEST(RecordExportTest, ANumberColumnReadsAsItsText) {
  const auto c = allFieldTypes();
  // The values sit at the edges of a double. 9007199254740993 is 2^53 + 1, which no double holds,
  // so number and text must both round to the same neighbour; its negative partner, -(2^53 - 1),
  // is exact. Infinity has no JSON number.
  const std::vector<sqldb::Value> numbers = {
      sqldb::Value(0),           sqldb::Value(-0.0),          sqldb::Value(3),
      sqldb::Value(-7),          sqldb::Value(2.5),           sqldb::Value(0.1),
      sqldb::Value(1e21),        sqldb::Value(1e-7),          sqldb::Value(-123456.789),
      sqldb::Value(int64_t{9007199254740993}), sqldb::Value(int64_t{-9007199254740991}),
      sqldb::Value(std::numeric_limits<double>::max()), sqldb::Value(std::numeric_limits<double>::infinity()),
      sqldb::Value(std::numeric_limits<int64_t>::min())};
  for (const auto& n : numbers) {
    // Everything but the id and "n" is NULL, so a difference between the two records can only come
    // from the number.
    std::vector<sqldb::Value> asNumber(kThingColumns.size(), sqldb::Value(nullptr));
    asNumber[0] = sqldb::Value("t0000000000009");
    asNumber[3] = n;
    std::vector<sqldb::Value> asText = asNumber;
    asText[3] = sqldb::Value(n.toText());
    auto a = loadedThing(c, asNumber);
    auto b = loadedThing(c, asText);
    const Any va = a->GetRaw("n");
    const Any vb = b->GetRaw("n");
    // asDouble is called next, so a value of another kind has to end the test here.
    ASSERT_TRUE(va.isDouble() && vb.isDouble()) << n.toText();
    const double da = va.asDouble();
    const double db = vb.asDouble();
    // The bytes are compared because == takes 0.0 and -0.0 as equal, and the sign of zero must
    // survive.
    EXPECT_EQ(std::memcmp(&da, &db, sizeof(double)), 0) << n.toText();
    const auto ja = a->MarshalJSON();
    const auto jb = b->MarshalJSON();
    // A number with no JSON form may make the marshalling fail. Then it must fail for both
    // records; the texts are compared only when both exist.
    EXPECT_EQ(ja.has_value(), jb.has_value()) << n.toText();
    if (ja && jb) {
      EXPECT_EQ(*ja, *jb) << n.toText();
    }
  }
}

// The first three cases set no visibility on the fields, so one plan serves them and the e-mail is
// decided for each record as it is written. The last calls Unhide and takes the general way, where
// "password" and "tokenKey" are removed after the fields were added.
TEST(RecordExportTest, AnAuthRecordWrittenStraight) {
  auto c = NewAuthCollection("members");
  struct Case {
    const char* name;
    std::function<void(Record&)> shape;
    // Whether the address is expected in the text.
    bool email;
  } cases[] = {
      {"e-mail hidden", {}, false},
      {"e-mail visible", [](Record& r) { r.SetEmailVisibility(true); }, true},
      {"e-mail shown to its owner", [](Record& r) { r.IgnoreEmailVisibility(true); }, true},
      {"secrets unhidden stay out", [](Record& r) { r.Unhide({"password", "tokenKey"}).IgnoreEmailVisibility(true); },
       true},
  };
  for (const auto& tc : cases) {
    auto r = NewRecord(c);
    r->Id = "m1";
    r->SetEmail("m@example.com");
    // The secrets need values, or their absence from the text would prove little.
    r->SetPassword("1234567890");
    if (tc.shape) tc.shape(*r);
    const std::string text = writtenStraight(*r);
    EXPECT_EQ(text, writtenThroughMap(*r)) << tc.name;
    // This searches the whole text, values included, so neither the collection's name nor a value
    // used here may contain the word.
    EXPECT_EQ(text.find("password"), std::string::npos) << tc.name;
    EXPECT_EQ(text.find("tokenKey"), std::string::npos) << tc.name;
    // The address is looked for, not the word "email", which is also part of "emailVisibility".
    EXPECT_EQ(text.find("m@example.com") != std::string::npos, tc.email) << tc.name;
  }
}

// A collection can be edited in place after its records were written; what
// the writer worked out for the collection before must not outlive that.
TEST(RecordExportTest, WrittenStraightFollowsEditsOfItsCollection) {
  // The same collection object serves all the cases. Plans are found by the collection's address,
  // so after an edit the old plan is found again and only its comparison with the present fields
  // can reject it.
  auto c = NewBaseCollection("edited");
  c->Fields.Add(exportField<TextField>("title"));
  c->Fields.Add(exportField<NumberField>("n"));
  // Casting to FieldBase gives access to Name and Hidden directly, so a field changes without its
  // collection being told. The name must be the field's current one: a lookup that finds nothing
  // gives a null pointer.
  auto fieldOf = [&](std::string_view name) { return std::dynamic_pointer_cast<FieldBase>(c->Fields.GetByName(name)); };
  struct Case {
    const char* name;
    std::function<void()> edit;
  } cases[] = {
      {"as made", [] {}},
      {"a field added", [&] { c->Fields.Add(exportField<TextField>("added")); }},
      {"a field added before the others sort", [&] { c->Fields.Add(exportField<BoolField>("aaa")); }},
      {"a field removed", [&] { c->Fields.RemoveByName("n"); }},
      {"a field renamed", [&] { fieldOf("title")->Name = "heading"; }},
      {"a field renamed through its setter", [&] { c->Fields.GetByName("heading")->SetName("zeta"); }},
      {"a field hidden", [&] { fieldOf("zeta")->Hidden = true; }},
      {"a field shown again", [&] { fieldOf("zeta")->Hidden = false; }},
      {"a field replaced by a file field of its name",
       [&] {
         // The number of fields and their names end up as before. Only the field's address and
         // type differ, and if the new field happens to get the old one's address, the type alone
         // tells them apart.
         c->Fields.RemoveByName("added");
         c->Fields.Add(exportField<FileField>("added"));
       }},
      {"the collection renamed", [&] { c->Name = "renamed"; }},
      {"a field whose name the writer escapes", [&] { c->Fields.Add(exportField<TextField>("a<b&\"c")); }},
      {"a field named as a member the export makes", [&] { c->Fields.Add(exportField<TextField>("collectionName")); }},
      {"that field gone again", [&] { c->Fields.RemoveByName("collectionName"); }},
      {"the collection turned into an auth collection",
       [&] {
         // The kind is changed in place as well. From here on "password" must stay out of the text
         // although its field is an ordinary member of the collection.
         c->Type = kCollectionTypeAuth;
         c->Fields.Add(exportField<EmailField>("email"));
         c->Fields.Add(exportField<PasswordField>("password"));
         c->Fields.Add(exportField<BoolField>("emailVisibility"));
       }},
  };
  // The order of the cases matters: each edit starts from what the earlier ones left, such as
  // "title" becoming "heading" and then "zeta". The first edits nothing, so that a plan exists
  // before the changes begin.
  for (const auto& tc : cases) {
    tc.edit();
    // A record of the collection as it now is, with every field's column
    // holding a value named after the field.
    std::vector<std::string> columns;
    std::vector<sqldb::Value> values;
    for (const auto& f : c->Fields) {
      columns.push_back(f->GetName());
      // A text such as "v n" is given whatever the field's type, so number and bool fields have to
      // turn it into a value of their own. The id gets a plain id instead.
      values.emplace_back(f->GetName() == "id" ? "e0000000000001" : "v " + f->GetName());
    }
    auto r = newRecordFromRow(c, sqldb::Row(std::make_shared<std::vector<std::string>>(columns), values));
    // Stops the whole test, as the record is used right after.
    ASSERT_TRUE(r) << tc.name;
    for (bool escapeHTML : {true, false}) {
      const json::WriteOptions opts{.escapeHTML = escapeHTML};
      (*r)->Set("emailVisibility", Any(true));
      EXPECT_EQ(writtenStraight(**r, opts), writtenThroughMap(**r, opts)) << tc.name << ", escapeHTML " << escapeHTML;
      (*r)->Set("emailVisibility", Any(false));
      // The flag is switched on the same record, with no edit of the collection in between. Where
      // the collection guards its e-mail, one plan must therefore give both texts, with the
      // address and without it.
      EXPECT_EQ(writtenStraight(**r, opts), writtenThroughMap(**r, opts)) << tc.name << ", escapeHTML " << escapeHTML;
    }
  }
}

// Records that expand records of many collections, each expanding further,
// are written as their export maps however many collections take part.
TEST(RecordExportTest, WrittenStraightWithManyCollectionsExpanded) {
  // Seven collections are more than the four plans kept per thread, so writing the inner records
  // replaces the plans of outer records still being written. Those must stay alive until their own
  // record is finished.
  std::vector<CollectionConstPtr> collections;
  for (int i = 0; i < 7; ++i) {
    auto c = NewBaseCollection("c" + std::to_string(i));
    c->Id = "qsc_c" + std::to_string(i);
    // Each collection names its field differently, so a record written with another collection's
    // plan would show the wrong key.
    c->Fields.Add(exportField<TextField>("name" + std::to_string(i)));
    collections.push_back(c);
  }
  RecordPtr inner;
  // Built from the innermost record outwards, since a record must exist before it can be expanded:
  // r6 expands nothing and r0 is left in inner at the end.
  for (int i = 6; i >= 0; --i) {
    auto r = NewRecord(collections[static_cast<size_t>(i)]);
    r->Id = "r" + std::to_string(i);
    r->Set("name" + std::to_string(i), Any("n" + std::to_string(i)));
    // Each record appears three times in the one around it, once under "a" and twice under "z".
    // One text thus holds r1 three times, r2 nine times and r6 729 times, 1093 records in all, and
    // goes back and forth between the plans throughout.
    if (inner) r->SetExpand({{"a", recordToAny(inner)}, {"z", Any(Any::List{recordToAny(inner), recordToAny(inner)})}});
    inner = r;
  }
  // The second round starts with the plans the first one left behind.
  for (int round = 0; round < 2; ++round) EXPECT_EQ(writtenStraight(*inner), writtenThroughMap(*inner));
}

// The rows of one read become the records each row makes alone, whatever
// the order of the columns, missing ones and names given twice.
TEST(RecordExportTest, RowsReadTogetherAsEachAlone) {
  const auto c = allFieldTypes();
  // Reversed, the names start with "updated", "contact", "site", so the one erased is "site". With
  // the two added there are 18: "title" at 14 and again at 16, "id" at 15, "extra" at 17.
  std::vector<std::string> shuffled(kThingColumns.rbegin(), kThingColumns.rend());
  shuffled.erase(shuffled.begin() + 2);  // one field's column missing
  shuffled.push_back("title");           // and one name twice: the first holds
  shuffled.push_back("extra");
  auto columns = std::make_shared<std::vector<std::string>>(shuffled);
  // There is no "id" here, as it differs by row, and the text for "site" goes unread because its
  // column is gone.
  const std::map<std::string, std::string> texts = {
      {"title", "plain"}, {"secret", "s"}, {"n", "3"}, {"flag", "1"}, {"meta", "{\"b\":1}"},
      {"when", "2024-01-02 03:04:05.678Z"}, {"doc", "a_1.txt"}, {"files", "[\"x.png\"]"}, {"owner", "o1"},
      {"refs", "[\"r1\"]"}, {"tags", "[\"a\"]"}, {"at", "{\"lon\":1.5,\"lat\":-2}"}, {"html", "<p>"},
      {"site", "https://example.com/"}, {"contact", "c@example.com"}, {"updated", "2024-05-06 07:08:09.010Z"},
      {"extra", "x"}};
  std::vector<sqldb::Row> rows;
  for (int i = 0; i < 3; ++i) {
    std::vector<sqldb::Value> values;
    for (size_t k = 0; k < shuffled.size(); ++k) {
      // The id is handled first: texts has no entry for it, and at would throw. It also keeps the
      // id out of the NULLs below.
      if (shuffled[k] == "id") {
        values.emplace_back("t000000000000" + std::to_string(i));
      } else if (i == 1 && k % 2 == 0) {
        // The second row has NULL at even positions, so both of its titles are NULL while columns
        // such as "flag" and "files" keep their texts.
        values.emplace_back(nullptr);
      } else {
        // The second "title" differs from the first.
        values.emplace_back(k + 2 == shuffled.size() ? std::string("second") : texts.at(shuffled[k]));
      }
    }
    // Of 18 values 14 are left, up to "secret". Both titles and "extra" are cut off along with the
    // id.
    if (i == 2) values.resize(values.size() - 4);  // a short row: its last columns (id among them) unread
    // The first two rows share one list of names and the third has an equal list of its own, so
    // column positions can't be tied to a single shared list.
    rows.emplace_back(i == 2 ? std::make_shared<std::vector<std::string>>(shuffled) : columns, std::move(values));
  }
  auto together = newRecordsFromRows(c, rows);
  ASSERT_TRUE(together) << together.error().message();
  // Must hold before the records are read by index below.
  ASSERT_EQ(together->size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    auto alone = newRecordFromRow(c, rows[i]);
    ASSERT_TRUE(alone);
    const Record& a = *(*together)[i];
    EXPECT_EQ(a.Id, (*alone)->Id) << i;
    EXPECT_EQ(a.IsNew(), (*alone)->IsNew()) << i;
    // The loaded values are compared as JSON text, which covers the hidden "secret" that the
    // public export leaves out.
    EXPECT_EQ(*json::marshal(Any(a.originalData())), *json::marshal(Any((*alone)->originalData()))) << i;
    // The two sides differ in both respects, read together against read alone and written straight
    // against written through the map, so this also ties the batch to the reference text.
    EXPECT_EQ(writtenStraight(a), writtenThroughMap(**alone)) << i;
  }
}

}  // namespace
}  // namespace qs::core
