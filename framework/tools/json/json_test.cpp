/*
 * Pins the exact text that the JSON writer produces and the values that the reader gives back.
 * Writer cases go through marshal, quoteString, formatNumber or a Writer driven call by call, and
 * compare whole output strings, so a change of one byte fails. Two sweeps go beyond fixed tables:
 * numbers are compared with a separately built shortest form, and every byte value is tried at
 * many places in a text. The reader cases check number kinds, refusals and repeated keys, and the
 * last one carries an Any through the DOM and out as text.
 */
#include "framework/tools/json/json.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::json {
namespace {

// The table brackets both switches of notation: 1e20 is still written out in full while 1e21 takes
// an exponent, and 1e-6 is plain while 1e-7 is not. Negative zero keeps its sign.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1, "1"},
      {1.5, "1.5"},
      {-0.0, "-0"},
      {0, "0"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e-300, "-2.5e-300"},
      {1e300, "1e+300"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto got = marshal(Any(c.in));
    ASSERT_TRUE(got) << c.out;
    EXPECT_EQ(*got, c.out);
  }
}

// The general form: the shortest decimal that reads back as the value,
// plain or with an exponent. Integral values take a shorter way to the
// same text.
std::string shortestForm(double v) {
  const double a = std::fabs(v);
  const textfmt::Decimal d = textfmt::shortestDecimal(v);
  // Zero lies below 1e-6 too, so without the first test it would wrongly take the exponent form.
  return a != 0 && (a < 1e-6 || a >= 1e21) ? textfmt::formatExponent(d, 1) : textfmt::formatFixed(d);
}

TEST(JsonWriter, IntegralNumbersAsTheShortestForm) {
  std::vector<double> values = {0, -0.0, 1, -1, 7, 10, 100, 1e15, 1e16, 123456789, -987654321012,
                                9007199254740991.0, 9007199254740992.0, -9007199254740991.0, 9007199254740994.0,
                                1e20, 4503599627370495.5, 0.5, -0.5, 2.5, 1e21};
  // Stops at 62 because 2^63 does not fit an int64_t.
  for (int shift = 0; shift < 63; ++shift) {
    const auto p = static_cast<double>(int64_t{1} << shift);
    // At shift 0, p - 1 gives 0 and -(p - 1) gives -0. At shift 62, p * 10 is about 4.6e19,
    // integral but beyond int64_t. From shift 53 on, p + 1 rounds back to p, which merely repeats
    // a value.
    for (double v : {p, p - 1, p + 1, -p, -(p - 1), p * 10, p / 3}) values.push_back(v);
  }
  for (double v : values) {
    auto got = formatNumber(v);
    ASSERT_TRUE(got) << v;
    EXPECT_EQ(*got, shortestForm(v)) << v;
  }
}

// Every byte between two letters, by the rules: the quote, the backslash
// and control bytes escaped, < > & unless they are asked raw, bytes that
// start no valid UTF-8 as U+FFFD, the rest as they are.
TEST(JsonWriter, EveryByteEscapedByTheRules) {
  for (bool escapeHTML : {true, false}) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      std::string want;
      switch (c) {
        case '"': want = "\\\""; break;
        case '\\': want = "\\\\"; break;
        case '\n': want = "\\n"; break;
        case '\r': want = "\\r"; break;
        case '\t': want = "\\t"; break;
        case '\b': want = "\\b"; break;
        case '\f': want = "\\f"; break;
        default: {
          char buf[8];
          // The range tests use b, not c, since a plain char may be signed and bytes from 0x80 up
          // would then compare as negative.
          if (b < 0x20 || (escapeHTML && (c == '<' || c == '>' || c == '&'))) {
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            want = buf;
          } else if (b >= 0x80) {
            // The byte stands alone before "z", so it is either a stray continuation byte or a
            // lead byte without its continuation; neither is valid UTF-8.
            want = "\\ufffd";
          } else {
            want = std::string(1, c);
          }
        }
      }
      EXPECT_EQ(quoteString(std::string("a") + c + "z", escapeHTML), "\"a" + want + "z\"") << b;
    }
  }
}

// Texts are scanned a word at a time: a byte that needs an escape is found
// wherever it stands, in the first word, a later one or the tail.
TEST(JsonWriter, EveryByteEscapedAtEveryPlace) {
  for (bool escapeHTML : {true, false}) {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      // The expected escape comes from quoteString itself, so this test proves only that the place
      // makes no difference; the test above fixes what each escape is.
      const std::string alone = quoteString(std::string(1, c), escapeHTML);
      const std::string want = alone.substr(1, alone.size() - 2);
      for (size_t len = 1; len <= 25; ++len) {
        for (size_t at = 0; at < len; ++at) {
          std::string text(len, 'x');
          text[at] = c;
          const std::string expected = "\"" + std::string(at, 'x') + want + std::string(len - at - 1, 'x') + "\"";
          ASSERT_EQ(quoteString(text, escapeHTML), expected) << b << " at " << at << " of " << len;
        }
      }
    }
  }
}

TEST(JsonWriter, NonFiniteNumbersFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    // The bad number comes second, so the error has to travel up out of a list that already holds
    // a good element.
    auto got = marshal(Any(Any::List{Any(1), Any(v)}));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("unsupported value"), std::string::npos);
  }
}

