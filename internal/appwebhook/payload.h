#pragma once

// The parsed body of an inbound delivery and the JSON Pointer reader over
// it (RFC 6901).

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

// A JSON value whose numbers read as doubles. A form body is an object of
// strings and, for repeated parameters, lists of strings; those lists are
// not JSON arrays and cannot be indexed.
struct Payload {
  boost::json::value value;
  std::set<std::string, std::less<>> formLists;  // top-level members that are form value lists
};

// A pointed-at value, and whether it is a list of form values.
struct PointedValue {
  const boost::json::value* value = nullptr;
  bool formList = false;
};

[[nodiscard]] qs::Result<PointedValue> pointerValue(const Payload& payload, std::string_view pointer);

// By media type: URL-encoded forms, JSON (an empty type, application/json or
// any +json type); anything else is refused.
[[nodiscard]] qs::Result<Payload> parseWebhookPayload(std::string_view body, std::string_view contentType);

// The body as a JSON document, or none when it is not one (the body of a
// raw endpoint may still carry the lineage of the apps it crossed).
[[nodiscard]] std::optional<boost::json::value> bodyJSON(std::string_view body);

// A number in the shortest decimal form that reads back to the same
// double, without exponent.
[[nodiscard]] std::string plainNumber(double v);
[[nodiscard]] double numberOf(const boost::json::value& v);
// Same JSON type and value; numbers compare as doubles.
[[nodiscard]] bool jsonEqual(const boost::json::value& a, const boost::json::value& b);

}  // namespace tavix::appwebhook
