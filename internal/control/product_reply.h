#pragma once

// The product's replies: the error object {"error": {"code", "message"}},
// JSON written in a fixed member order, and request bodies decoded
// strictly (one JSON object, no undeclared keys).

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "framework/core/request_event.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

[[nodiscard]] qs::Status writeProductError(qs::core::RequestEvent& e, int status, std::string_view code,
                                           std::string_view message);
// Pre-encoded JSON (a fixed-order shape made with qs::json::Writer).
[[nodiscard]] qs::Status writeRawJSON(qs::core::RequestEvent& e, int status, std::string json);

enum class BodyFault { kNone, kTooLarge, kRead, kDecode, kTrailing };

// A body read as one JSON object whose keys are among `keys` (matched
// without regard to ASCII letter case, stored under the declared name; the
// last duplicate wins). Values keep their JSON kinds: numbers as integers
// when they are written as integers.
struct StrictBody {
  BodyFault fault = BodyFault::kNone;
  qs::Any::Map values;
};

// Reads at most `limit` bytes (one more fails as kTooLarge).
[[nodiscard]] StrictBody readStrictBody(qs::core::RequestEvent& e, size_t limit,
                                        std::initializer_list<std::string_view> keys);
// The same over a text, for nested objects and tests; `limit` unchecked.
[[nodiscard]] StrictBody decodeStrictObject(std::string_view text, std::initializer_list<std::string_view> keys);

// The first value of a query parameter, trimmed; "" when absent.
[[nodiscard]] std::string trimmedQueryValue(const qs::core::RequestEvent& e, std::string_view key);

// A text member: absent and null read as "", another kind fails.
[[nodiscard]] bool readTextMember(const qs::Any::Map& values, std::string_view key, std::string& out);

}  // namespace tavix::control
