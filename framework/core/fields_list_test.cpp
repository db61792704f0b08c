#include "framework/core/fields_list.h"

#include <set>

#include <gtest/gtest.h>

#include "framework/core/field_bool.h"
#include "framework/core/field_number.h"
#include "framework/core/field_select.h"
#include "framework/core/field_test_support.h"
#include "framework/core/field_text.h"
#include "framework/core/crc32.h"

namespace qs::core {
namespace {

using testing::newField;

std::vector<std::string> ids(const FieldsList& l) {
  std::vector<std::string> out;
  for (const auto& f : l) out.push_back(f->GetId());
  return out;
}

TEST(FieldRegistryTest, HasEveryTypeUnderItsName) {
  const std::vector<std::string> want = {"autodate", "bool",     "date",     "editor", "email", "file", "geoPoint",
                                         "json",     "number",   "password", "relation", "select", "text", "url"};
  std::vector<std::string> got;
  for (const auto& [name, factory] : fieldFactories()) {
    got.push_back(name);
    FieldPtr f = factory();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Type(), name);
    EXPECT_EQ(f->GetName(), "");
    EXPECT_NE(factory(), f) << "every call makes a new field";
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(newFieldOfType("nope"), nullptr);
}

TEST(FieldsListTest, GeneratedIds) {
  FieldsList l;
  l.Add(newField<TextField>("title"));
  EXPECT_EQ(l[0]->GetId(), "text724990059");
  l.Add(newField<TextField>("id"));
  EXPECT_EQ(l[1]->GetId(), "text3208210256");

  // A second "title" without id replaces the first and keeps its id.
  auto again = newField<TextField>("title");
  again->Max = 7;
  l.Add(again);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], again);
  EXPECT_EQ(again->Id, "text724990059");

  // A base id taken by a field of another name gets a suffix.
  FieldsList m;
  auto squatter = newField<TextField>("other");
  squatter->Id = "text724990059";
  m.Add(squatter);
  m.Add(newField<TextField>("title"));
  EXPECT_EQ(ids(m), (std::vector<std::string>{"text724990059", "text7249900592"}));
}

TEST(FieldsListTest, SuffixesKeepCountingPast999) {
  FieldsList l;
  const std::string base = "bool" + crc32Checksum("flag");
  auto taken = [&](std::string id, std::string name) {
    auto f = newField<BoolField>(std::move(name));
    f->Id = std::move(id);
    l.Add(f);
  };
  taken(base, "a0");
  for (int i = 2; i <= 999; ++i) taken(base + std::to_string(i), "a" + std::to_string(i));
  l.Add(newField<BoolField>("flag"));
  EXPECT_EQ(l.items().back()->GetId(), base + "1000") << "the last candidate is checked like the others";
  std::set<std::string> unique;
  for (const auto& f : l) unique.insert(f->GetId());
  EXPECT_EQ(unique.size(), l.size());
}

TEST(FieldsListTest, AddReplacesByIdAndAddAtMoves) {
  FieldsList l;
  l.Add(newField<TextField>("a"), newField<TextField>("b"), newField<TextField>("c"));
  auto b2 = newField<NumberField>("renamed");
  b2->Id = l[1]->GetId();
  l.Add(b2);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[1], b2) << "replaced in place";

  // A field with an id is never matched by name.
  auto byName = newField<TextField>("a");
  byName->Id = "custom";
  l.Add(byName);
  EXPECT_EQ(l.FieldNames(), (std::vector<std::string>{"a", "renamed", "c", "a"}));

  l.AddAt(0, {b2});
  EXPECT_EQ(l.FieldNames(), (std::vector<std::string>{"renamed", "a", "c", "a"}));

  // A block beyond the end is appended in order; a block keeps together.
  FieldsList m;
  m.Add(newField<TextField>("x"));
  m.AddAt(10, {newField<TextField>("y"), newField<TextField>("z")});
  EXPECT_EQ(m.FieldNames(), (std::vector<std::string>{"x", "y", "z"}));
  m.AddAt(1, {newField<TextField>("p"), newField<TextField>("q")});
  EXPECT_EQ(m.FieldNames(), (std::vector<std::string>{"x", "p", "q", "y", "z"}));
  m.AddAt(-1, {newField<TextField>("last")});
  EXPECT_EQ(m.FieldNames().back(), "last");
  // Moving the last field to a position past the shortened end.
  auto z = m.GetByName("z");
  m.AddAt(5, {z});
  EXPECT_EQ(m.FieldNames(), (std::vector<std::string>{"x", "p", "q", "y", "last", "z"}));
}

TEST(FieldsListTest, LookupsAndRemoval) {
  FieldsList l;
  auto first = newField<TextField>("dup");
  first->Id = "one";
  auto second = newField<BoolField>("dup");
  second->Id = "two";
  l.Add(first, second);
  EXPECT_EQ(l.GetByName("dup"), first);
  EXPECT_EQ(l.AsMap().at("dup"), second) << "the later field wins in the map";
  EXPECT_EQ(l.GetById("ONE"), nullptr);
  l.RemoveByName("dup");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0], second);
  l.RemoveById("missing");
  EXPECT_EQ(l.size(), 1u);
  l.RemoveById("two");
  EXPECT_TRUE(l.empty());
}

TEST(FieldsListTest, CopiesAreDeep) {
  FieldsList l{newField<TextField>("a")};
  FieldsList copy = l;
  copy[0]->SetName("changed");
  EXPECT_EQ(l[0]->GetName(), "a");
  auto cloned = l.Clone();
  ASSERT_TRUE(cloned);
  EXPECT_NE((*cloned)[0], l[0]);
  EXPECT_EQ((*cloned)[0]->GetId(), l[0]->GetId());
}

