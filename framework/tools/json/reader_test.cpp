/*
 * Checks that numbers and nested documents survive a trip through the JSON reader and writer, and
 * that both limits, the range of a double and kMaxDepth, are held. The number tests compare bit
 * patterns, taking the expected value from std::from_chars or from the double that was printed.
 * The depth tests build their input with nested and compare what is written back with that same
 * text. The random tests use fixed seeds, so a failing input turns up again on the next run.
 */
#include <pthread.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <random>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "framework/tools/json/json.h"

namespace qs::json {
namespace {

// Gives the correctly rounded double for `text`, as the reference for the reader. The result code
// is not looked at, and a text out of range would leave the 0, so callers pass only numbers a
// double can hold.
double exactDouble(std::string_view text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// What the writer prints reads back as the very same double.
TEST(JsonReader, NumbersReadBackAsWritten) {
  for (const char* text : {"20333333333333333641", "2.061333333333333e+73", "1.2345678901234567e300", "-0",
                           "9007199254740993", "0.1", "5e-324", "1.7976931348623157e308",
                           "-2.2250738585072014e-308", "123456789012345678901234567890"}) {
    const double want = exactDouble(text);
    auto direct = parseAny(text);
    ASSERT_TRUE(direct) << text;
    // Comparing bits tells -0 from 0, which == treats as equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(direct->asDouble()), std::bit_cast<uint64_t>(want)) << text;

    // The number travels as the only member of an object, under an empty key, so the writer and
    // reader handle it inside a container and find("") gets it back.
    auto written = marshal(Any(Any::Map{{"", Any(want)}}));
    ASSERT_TRUE(written) << text;
    auto back = parseAny(*written);
    ASSERT_TRUE(back) << *written;
    EXPECT_EQ(std::bit_cast<uint64_t>(back->find("")->asDouble()), std::bit_cast<uint64_t>(want)) << *written;
  }
}

TEST(JsonReader, RandomDoublesRoundTrip) {
  std::mt19937_64 rng(33);
  for (int i = 0; i < 20000; ++i) {
    // Taking raw bits as a double reaches tiny, huge and subnormal values alike, where a uniform
    // distribution would hardly leave the largest exponents.
    const double v = std::bit_cast<double>(rng());
    // An exponent field of all ones means infinity or NaN, which JSON cannot express.
    if (!std::isfinite(v)) continue;
    auto text = formatNumber(v);
    ASSERT_TRUE(text);
    auto back = parse(*text);
    ASSERT_TRUE(back) << *text;
    // A whole value printed without point or exponent may come back as an integer kind, so all
    // three number kinds are taken and widened to double.
    ASSERT_TRUE(back->is_double() || back->is_int64() || back->is_uint64()) << *text;
    const double got = back->is_double() ? back->get_double()
                       : back->is_int64() ? static_cast<double>(back->get_int64())
                                          : static_cast<double>(back->get_uint64());
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(v)) << *text;
  }
}

// Short decimals take a quicker road than long ones; both read as the
// correctly rounded conversion does.
TEST(JsonReader, RandomDecimalsReadExactly) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text = (rng() % 2) ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 18);
    // A point of 0 or of `digits` writes no decimal point: with 3 digits, 1 gives d.dd, 2 gives
    // dd.d, and 0 or 3 gives ddd.
    const int point = static_cast<int>(rng() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) text += '.';
      // JSON forbids a leading zero before another digit, so the first digit is 1 to 9 unless it
      // stands alone or right before the point, as in 0.5.
      text += static_cast<char>('0' + (d == 0 && digits > 1 && point != 1 ? 1 + rng() % 9 : rng() % 10));
    }
    // The exponent runs from -30 to 30. With at most 18 digits the magnitude stays below 1e48, so
    // no text here is refused as out of range.
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // At most 18 digits stay below 10^18, which fits an int64, so the unsigned kind needs no
    // branch.
    const double got = v->is_double() ? v->get_double() : static_cast<double>(v->get_int64());
    ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(exactDouble(text))) << text;
  }
}

