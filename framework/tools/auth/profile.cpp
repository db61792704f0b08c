/*
 * Turns a JSON text into nodes that read members by dotted path. The readers go through at(),
 * which folds absent and null into a null pointer, so a missing member is no error while one of
 * the wrong kind is. Nodes taken from a document share its ownership and point into it, so a child
 * may outlive the node it came from.
 */
#include "framework/tools/auth/profile.h"

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth {

namespace profile_detail {

namespace bj = boost::json;

// The member of exactly that key, else the last whose key equals it
// without regard to letter case (a decoder assigning in document order
// keeps the last).
const bj::value* member(const bj::object& obj, std::string_view key) {
  if (const bj::value* exact = obj.if_contains(key)) return exact;
  const bj::value* found = nullptr;
  // There is no early exit, so for the key "id" an object holding "ID" and then "Id" gives the
  // value of "Id".
  for (const auto& kv : obj) {
    if (textfmt::equalFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

}  // namespace profile_detail

Result<ProfileNode> ProfileNode::parse(std::string_view text) {
  QS_ASSIGN_OR_RETURN(boost::json::value v, json::parse(text));
  auto doc = std::make_shared<const boost::json::value>(std::move(v));
  // Taken before doc is moved: the order in which constructor arguments are evaluated is
  // unspecified, so doc could already be empty there.
  const boost::json::value* root = doc.get();
  return ProfileNode(std::move(doc), root->is_null() ? nullptr : root);
}

bool ProfileNode::isNull() const { return node_ == nullptr; }

Result<const boost::json::value*> ProfileNode::at(std::string_view path) const {
  const boost::json::value* cur = node_;
  if (path.empty()) return cur;
  size_t start = 0;
  for (;;) {
    if (cur == nullptr || cur->is_null()) return nullptr;
    if (!cur->is_object()) {
      // Names the part already walked, without its trailing dot. For "links.avatar.href" with a
      // string as avatar, start is 13 and the error names "links.avatar".
      const std::string_view walked = start == 0 ? std::string_view("(profile)") : path.substr(0, start - 1);
      return fail(json::cannotRead(*cur, walked, "object"));
    }
    const size_t dot = path.find('.', start);
    const std::string_view key =
        dot == std::string_view::npos ? path.substr(start) : path.substr(start, dot - start);
    cur = profile_detail::member(cur->get_object(), key);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The loop tests a value only before stepping into it, so a null at the last key is folded here.
  if (cur != nullptr && cur->is_null()) return nullptr;
  return cur;
}

std::string_view ProfileNode::kindName() const { return node_ == nullptr ? "null" : json::kindName(*node_); }

Result<ProfileNode> ProfileNode::object(std::string_view path) const {
  QS_ASSIGN_OR_RETURN(const boost::json::value* v, at(path));
  if (v != nullptr && !v->is_object()) return fail(json::cannotRead(*v, path, "object"));
  return ProfileNode(doc_, v);
}

Status ProfileNode::text(std::string_view path, std::string& out) const {
  QS_ASSIGN_OR_RETURN(const boost::json::value* v, at(path));
  // out is left untouched, so the caller's initial value acts as the default.
  if (v == nullptr) return ok();
  return json::readString(*v, path, out);
}

Status ProfileNode::integer(std::string_view path, int64_t& out) const {
  QS_ASSIGN_OR_RETURN(const boost::json::value* v, at(path));
  if (v == nullptr) return ok();
  return json::readInt64(*v, path, INT64_MIN, INT64_MAX, json::IntOptions{"int64", false}, out);
}

Status ProfileNode::boolean(std::string_view path, bool& out) const {
  QS_ASSIGN_OR_RETURN(const boost::json::value* v, at(path));
  if (v == nullptr) return ok();
  return json::readBool(*v, path, out);
}

Status ProfileNode::strings(std::string_view path, std::vector<std::string>& out) const {
  QS_ASSIGN_OR_RETURN(const boost::json::value* v, at(path));
  if (v == nullptr) return ok();
  return json::readStrings(*v, path, out);
}

Status ProfileNode::value(std::string_view path, Any& out) const {
  QS_ASSIGN_OR_RETURN(const boost::json::value* v, at(path));
  // Unlike the typed readers, this overwrites out even when the member is absent.
  out = v == nullptr ? Any() : json::toAny(*v);
  return ok();
}

Result<std::vector<ProfileNode>> ProfileNode::list(std::string_view path) const {
  QS_ASSIGN_OR_RETURN(const boost::json::value* v, at(path));
  std::vector<ProfileNode> items;
  if (v == nullptr) return items;
  const std::string_view field = path.empty() ? std::string_view("(list)") : path;
  if (!v->is_array()) return fail(json::cannotRead(*v, field, "list"));
  for (const boost::json::value& item : v->get_array()) {
    if (item.is_null()) {
      // Null elements keep their place as null nodes, so the result has one node for each array
      // element.
      items.push_back(ProfileNode(doc_, nullptr));
      continue;
    }
    if (!item.is_object()) return fail(json::cannotRead(item, field, "object"));
    items.push_back(ProfileNode(doc_, &item));
  }
  return items;
}

Result<DecodedProfile> decodeProfile(std::string_view bytes) {
  QS_ASSIGN_OR_RETURN(ProfileNode node, ProfileNode::parse(bytes));
  // Also refuses a null root, which parse() accepts, so that raw is read as a map below only for
  // an object.
  if (node.kindName() != "object") {
    return fail("json: cannot unmarshal " + std::string(node.kindName()) + " into a profile object");
  }
  Any raw;
  QS_TRY(node.value("", raw));
  return DecodedProfile{std::move(raw.asMap()), std::move(node)};
}

}  // namespace qs::auth