TEST(FieldsListTest, MarshalJSON) {
  FieldsList empty;
  EXPECT_EQ(*empty.MarshalJSON(), "[]");

  auto title = newField<TextField>("title");
  title->Max = 10;
  title->Pattern = "^<a>$";
  auto count = newField<NumberField>("count");
  count->Min = 1.5;
  auto kind = newField<SelectField>("kind");
  kind->Values = {"a", "b"};
  kind->MaxSelect = 2;
  FieldsList l{title, count, kind};
  EXPECT_EQ(*l.MarshalJSON(),
            R"([{"autogeneratePattern":"","help":"","hidden":false,"id":"text724990059","max":10,"min":0,)"
            R"("name":"title","pattern":"^\u003ca\u003e$","presentable":false,"primaryKey":false,"required":false,)"
            R"("system":false,"type":"text"},)"
            R"({"help":"","hidden":false,"id":"number2245608546","max":null,"min":1.5,"name":"count",)"
            R"("onlyInt":false,"presentable":false,"required":false,"system":false,"type":"number"},)"
            R"({"help":"","hidden":false,"id":"select1002749145","maxSelect":2,"name":"kind","presentable":false,)"
            R"("required":false,"system":false,"type":"select","values":["a","b"]}])");
  EXPECT_EQ(l.String(), *l.MarshalJSON());
  // Numbers travel as doubles in the dynamic form.
  EXPECT_EQ(*l.toAny().asList()[0].find("max"), Any(10.0));
}

TEST(FieldsListTest, UnmarshalJSON) {
  FieldsList l;
  ASSERT_TRUE(l.UnmarshalJSON(R"([{"type":"text","name":"title","MAX":5},{"type":"bool","name":"on","id":"b1"},)"
                              R"({"type":"text","name":"title","min":2}])"));
  ASSERT_EQ(l.size(), 2u) << "a later element of the same generated id replaces an earlier one";
  const auto* title = dynamic_cast<const TextField*>(l[0].get());
  ASSERT_TRUE(title);
  EXPECT_EQ(title->Id, "text724990059");
  EXPECT_EQ(title->Min, 2);
  EXPECT_EQ(title->Max, 0) << "the element is read into a fresh field";
  EXPECT_EQ(l[1]->GetId(), "b1");

  // A round trip gives the same bytes.
  FieldsList back;
  ASSERT_TRUE(back.UnmarshalJSON(*l.MarshalJSON()));
  EXPECT_EQ(*back.MarshalJSON(), *l.MarshalJSON());

  // Case-insensitive keys: an exact key wins.
  FieldsList cased;
  ASSERT_TRUE(cased.UnmarshalJSON(R"([{"Type":"number","Name":"n","onlyint":true}])"));
  EXPECT_TRUE(dynamic_cast<const NumberField&>(*cased[0]).OnlyInt);

  struct Bad {
    const char* json;
    const char* message;
  };
  const Bad bad[] = {
      {R"([{"type":"nope","name":"x"}])", R"(missing or unknown field type in {"type":"nope","name":"x"})"},
      {R"([{"name":"x"}])", R"(missing or unknown field type in {"name":"x"})"},
      {R"([{"type":"bool","required":"yes"}])", "failed to unmarshal field: "},
      {R"([{"type":5}])", "failed to unmarshal field type: "},
      {R"([1])", "failed to unmarshal field type: "},
      {R"({"type":"bool"})", "cannot unmarshal"},
      {"[", ""},
  };
  for (const auto& b : bad) {
    FieldsList kept{newField<TextField>("kept")};
    auto st = kept.UnmarshalJSON(b.json);
    ASSERT_FALSE(st) << b.json;
    EXPECT_TRUE(st.error().message().starts_with(b.message)) << st.error().message();
    EXPECT_EQ(kept.FieldNames(), std::vector<std::string>{"kept"}) << "unchanged on error";
  }
}

TEST(FieldsListTest, AddMarshaledJSON) {
  FieldsList l{newField<TextField>("title")};
  ASSERT_TRUE(l.AddMarshaledJSON(""));
  EXPECT_EQ(l.size(), 1u);
  ASSERT_TRUE(l.AddMarshaledJSON(R"({"type":"bool","name":"single"})"));
  ASSERT_TRUE(l.AddMarshaledJSON(R"([{"type":"bool","name":"a"},{"type":"bool","name":"b"}])"));
  EXPECT_EQ(l.FieldNames(), (std::vector<std::string>{"title", "single", "a", "b"}));
  ASSERT_TRUE(l.AddMarshaledJSONAt(0, R"([{"type":"bool","name":"first"}])"));
  EXPECT_EQ(l.FieldNames().front(), "first");
  // A field without id that names an existing one replaces it.
  ASSERT_TRUE(l.AddMarshaledJSON(R"({"type":"number","name":"title"})"));
  EXPECT_EQ(l.GetByName("title")->Type(), "number");
  EXPECT_EQ(l.GetByName("title")->GetId(), "text724990059");

  auto st = l.AddMarshaledJSON("not json");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "failed to unmarshal the provided JSON - expects array of objects or just single object: "))
      << st.error().message();
  EXPECT_EQ(l.size(), 5u);
}

TEST(FieldsListTest, Scan) {
  FieldsList l{newField<TextField>("x")};
  ASSERT_TRUE(l.Scan(Any()));
  EXPECT_TRUE(l.empty());
  ASSERT_TRUE(l.Scan(Any("")));
  ASSERT_TRUE(l.Scan(Any(R"([{"type":"bool","name":"b"}])")));
  EXPECT_EQ(l.FieldNames(), std::vector<std::string>{"b"});
  auto st = l.Scan(Any(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to unmarshal FieldsList value \"5\"");
}

}  // namespace
}  // namespace qs::core
