/*
 * Writes JSON replies and reads request input for the product handlers. readStrictBody() fetches
 * the body up to a limit and passes it to decodeStrictObject(), which accepts one object with
 * declared keys and reports problems as a BodyFault instead of a message. readTextMember() then
 * takes single strings out of the decoded values.
 */
#include "internal/control/product_reply.h"

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"
#include "internal/producterror/producterror.h"

namespace tavix::control {

qs::Status writeProductError(qs::core::RequestEvent& e, int status, std::string_view code, std::string_view message) {
  return writeRawJSON(e, status, producterror::errorBody(code, message));
}

// The text is wrapped as JSONRaw and not parsed here, so the caller must pass a complete, valid
// JSON document.
qs::Status writeRawJSON(qs::core::RequestEvent& e, int status, std::string json) {
  return e.JSON(status, qs::types::makeObject(qs::types::JSONRaw(std::move(json))));
}

namespace {

// Numbers written without fraction or exponent stay integers.
qs::Any strictValue(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return qs::Any(static_cast<int64_t>(v.get_int64()));
    // Boost.JSON uses this kind only for integers above the int64 maximum. They become doubles and
    // may be rounded: 18446744073709551615 turns into 18446744073709551616.
    case boost::json::kind::uint64:
      return qs::Any(static_cast<double>(v.get_uint64()));
    case boost::json::kind::array: {
      qs::Any::List list;
      for (const auto& item : v.get_array()) list.push_back(strictValue(item));
      return qs::Any(std::move(list));
    }
    case boost::json::kind::object: {
      qs::Any::Map map;
      for (const auto& member : v.get_object()) map[std::string(member.key())] = strictValue(member.value());
      return qs::Any(std::move(map));
    }
    default:
      return qs::json::toAny(v);
  }
}

}  // namespace

// When fault is set on return, values may already hold members read before the bad one, so check
// fault first.
StrictBody decodeStrictObject(std::string_view text, std::initializer_list<std::string_view> keys) {
  StrictBody out;
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  // write_some stops after the first complete value, so text behind it is not a parse error and
  // used marks where it begins. Empty or cut-off text leaves the parser not done and gives
  // kDecode, while {} [] gives kTrailing.
  const size_t used = parser.write_some(text.data(), text.size(), ec);
  if (ec || !parser.done()) {
    out.fault = BodyFault::kDecode;
    return out;
  }
  const boost::json::value value = parser.release();
  if (!qs::textfmt::trimSpace(text.substr(used)).empty()) {
    out.fault = BodyFault::kTrailing;
    return out;
  }
  if (!value.is_object()) {
    out.fault = BodyFault::kDecode;
    return out;
  }
  for (const auto& member : value.get_object()) {
    const std::string_view* declared = nullptr;
    for (const auto& key : keys) {
      if (qs::textfmt::equalFoldAscii(key, member.key())) {
        declared = &key;
        break;
      }
    }
    if (!declared) {
      out.fault = BodyFault::kDecode;
      return out;
    }
    // Stored under the declared spelling, so callers look up one form only. If a body has both
    // Name and NAME for the key name, the later one wins.
    out.values[std::string(*declared)] = strictValue(member.value());
  }
  return out;
}

StrictBody readStrictBody(qs::core::RequestEvent& e, size_t limit, std::initializer_list<std::string_view> keys) {
  auto text = qs::router::ReadAll(*e.Request->Body, limit);
  if (!text) {
    StrictBody out;
    out.fault = qs::is(text.error(), qs::router::ErrBodyTooLarge) ? BodyFault::kTooLarge : BodyFault::kRead;
    return out;
  }
  return decodeStrictObject(*text, keys);
}

// Uses only the first value of a repeated parameter; a missing parameter and a blank one both give
// an empty string.
std::string trimmedQueryValue(const qs::core::RequestEvent& e, std::string_view key) {
  const auto& query = e.Request->Query();
  auto it = query.find(key);
  return it == query.end() || it->second.empty() ? std::string()
                                                 : std::string(qs::textfmt::trimSpace(it->second.front()));
}

// A missing key and a JSON null both count as empty text and succeed. Any other non-string returns
// false and leaves out unchanged.
bool readTextMember(const qs::Any::Map& values, std::string_view key, std::string& out) {
  auto it = values.find(key);
  if (it == values.end() || it->second.isNull()) {
    out.clear();
    return true;
  }
  if (!it->second.isString()) return false;
  out = it->second.asString();
  return true;
}

}  // namespace tavix::control
