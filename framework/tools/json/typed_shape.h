#pragma once

// Reading a JSON document into a fixed typed shape (settings, collection
// documents), member by member, and writing the list members of such a
// shape.
//
// The rules every shape shares:
// - the members of an object are applied in document order, so the last of
//   duplicate keys wins; a key goes to the member of exactly that name, else
//   to the first whose name equals it under Unicode case folding; unknown
//   keys are ignored;
// - null leaves a plain member unchanged, and clears optional members and
//   lists;
// - a value of the wrong kind fails with
//   "json: cannot unmarshal <kind> into field <field> of type <type>".

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/json/json.h"

namespace qs::json {

// "object", "array", "string", "number", "bool" or "null".
[[nodiscard]] std::string_view kindName(const boost::json::value& v);

// "json: cannot unmarshal <kind of v> into field <field> of type <type>".
[[nodiscard]] Error cannotRead(const boost::json::value& v, std::string_view field, std::string_view type);

[[nodiscard]] Status readBool(const boost::json::value& v, std::string_view field, bool& out);
[[nodiscard]] Status readOptBool(const boost::json::value& v, std::string_view field, std::optional<bool>& out);
[[nodiscard]] Status readString(const boost::json::value& v, std::string_view field, std::string& out);
[[nodiscard]] Status readOptString(const boost::json::value& v, std::string_view field,
                                   std::optional<std::string>& out);
// A null item reads as the empty text; any other non-text item fails as a
// "string" under the list's field name.
[[nodiscard]] Status readStrings(const boost::json::value& v, std::string_view field, std::vector<std::string>& out);

struct IntOptions {
  // The type the error names.
  std::string_view type = "int";
  // Also take a double without fraction: a document that went through a
  // dynamic value carries every number as a double.
  bool wholeDoubles = false;
};

// `d` as an integer when it is a whole number within [min, max], else none
// (a fraction, NaN, a number past the range): the range is checked before
// the conversion, which is undefined outside it.
[[nodiscard]] std::optional<int64_t> wholeNumber(double d, int64_t min, int64_t max);

// A whole number within [min, max]; anything else fails as `opts.type`.
[[nodiscard]] Status readInt64(const boost::json::value& v, std::string_view field, int64_t min, int64_t max,
                               const IntOptions& opts, int64_t& out);

// A whole number within the range of Int.
template <class Int>
[[nodiscard]] Status readInt(const boost::json::value& v, std::string_view field, Int& out, IntOptions opts = {}) {
  static_assert(std::is_integral_v<Int> && std::is_signed_v<Int> && sizeof(Int) <= sizeof(int64_t));
  int64_t n = out;
  QS_TRY(readInt64(v, field, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), opts, n));
  out = static_cast<Int>(n);
  return ok();
}

// One member of a shape: its JSON key and what reads its value.
struct Member {
  std::string_view key;
  std::function<Status(const boost::json::value&)> read;
};

// Applies the object's members to `members` by the rules above; null
// changes nothing, any other non-object fails as `type` under `field`.
[[nodiscard]] Status readObject(const boost::json::value& v, std::string_view field, std::string_view type,
                                const std::vector<Member>& members);

// key: [items...], into an object already begun.
void writeStrings(Writer& w, std::string_view key, const std::vector<std::string>& items);

}  // namespace qs::json
