/*
 * Pins down how form values and JSON payloads become C++ values: first the text parsers alone,
 * then UnmarshalRequestData into a map, then into structures. A structure takes part through
 * DescribeFields, which hands its members to FormFields with a name and a tag; Profile mixes many
 * kinds of member and serves most of the later tests. Form keys are applied before "@jsonPayload",
 * so a key present in both ends with the JSON value. Many checks compare exact error texts, so
 * rewording a message breaks them.
 */
#include "framework/tools/router/request_data.h"

#include <cmath>

#include <gtest/gtest.h>

namespace qs::router {
namespace {

// Text turns into a number only in a plain decimal spelling. "007", "1.0" and "1e3" stay strings,
// so a code or version sent by a client keeps its exact characters, and so does a 20-digit integer
// that a double could not hold exactly.
TEST(RequestDataTest, InferValue) {
  struct Case {
    std::string in;
    Any out;
  } cases[] = {
      {"", Any(std::string())},
      {"true", Any(true)},
      {"false", Any(false)},
      {"True", Any("True")},
      {"1", Any(1.0)},
      {"-2.5", Any(-2.5)},
      {"0.1", Any(0.1)},
      {"-0", Any(-0.0)},
      {"1.0", Any("1.0")},
      {"007", Any("007")},
      {".5", Any(".5")},
      {"1e3", Any("1e3")},
      {"1.", Any("1.")},
      {"-", Any("-")},
      {"1-2", Any("1-2")},
      {"12345678901234567890", Any("12345678901234567890")},
      {"abc", Any("abc")},
  };
  for (const auto& c : cases) {
    const Any got = inferValue(c.in);
    EXPECT_TRUE(got == c.out) << c.in;
  }
  // Doubles compare -0.0 and 0.0 as equal, so the loop above cannot tell them apart and the sign
  // needs its own check.
  EXPECT_TRUE(std::signbit(inferValue("-0").asDouble()));
}

// The prefix picks the base: "0x1F" is 16 + 15 = 31, and a bare leading zero means octal, so "010"
// is 8 while "08" fails because 8 is no octal digit. A single underscore may separate digits or
// follow the prefix, but it may not lead or be doubled.
TEST(RequestDataTest, NumberAndBoolParsing) {
  struct IntCase {
    std::string in;
    std::optional<int64_t> out;
    std::string error;
  } ints[] = {
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"010", 8, ""},
      {"0b101", 5, ""},
      {"-0x10", -16, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"0", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"12abc", std::nullopt, "ParseInt: parsing \"12abc\": invalid syntax"},
      {"08", std::nullopt, "ParseInt: parsing \"08\": invalid syntax"},
      {"1__0", std::nullopt, "ParseInt: parsing \"1__0\": invalid syntax"},
      {"_1", std::nullopt, "ParseInt: parsing \"_1\": invalid syntax"},
      {"0x", std::nullopt, "ParseInt: parsing \"0x\": invalid syntax"},
      {"", std::nullopt, "ParseInt: parsing \"\": invalid syntax"},
      {"9223372036854775808", std::nullopt, "ParseInt: parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : ints) {
    auto got = ParseInt(c.in);
    if (c.out) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // A negative text is refused rather than wrapped round to a huge unsigned number.
  EXPECT_FALSE(ParseUint("-1").has_value());
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Mixed case such as "tRUE" is refused: letter case is not simply ignored. The empty text fails
  // here too, although a bool field accepts it as false.
  for (const char* bad : {"yes", "tRUE", ""}) EXPECT_FALSE(ParseBool(bad).has_value()) << bad;
  EXPECT_EQ(ParseBool("yes").error().message(), "ParseBool: parsing \"yes\": invalid syntax");

  EXPECT_EQ(*ParseFloat("1_000.5"), 1000.5);
  // A hexadecimal float needs a binary exponent: "0x1p-2" is 1 * 2^-2 = 0.25, while the bare "0x1"
  // below is a syntax error.
  EXPECT_EQ(*ParseFloat("0x1p-2"), 0.25);
  EXPECT_EQ(*ParseFloat("-Inf"), -HUGE_VAL);
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  for (const char* bad : {"1e", "0x1", "abc", "1.2.3", " 1", "+-1"}) EXPECT_FALSE(ParseFloat(bad).has_value()) << bad;
  // The text is well formed but exceeds the largest double, about 1.8e308, so the error speaks of
  // range and not of syntax.
  EXPECT_EQ(ParseFloat("1e400").error().message(), "ParseFloat: parsing \"1e400\": value out of range");
}

TEST(RequestDataTest, MapDestination) {
  // The map starts filled to show that binding merges into it: "a" is overwritten, and "keep",
  // absent from the data, survives.
  Any::Map dst{{"keep", Any("old")}, {"a", Any("replaced")}};
  // The number of texts under a key decides the shape: one gives a plain value, several give a
  // list with each item inferred separately, and none gives an empty list.
  const Values data{{"a", {"1", "x"}},
                    {"b", {"true"}},
                    {"none", {}},
                    {"over", {"form"}},
                    {"@jsonPayload", {R"({"over":{"n":2},"j":1})", R"({"j":"last"})"}}};
  ASSERT_TRUE(UnmarshalRequestData(data, dst).has_value());
  EXPECT_TRUE(dst.at("a") == Any(Any::List{Any(1.0), Any("x")}));
  EXPECT_TRUE(dst.at("b") == Any(true));
  EXPECT_TRUE(dst.at("none") == Any(Any::List{}));
  EXPECT_TRUE(dst.at("keep") == Any("old"));
  // The payload is decoded last, numbers as doubles, later payloads win.
  EXPECT_TRUE(dst.at("over") == Any(Any::Map{{"n", Any(2.0)}}));
  EXPECT_TRUE(dst.at("j") == Any("last"));
  EXPECT_FALSE(dst.contains("@jsonPayload"));

  // The top level of a payload must be an object, since its keys become the map's keys.
  auto bad = UnmarshalRequestData(Values{{"@jsonPayload", {"[1]"}}}, dst);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into value of type map");
}

// A value that parses itself from text.
struct Color {
  std::string hex;
  // The check comes before the assignment, so a refused text leaves the earlier hex in place.
  Status UnmarshalText(std::string_view s) {
    if (!s.starts_with("#")) return fail("invalid color " + std::string(s));
    hex = std::string(s);
    return ok();
  }
};

struct Address {
  std::string City;
  int Zip = 0;
  // An empty tag leaves the name as the form key, while a tag replaces it: under "Home." the keys
  // are "Home.City" and "Home.zip".
  void DescribeFields(FormFields& f) { f.Field("City", "", City).Field("Zip", "zip", Zip); }
};

struct Audit {
  std::string Note;
  void DescribeFields(FormFields& f) { f.Field("Note", "note", Note); }
};

struct Profile : BindDestination {
  std::string Name;
  bool Active = true;
  // Narrower than the parser's 64 bits, so the tests can show that the range is checked at the
  // field's own width.
  int8_t Small = 0;
  uint16_t Port = 0;
  float Ratio = 0;
  Any Extra;
  Color Favourite;
  std::optional<int> Limit;
  std::unique_ptr<double> Score;
  std::vector<int> Numbers;
  std::vector<std::unique_ptr<int>> Pointers;
  std::vector<Address> Addresses;  // lists of structures are not filled
  Address Home;                    // under "Home."
  Address Work;                    // tagged: under "work."
  std::shared_ptr<Address> Other;  // created, under "Other."
  Audit Embedded;                  // fields count as the form's own
  // Tagged "-", which keeps the form key "Secret" from reaching it.
  std::string Secret = "untouched";
  std::string After;

  void DescribeFields(FormFields& f) override {
    f.Field("name", "", Name)
        .Field("active", "", Active)
        .Field("small", "", Small)
        .Field("port", "", Port)
        .Field("ratio", "", Ratio)
        .Field("extra", "", Extra)
        .Field("favourite", "", Favourite)
        .Field("limit", "", Limit)
        .Field("score", "", Score)
        .Field("numbers", "", Numbers)
        .Field("pointers", "", Pointers)
        .Field("addresses", "", Addresses)
        .Field("Home", "", Home)
        .Field("Work", "work", Work)
        .Field("Other", "", Other)
        .Embedded("Audit", Embedded)
        .Field("Secret", "-", Secret)
        .Field("After", "", After);
  }
};

TEST(RequestDataTest, StructDestination) {
  Profile p;
  // An element already in the list shows that the "addresses" keys are passed over without an
  // error and without clearing what is there.
  p.Addresses.push_back(Address{"Kept", 1});
  const Values data{
      {"name", {"Ann", "ignored"}},
      {"active", {""}},
      {"small", {"-0x10"}},
      {"port", {"8080"}},
      {"ratio", {"0.5"}},
      {"extra", {"12"}},
      {"favourite", {"#fff"}},
      {"numbers", {"1", "0x2", "3"}},
      {"pointers", {"4", "5"}},
      {"addresses", {"x"}},
      {"addresses.City", {"x"}},
      {"Home.City", {"Oslo"}},
      {"Home.zip", {"123"}},
      {"work.City", {"Bergen"}},
      {"note", {"embedded"}},
      {"Secret", {"leak"}},
      {"After", {"after"}},
  };
  auto st = UnmarshalRequestData(data, p);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.Name, "Ann");
  EXPECT_FALSE(p.Active);  // an empty text is false
  EXPECT_EQ(p.Small, -16);
  EXPECT_EQ(p.Port, 8080);
  EXPECT_EQ(p.Ratio, 0.5f);
  // An Any field goes through the same inference as a map value, so "12" arrives as the double 12.
  EXPECT_TRUE(p.Extra == Any(12.0));
  EXPECT_EQ(p.Favourite.hex, "#fff");
  // Holders are created even without a value.
  ASSERT_TRUE(p.Limit.has_value());
  EXPECT_EQ(*p.Limit, 0);
  ASSERT_NE(p.Score, nullptr);
  EXPECT_EQ(*p.Score, 0.0);
  ASSERT_NE(p.Other, nullptr);
  EXPECT_EQ(p.Numbers, (std::vector<int>{1, 2, 3}));
  // The size is asserted before indexing, because a short list would make the next line read out
  // of bounds.
  ASSERT_EQ(p.Pointers.size(), 2u);
  EXPECT_EQ(*p.Pointers[1], 5);
  ASSERT_EQ(p.Addresses.size(), 1u);
  EXPECT_EQ(p.Addresses[0].City, "Kept");
  EXPECT_EQ(p.Home.City, "Oslo");
  EXPECT_EQ(p.Home.Zip, 123);
  EXPECT_EQ(p.Work.City, "Bergen");
  EXPECT_EQ(p.Embedded.Note, "embedded");
  EXPECT_EQ(p.Secret, "untouched");
  EXPECT_EQ(p.After, "after");
}

// The outer structure reached under a prefix: a tagged nested structure
// still starts afresh, an untagged one extends the prefix, an embedded
// untagged one has none.
TEST(RequestDataTest, PrefixesOfNestedStructures) {
  Profile p;
  // The entries holding "no" are decoys: "outer.work.City" would be picked up if the tagged
  // structure extended the prefix, and the bare "name" if the prefix were dropped for plain
  // fields.
  const Values data{{"outer.name", {"Ann"}},      {"outer.Home.City", {"Oslo"}}, {"work.City", {"Bergen"}},
                    {"outer.work.City", {"no"}}, {"note", {"plain"}},           {"name", {"no"}}};
  ASSERT_TRUE(UnmarshalRequestData(data, p, "", "outer").has_value());
  EXPECT_EQ(p.Name, "Ann");
  EXPECT_EQ(p.Home.City, "Oslo");
  EXPECT_EQ(p.Work.City, "Bergen");
  EXPECT_EQ(p.Embedded.Note, "plain");
}

// The parser's message comes back as it is, without the field's name. For "300" the text is a
// valid integer but exceeds 127, the int8_t maximum; in "numbers" the good first item does not
// save the list from the bad second one.
TEST(RequestDataTest, FieldErrorsStopTheBind) {
  struct Case {
    Values data;
    std::string error;
  } cases[] = {
      {{{"small", {"300"}}}, "ParseInt: parsing \"300\": value out of range"},
      {{{"active", {"yes"}}}, "ParseBool: parsing \"yes\": invalid syntax"},
      {{{"Home.zip", {"12abc"}}}, "ParseInt: parsing \"12abc\": invalid syntax"},
      {{{"port", {"-1"}}}, "ParseUint: parsing \"-1\": invalid syntax"},
      {{{"numbers", {"1", "x"}}}, "ParseInt: parsing \"x\": invalid syntax"},
      {{{"favourite", {"red"}}}, "invalid color red"},
      {{{"@jsonPayload", {"{bad"}}}, ""},
  };
  for (const auto& c : cases) {
    Profile p;
    auto st = UnmarshalRequestData(c.data, p);
    ASSERT_FALSE(st.has_value()) << c.error;
    // An empty expected text means that only the failure is checked, as for the malformed JSON.
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().message(), c.error);
    }
  }

