// The JSON reader: Boost.JSON's tokenizer with our own handler. Its own
// double conversion is not correctly rounded (long mantissas and large
// exponents can come back one unit in the last place off), so what our
// writer prints in shortest round-trip form would not always read back as
// the same number: numbers it cannot convert exactly are converted again
// from their text with std::from_chars.
//
// The tokenizer and every walk over a DOM or an Any (conversion, copy,
// writing, destruction) recurse once per nesting level; the depth limit
// keeps the deepest document within a small thread stack (the tests read,
// convert, write and free one on a 2 MiB stack).

#include <charconv>
#include <cmath>
#include <string>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "framework/tools/json/json.h"

namespace qs::json {

namespace {

namespace bj = boost::json;

// What the handler does with the tokens.
enum class Build {
  Dom,    // a DOM value, numbers that overflow a double refused
  Check,  // nothing kept, numbers that overflow a double refused
  Syntax  // nothing kept, numbers of any magnitude accepted
};

// The number text in hand: a number cut by the end of a buffer arrives in
// parts (only while reading a prefix, where the input may go on).
class NumberText {
 public:
  std::string_view complete(bj::string_view last) {
    if (parts_.empty()) return {last.data(), last.size()};
    parts_.append(last.data(), last.size());
    return parts_;
  }
  void add(bj::string_view part) { parts_.append(part.data(), part.size()); }
  void clear() { parts_.clear(); }

 private:
  std::string parts_;
};

// Whether the tokenizer's own conversion of a number is already exact: it
// multiplies or divides the digits, read as an integer, by a power of ten,
// one correctly rounded operation on exact operands when the digits stay
// below 2^53 (at most 15 of them, leading zeros aside) and the decimal
// exponent within +-22. Most numbers of records pass, and skip the slower
// general conversion.
bool roughIsExact(std::string_view text) {
  size_t i = text.starts_with('-') ? 1 : 0;
  int digits = 0;          // from the first non-zero digit on
  int fractionDigits = 0;  // all digits after the point
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      point = true;
    } else if (c >= '0' && c <= '9') {
      if (digits > 0 || c != '0') ++digits;
      if (point) ++fractionDigits;
    } else {
      break;
    }
  }
  if (digits > 15) return false;
  int exponent = 0;
  if (i < text.size()) {  // "e" or "E", a sign, digits
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      exponent = exponent * 10 + (text[i] - '0');
      if (exponent > 400) return false;
    }
    if (negative) exponent = -exponent;
  }
  const int scale = exponent - fractionDigits;
  return scale >= -22 && scale <= 22;
}

// The double a JSON number text holds, correctly rounded. Overflow gives
// nullopt; an underflow reads as zero of the number's sign. `rough` is the
// tokenizer's own conversion, near enough to tell the two apart.
std::optional<double> readDouble(std::string_view text, double rough) {
  if (roughIsExact(text)) return rough;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    if (std::fabs(rough) >= 1) return std::nullopt;
    return std::signbit(rough) || text.starts_with('-') ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Handler {
  Handler(unsigned char* temp, size_t size) : st(bj::storage_ptr(), temp, size) {}

  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  Build build = Build::Dom;
  bj::value_stack st;
  NumberText number;
  bool numberOutOfRange = false;

  bool dom() const { return build == Build::Dom; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    if (dom()) st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    if (dom()) st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (dom()) st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    if (dom()) st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (dom()) st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    if (dom()) st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number.add(s);
    return true;
  }
  // Integers are exact already, but for "-0", which is the double -0 as
  // the writer prints it.
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    const bool negativeZero = i == 0 && number.complete(s).starts_with('-');
    number.clear();
    if (!dom()) return true;
    if (negativeZero) st.push_double(-0.0);
    else st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number.clear();
    if (dom()) st.push_uint64(u);
    return true;
  }
  bool on_double(double rough, bj::string_view s, bj::error_code& ec) {
    const std::optional<double> v = build == Build::Syntax ? 0.0 : readDouble(number.complete(s), rough);
    number.clear();
    if (!v) {
      numberOutOfRange = true;
      ec = bj::error::exponent_overflow;
      return false;
    }
    if (dom()) st.push_double(*v);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    if (dom()) st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    if (dom()) st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options readerOptions() {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  return opts;
}

// Reads one document from `text`: the whole text (blanks may follow the
// value) or, for a prefix, the first value whatever follows it. Returns
// the error text on failure.
class Reader {
 public:
  explicit Reader(Build build) : parser_(readerOptions(), temp_, sizeof temp_) {
    parser_.handler().build = build;
    if (build == Build::Dom) parser_.handler().st.reset();
  }

  std::optional<std::string> read(std::string_view text, bool prefix) {
    bj::error_code ec;
    try {
      const size_t n = parser_.write_some(prefix, text.data(), text.size(), ec);
      if (!ec && prefix && !parser_.done()) parser_.write_some(false, nullptr, 0, ec);
      if (!ec && !prefix && n < text.size()) ec = bj::error::extra_data;
    } catch (const std::exception& e) {
      return std::string("invalid JSON: ") + e.what();
    }
    if (parser_.handler().numberOutOfRange) return std::string("invalid JSON: number out of range");
    tooDeep_ = ec == bj::error::too_deep;
    if (ec) return "invalid JSON: " + ec.message();
    return std::nullopt;
  }

  bj::value release() { return parser_.handler().st.release(); }
  // Whether reading stopped at the nesting limit.
  bool tooDeep() const { return tooDeep_; }

 private:
  // The value stack's first working space, as Boost.JSON's own parse
  // keeps it on the stack.
  unsigned char temp_[4096];
  bj::basic_parser<Handler> parser_;
  bool tooDeep_ = false;
};

Result<bj::value> parseDom(std::string_view text, bool prefix) {
  Reader reader(Build::Dom);
  if (auto err = reader.read(text, prefix)) return fail(std::move(*err));
  return reader.release();
}

}  // namespace

Result<bj::value> parse(std::string_view text) { return parseDom(text, false); }

Result<bj::value> parseFirst(std::string_view text) { return parseDom(text, true); }

Result<Any> parseAny(std::string_view text) {
  QS_ASSIGN_OR_RETURN(bj::value v, parse(text));
  return toAny(v);
}

bool valid(std::string_view text) { return !Reader(Build::Check).read(text, false); }

bool syntaxValid(std::string_view text) {
  Reader reader(Build::Syntax);
  return !reader.read(text, false) || reader.tooDeep();
}

}  // namespace qs::json
