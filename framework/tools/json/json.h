#pragma once

// The one JSON writer for everything that leaves the process, and the JSON
// reader (Boost.JSON is the parser and the DOM).
//
// Writing rules, fixed because clients, files and hashes see the bytes:
// - map keys of an Any in ascending byte order; objects of a DOM value and
//   objects written through Writer in the order they are given (the fixed
//   shapes), unless sortKeys is asked;
// - numbers in shortest round-trip form, integral doubles without fraction,
//   plain decimal for 1e-6 <= |x| < 1e21, else "1e+21" / "1e-7"; NaN and
//   infinities are an error;
// - "<", ">", "&" escaped as \u003c \u003e \u0026 unless escapeHTML is off;
//   U+2028 and U+2029 always escaped; invalid UTF-8 written as \ufffd.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace boost::json {
class value;
}

namespace qs::json {

struct WriteOptions {
  bool escapeHTML = true;
  // Sort the members of DOM objects by key (Any maps are always sorted).
  bool sortKeys = false;
};

class Writer;

// A value carried in an Any that writes itself: exactly the bytes that
// writing its plain form (AnyObject::toAny) gives, without building that
// form as dynamic values first. Announced by AnyObject::asSelfWriting.
class SelfWriting {
 public:
  virtual ~SelfWriting() = default;
  [[nodiscard]] virtual Status writeJSON(Writer& w) const = 0;
};

// A streaming writer. Values inside an object must each follow a key().
class Writer {
 public:
  explicit Writer(WriteOptions opts = {}) : opts_(opts) {}

  void null();
  void boolean(bool v);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  // Fails for NaN and infinities (nothing is written then).
  [[nodiscard]] Status number(double v);
  void string(std::string_view v);
  // Pre-encoded JSON, written as it is.
  void raw(std::string_view json);

  void beginObject();
  void key(std::string_view k);
  // A key given as the JSON text key() writes for it under this writer's
  // options, colon included: for keys quoted once and written many times.
  void quotedKey(std::string_view quotedWithColon);
  [[nodiscard]] bool escapesHTML() const { return opts_.escapeHTML; }
  void endObject();
  void beginArray();
  void endArray();

  [[nodiscard]] Status value(const Any& v);
  [[nodiscard]] Status value(const boost::json::value& v);
  // The map as an object, as value() writes it inside an Any.
  [[nodiscard]] Status object(const Any::Map& m);

  // Room for `bytes` of text, so that a large answer grows its buffer once.
  void reserve(size_t bytes) { out_.reserve(bytes); }

  [[nodiscard]] const std::string& str() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  std::string out_;
  WriteOptions opts_;
  bool needComma_ = false;
  bool afterKey_ = false;
};

[[nodiscard]] Result<std::string> marshal(const Any& v, WriteOptions opts = {});
[[nodiscard]] Result<std::string> marshal(const boost::json::value& v, WriteOptions opts = {});
// The same as marshal(Any(m)) without copying the map into an Any.
[[nodiscard]] Result<std::string> marshalMap(const Any::Map& m, WriteOptions opts = {});

// The JSON string literal of `s` (quotes included).
[[nodiscard]] std::string quoteString(std::string_view s, bool escapeHTML = true);
// The JSON number text of `v`; NaN and infinities give an error.
[[nodiscard]] Result<std::string> formatNumber(double v);

// Reading rules, the same for every reader below:
// - nesting up to kMaxDepth levels, the depth the database's JSON functions
//   accept in a stored value; deeper documents are refused before they can
//   cost more than a small part of a thread's stack;
// - numbers read back exactly as the writer printed them (correctly
//   rounded); a number beyond a double's range is refused, one below it
//   reads as zero.
inline constexpr size_t kMaxDepth = 2000;

// Parses one JSON document (trailing blanks allowed, nothing else).
[[nodiscard]] Result<boost::json::value> parse(std::string_view text);
// Parses the first JSON value of `text`; what follows it is not looked at.
[[nodiscard]] Result<boost::json::value> parseFirst(std::string_view text);
// Parses into the dynamic value: every number becomes a double.
[[nodiscard]] Result<Any> parseAny(std::string_view text);

// DOM to dynamic value (numbers to doubles) and back (int to int64, double
// to double; objects of the Object kind through their plain form).
[[nodiscard]] Any toAny(const boost::json::value& v);
[[nodiscard]] boost::json::value fromAny(const Any& v);

// Whether the text is one JSON document that parse() reads.
[[nodiscard]] bool valid(std::string_view text);
// Whether the text is one JSON document by its syntax alone, which only the
// reading limits may refuse: numbers of any magnitude, and nesting beyond
// kMaxDepth taken as it comes without being read further. For telling JSON
// text from other text before validating it.
[[nodiscard]] bool syntaxValid(std::string_view text);

}  // namespace qs::json

namespace qs::json {

// Compact JSON text re-laid out with one member or element per line, each
// level indented by `unit` (the text must be valid JSON; strings are copied
// unchanged).
[[nodiscard]] std::string indent(std::string_view compact, std::string_view unit = "  ");

}  // namespace qs::json