TEST(JsonWriter, IntegersStayIntegers) {
  // This is 2^53 + 1, which no double can hold; a detour through double would print
  // 9007199254740992.
  EXPECT_EQ(*marshal(Any(int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(*marshal(Any(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
}

// Inputs with control bytes or NUL give their length where a plain literal would end at the NUL.
// The literal after \xff is split because "b" would otherwise be read as another hex digit. An
// encoded surrogate gives three replacements, one per byte.
TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    bool escapeHTML;
    std::string out;
  } cases[] = {
      {"plain", true, "\"plain\""},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<a>&", false, R"("<a>&")"},
      {"line\nbreak\ttab\rret\\slash", true, R"("line\nbreak\ttab\rret\\slash")"},
      {std::string("\x01\x1f", 2), true, R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), true, R"("nul\u0000x")"},
      {"\b\f", true, R"("\b\f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", true, R"("\u2028|\u2029")"},
      {"\xe2\x80\xa8", false, R"("\u2028")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", true, "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"bad\xff" "byte", true, R"("bad\ufffdbyte")"},
      {"\xc3", true, R"("\ufffd")"},
      {"\xed\xa0\x80", true, R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\x7f", true, "\"\x7f\""},
  };
  for (const auto& c : cases) {
    Writer w(WriteOptions{.escapeHTML = c.escapeHTML});
    w.string(c.in);
    EXPECT_EQ(w.str(), c.out) << c.in;
  }
}

TEST(JsonWriter, MapKeysSortedByBytes) {
  Any::Map m;
  m.emplace("b", Any(1));
  m.emplace("a", Any(Any::Map{{"z", Any(true)}, {"Z", Any(nullptr)}}));
  m.emplace("\xc3\xa9", Any("e"));  // non-ASCII sorts after ASCII by bytes
  m.emplace("B", Any(Any::List{}));
  // Upper case sorts before lower case because bytes are compared: "B" is 0x42 and "a" is 0x61.
  // The nested map follows the same rule.
  EXPECT_EQ(*marshal(Any(m)), R"({"B":[],"a":{"Z":null,"z":true},"b":1,"é":"e"})");
  EXPECT_EQ(*marshal(Any(Any::Map{})), "{}");
  EXPECT_EQ(*marshal(Any(Any::List{})), "[]");
}

TEST(JsonWriter, FixedShapesKeepTheirOrder) {
  Writer w;
  w.beginObject();
  w.key("status");
  w.integer(400);
  w.key("message");
  w.string("Bad <request>.");
  w.key("data");
  w.beginObject();
  w.endObject();
  w.endObject();
  EXPECT_EQ(w.str(), R"({"status":400,"message":"Bad \u003crequest\u003e.","data":{}})");

  boost::json::object obj;
  obj["z"] = 1;
  obj["a"] = 2;
  // A Boost.JSON object keeps insertion order, so "z" stays first until sortKeys is asked for.
  EXPECT_EQ(*marshal(boost::json::value(obj)), R"({"z":1,"a":2})");
  EXPECT_EQ(*marshal(boost::json::value(obj), WriteOptions{.sortKeys = true}), R"({"a":2,"z":1})");
}

TEST(JsonWriter, NestedArraysAndRaw) {
  Writer w;
  w.beginArray();
  // Raw text counts as an element: the comma before the following array must still appear.
  w.raw(R"({"pre":"encoded"})");
  w.beginArray();
  w.endArray();
  w.null();
  w.endArray();
  EXPECT_EQ(w.str(), R"([{"pre":"encoded"},[],null])");
}

TEST(JsonReader, NumbersReadAsDoubles) {
  auto v = parseAny(R"({"i":1,"big":18446744073709551615,"f":1.5,"s":"x","n":null,"l":[true]})");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->isMap());
  EXPECT_TRUE(v->find("i")->isDouble());
  EXPECT_EQ(v->find("i")->asDouble(), 1.0);
  // 2^64 - 1 rounds to 2^64 as a double, whose shortest digits are 18446744073709552, padded with
  // zeros to 18446744073709552000 when written.
  EXPECT_TRUE(v->find("big")->isDouble());
  EXPECT_TRUE(v->find("n")->isNull());
  EXPECT_TRUE(v->find("l")->asList()[0].asBool());
  // Written back, integral doubles have no fraction.
  EXPECT_EQ(*marshal(*v), R"({"big":18446744073709552000,"f":1.5,"i":1,"l":[true],"n":null,"s":"x"})");
}

TEST(JsonReader, RejectsMalformedAndTrailingText) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "'a'"}) {
    // parse builds a DOM and valid keeps nothing, so both are asked to refuse the same texts.
    EXPECT_FALSE(parse(bad)) << bad;
    EXPECT_FALSE(valid(bad)) << bad;
  }
  EXPECT_TRUE(valid(" {\"a\": [1, 2]} "));
}

TEST(JsonReader, DuplicateKeysLastWins) {
  auto v = parseAny(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("a")->asDouble(), 2.0);
}

TEST(JsonRoundTrip, FromAnyKeepsKinds) {
  Any v(Any::Map{{"i", Any(3)}, {"d", Any(2.5)}, {"l", Any(Any::List{Any("x")})}});
  boost::json::value dom = fromAny(v);
  EXPECT_TRUE(dom.at("i").is_int64());
  EXPECT_TRUE(dom.at("d").is_double());
  // DOM objects are not sorted by default, so the order d, i, l shows that fromAny adds the
  // members in key order.
  EXPECT_EQ(*marshal(dom), R"({"d":2.5,"i":3,"l":["x"]})");
}

}  // namespace
}  // namespace qs::json