  // A map field has no reading from form text, so a value for it is an error instead of being
  // skipped like a list of structures.
  struct WithMap : BindDestination {
    Any::Map Meta;
    void DescribeFields(FormFields& f) override { f.Field("meta", "", Meta); }
  } withMap;
  auto st = UnmarshalRequestData(Values{{"meta", {"x"}}}, withMap);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "unknown value type map");
}

TEST(RequestDataTest, EmptyValuesTouchNothing) {
  Profile p;
  ASSERT_TRUE(UnmarshalRequestData(Values{}, p).has_value());
  // With data for other fields, StructDestination finds Limit created; with no data at all the
  // bind must leave it empty.
  EXPECT_FALSE(p.Limit.has_value());  // not even the holders
}

TEST(RequestDataTest, JSONPayloadIsDecodedLastByJSONKeys) {
  Profile p;
  // Score starts out set so that the JSON null has something to clear.
  p.Score = std::make_unique<double>(1);
  const Values data{
      {"name", {"form"}},
      {"@jsonPayload",
       {R"({"NAME":"json","score":null,"numbers":[7,8],"Home":{"city":"Rome","Zip":5},"Note":"e","Extra":3,
           "favourite":"#000","unknown":1})"}},
  };
  auto st = UnmarshalRequestData(data, p);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(p.Name, "json");  // matched regardless of case, and last
  EXPECT_EQ(p.Score, nullptr);
  EXPECT_EQ(p.Numbers, (std::vector<int>{7, 8}));
  EXPECT_EQ(p.Home.City, "Rome");
  EXPECT_EQ(p.Home.Zip, 5);
  // The embedded structure's fields sit at the top level in JSON as well, so "Note" is not nested
  // under "Audit".
  EXPECT_EQ(p.Embedded.Note, "e");
  EXPECT_TRUE(p.Extra == Any(3.0));
  EXPECT_EQ(p.Favourite.hex, "#000");

  // Messages give the dotted path to the field and a general kind instead of the exact C++ type:
  // Small is an int8_t but is reported as "int". A number too large for the field, such as 1000
  // here, gets the same wording as a wrong type.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"small":1000})", "json: cannot unmarshal number into field small of type int"},
      {R"({"Home":{"Zip":"x"}})", "json: cannot unmarshal string into field Home.Zip of type int"},
      {R"({"numbers":{}})", "json: cannot unmarshal object into field numbers of type list"},
      {R"({"active":1})", "json: cannot unmarshal number into field active of type bool"},
      {R"([1])", "json: cannot unmarshal array into value of type struct"},
  };
  for (const auto& c : cases) {
    Profile q;
    auto err = UnmarshalRequestData(Values{{"@jsonPayload", {c.json}}}, q);
    ASSERT_FALSE(err.has_value()) << c.json;
    EXPECT_EQ(err.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qs::router