TEST(JsonReader, NumbersBeyondADoubleAreRefused) {
  // The long integer has no exponent, yet it begins 1797693134862315807 where the largest double
  // begins 1797693134862315708, so the size of the value decides and not the way it is written.
  for (const char* text : {"1e400", "-1e400", "[1,{\"a\":1e309}]", "179769313486231580793728971405303415079934132710037826936173778980444968292764750946649017977587207096330286416692887910946555547851940402630657488671505820681908902000708383676273854845817711531764475730270069855571366959622842914819860834936475292719074168444365510704342711559699508093042880177904174497792"}) {
    auto v = parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message(), "invalid JSON: number out of range");
    EXPECT_FALSE(valid(text)) << text;
    // syntaxValid looks at the grammar alone, while valid also refuses what parse cannot
    // represent.
    EXPECT_TRUE(syntaxValid(text)) << text;
  }
  // Below a double's range a number reads as zero.
  for (const char* text : {"1e-400", "-1e-400", "0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000001"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    // This compares by value, so -0 passes for -1e-400 as well.
    EXPECT_EQ(v->get_double(), 0.0) << text;
  }
  EXPECT_FALSE(syntaxValid("1e"));
  EXPECT_FALSE(syntaxValid("{\"a\":1} x"));
}

// Wraps `inner` in `depth` arrays: nested(2) gives [[1]]. The inner text is not checked, which
// lets a test put a broken value at the very bottom.
std::string nested(size_t depth, std::string_view inner = "1") {
  std::string s(depth, '[');
  s += inner;
  s.append(depth, ']');
  return s;
}

TEST(JsonReader, DeepNestingUpToTheLimit) {
  auto deepest = parse(nested(kMaxDepth));
  ASSERT_TRUE(deepest);
  auto written = marshal(*deepest);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, nested(kMaxDepth));
  auto any = parseAny(nested(kMaxDepth));
  ASSERT_TRUE(any);
  EXPECT_EQ(*marshal(*any), nested(kMaxDepth));
  EXPECT_TRUE(valid(nested(kMaxDepth)));

  // The same depth made of objects: two levels would read {"a":{"a":null}}.
  std::string objects;
  for (size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  objects += "null";
  objects.append(kMaxDepth, '}');
  EXPECT_TRUE(parse(objects));

  // Deeper is refused without recursing, however deep.
  for (size_t depth : {kMaxDepth + 1, size_t{1} << 20}) {
    EXPECT_FALSE(parse(nested(depth))) << depth;
    EXPECT_FALSE(valid(nested(depth))) << depth;
    EXPECT_TRUE(syntaxValid(nested(depth))) << depth;
  }
  // The bad token sits at the innermost level, so this shows that the syntax check really reaches
  // the bottom.
  EXPECT_FALSE(syntaxValid(nested(kMaxDepth, "x")));
}

TEST(JsonReader, FirstValueIgnoresWhatFollows) {
  struct Case {
    const char* text;
    const char* want;  // written back; null when refused
  };
  // Reading stops where the first value ends, so [1,2][3] gives [1,2]. A cut-off object, an empty
  // text and an overflowing number give no value at all.
  for (const Case& c : {Case{"{\"a\":1} trailing", "{\"a\":1}"}, Case{"[1,2][3]", "[1,2]"},
                        Case{"12", "12"}, Case{"2.061333333333333e+73", "2.061333333333333e+73"},
                        Case{"{\"a\":", nullptr}, Case{"", nullptr}, Case{"1e400", nullptr}}) {
    auto v = parseFirst(c.text);
    if (!c.want) {
      EXPECT_FALSE(v) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*marshal(*v), c.want);
  }
}

}  // namespace
}  // namespace qs::json

namespace qs::json {
namespace {

// The deepest document, read, converted, copied, written and freed on a
// thread with the batch worker's smallest stack, 2 MiB (four times that in
// an unoptimised sanitized build, whose frames are several times larger).
#if defined(QS_SANITIZED_BUILD)
constexpr size_t kSmallStack = size_t{8} << 20;
#else
constexpr size_t kSmallStack = size_t{2} << 20;
#endif

// Recursion that needs too much stack would crash the whole test process here instead of failing
// an expectation, so a crash in this test points at frame size or kMaxDepth.
TEST(JsonReader, DeepestDocumentFitsASmallStack) {
  struct Run {
    // pthread_create takes a plain function pointer, hence a static member. The ASSERT macros need
    // a function returning void, so the outcome travels through `arg`.
    static void* body(void* arg) {
      auto* ok = static_cast<bool*>(arg);
      const std::string text = nested(kMaxDepth);
      auto dom = parse(text);
      if (!dom) return nullptr;
      Any any = toAny(*dom);
      // The copy and the other locals are freed when this function returns, so destroying the deep
      // values also runs on the small stack.
      Any copy = any;
      boost::json::value back = fromAny(copy);
      auto written = marshal(back);
      *ok = written && *written == text && marshal(any).value_or("") == text;
      return nullptr;
    }
  };
  bool ok = false;
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kSmallStack), 0);
  pthread_t thread{};
  ASSERT_EQ(pthread_create(&thread, &attr, &Run::body, &ok), 0);
  // `ok` lives on this stack frame, so the thread must have ended before it is read or goes away.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace qs::json
