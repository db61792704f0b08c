/*
 * Turns a delivery's body into one JSON value, reads single values out of it by JSON Pointer, and
 * compares or prints its numbers as doubles. The media type picks the reader: a form becomes an
 * object, and the names recorded while building it later keep the pointer walk from indexing a
 * repeated parameter. The walk hands back an address inside the payload, so the payload must
 * outlive that result unchanged.
 */
#include "internal/appwebhook/payload.h"

#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/textfmt/textfmt.h"

namespace tavix::appwebhook {

namespace {

namespace bj = boost::json;

bool validPointerText(std::string_view p) {
  if (p.empty()) return true;
  if (p.size() > 512 || p.front() != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    // With 0 or 1 required after each "~", "/a~2b" and a trailing "~" are refused here, and
    // unescapeToken can replace without checking.
    if (p[i] == '~' && (i + 1 >= p.size() || (p[i + 1] != '0' && p[i + 1] != '1'))) return false;
  }
  return true;
}

std::string unescapeToken(std::string_view token) {
  // The order matters: "~01" stands for the text "~1", and replacing "~0" first would turn it into
  // "~1" and then into "/".
  const std::string slash = qs::textfmt::replaceAll(token, "~1", "/");
  return qs::textfmt::replaceAll(slash, "~0", "~");
}

// A decimal array index; a leading "+" and leading zeros are accepted.
std::optional<size_t> arrayIndex(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  // Parsing stops at the first non-digit, so the end check refuses "1x"; a minus sign or a number
  // past 64 bits fails through ec.
  if (ec != std::errc() || ptr != token.data() + token.size()) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

qs::Result<PointedValue> pointerValue(const Payload& payload, std::string_view pointer) {
  PointedValue cur{&payload.value, false};
  if (pointer.empty()) return cur;
  if (!validPointerText(pointer)) return qs::fail("invalid JSON Pointer");
  bool top = true;
  size_t start = 1;
  while (true) {
    const size_t slash = pointer.find('/', start);
    const std::string token =
        unescapeToken(pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    // A form value list is stored as an array, so testing formList in both branches sends any
    // further token to the scalar error.
    if (!cur.formList && cur.value->is_object()) {
      const auto* member = cur.value->as_object().if_contains(token);
      if (!member) return qs::fail(fmt::format("JSON Pointer field {} is missing", qs::textfmt::quote(token)));
      // Only the first step consults formLists: deeper down, a decoded payload field may hold a
      // true JSON array under the same name as a repeated parameter.
      cur = PointedValue{member, top && payload.formLists.contains(token)};
    } else if (!cur.formList && cur.value->is_array()) {
      const auto& arr = cur.value->as_array();
      auto idx = arrayIndex(token);
      if (!idx || *idx >= arr.size()) {
        return qs::fail(fmt::format("JSON Pointer index {} is invalid", qs::textfmt::quote(token)));
      }
      cur = PointedValue{&arr[*idx], false};
    } else {
      return qs::fail("JSON Pointer traverses a scalar");
    }
    top = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return cur;
}

qs::Result<Payload> parseWebhookPayload(std::string_view body, std::string_view contentType) {
  std::string type;
  if (!contentType.empty()) {
    QS_ASSIGN_OR_RETURN(auto media, qs::router::ParseMediaType(contentType));
    type = media.type;
  }
  Payload out;
  if (type == "application/x-www-form-urlencoded") {
    auto parsed = qs::router::ParseQuery(body);
    if (parsed.error) return qs::fail(*parsed.error);
    bj::object obj;
    for (const auto& [name, values] : parsed.values) {
      if (values.size() == 1) {
        obj[name] = values.front();
      } else {
        bj::array list;
        for (const auto& v : values) list.emplace_back(v);
        obj[name] = std::move(list);
        out.formLists.insert(name);
      }
    }
    // Senders that post a JSON document in a "payload" form field.
    if (auto* p = obj.if_contains("payload"); p && p->is_string()) {
      // Text that does not parse stays a string, without an error. A payload parameter sent twice
      // is a list and is not decoded.
      if (auto decoded = qs::json::parse(std::string_view(p->as_string()))) *p = std::move(*decoded);
    }
    out.value = std::move(obj);
    return out;
  }
  if (type.empty() || type == "application/json" || type.ends_with("+json")) {
    auto decoded = qs::json::parse(body);
    if (!decoded) return qs::fail(qs::Error::wrap("invalid JSON body", decoded.error()));
    out.value = std::move(*decoded);
    return out;
  }
  return qs::fail(fmt::format("unsupported content type {}", qs::textfmt::quote(type)));
}

std::optional<bj::value> bodyJSON(std::string_view body) {
  auto decoded = qs::json::parse(body);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// Anything but a number gives 0, so jsonEqual checks is_number first. Large integers may round:
// 9007199254740993 reads as 9007199254740992.
double numberOf(const bj::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return 0;
}

std::string plainNumber(double v) { return qs::textfmt::formatFixed(qs::textfmt::shortestDecimal(v)); }

bool jsonEqual(const bj::value& a, const bj::value& b) {
  // Numbers are settled before kind() is compared, because it differs for 1 and 1.0.
  if (a.is_number() || b.is_number()) return a.is_number() && b.is_number() && numberOf(a) == numberOf(b);
  if (a.kind() != b.kind()) return false;
  if (a.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    // Keys are unique within an object, so with equal sizes a match for each member of x is
    // enough, in any order.
    for (const auto& item : x) {
      const auto* other = y.if_contains(item.key());
      if (!other || !jsonEqual(item.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (!jsonEqual(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace tavix::appwebhook
