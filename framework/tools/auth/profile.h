#pragma once

// Reading a provider's JSON answer into the fields a provider type maps,
// the way a typed record is decoded: object keys match field names
// without regard to letter case (an exact match winning), null and absent
// members leave the field empty, and a member of the wrong kind fails with
// "json: cannot unmarshal <kind> into field <path> of type <type>".
// Internal to the auth package.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace boost::json {
class value;
}

namespace qs::auth {

class ProfileNode {
 public:
  // Any JSON document; a malformed one fails with the reader's error.
  [[nodiscard]] static Result<ProfileNode> parse(std::string_view text);

  [[nodiscard]] bool isNull() const;
  // "object", "array", "string", "number", "bool" or "null".
  [[nodiscard]] std::string_view kindName() const;

  // Members by path: keys joined by "." ("data.attributes.email"), each
  // step into an object. A null or absent step ends in a null node; a step
  // into anything else fails.
  [[nodiscard]] Result<ProfileNode> object(std::string_view path) const;
  [[nodiscard]] Status text(std::string_view path, std::string& out) const;
  // A JSON integer within the 64-bit range (no fraction, no exponent).
  [[nodiscard]] Status integer(std::string_view path, int64_t& out) const;
  [[nodiscard]] Status boolean(std::string_view path, bool& out) const;
  [[nodiscard]] Status strings(std::string_view path, std::vector<std::string>& out) const;
  // Any value (numbers as doubles); absent is null.
  [[nodiscard]] Status value(std::string_view path, Any& out) const;
  // The elements of a list member (path "" for this node itself), each an
  // object or null; null or absent gives no elements.
  [[nodiscard]] Result<std::vector<ProfileNode>> list(std::string_view path) const;

 private:
  ProfileNode(std::shared_ptr<const boost::json::value> doc, const boost::json::value* node)
      : doc_(std::move(doc)), node_(node) {}
  // The value at the path, null when a step is null or absent.
  [[nodiscard]] Result<const boost::json::value*> at(std::string_view path) const;

  std::shared_ptr<const boost::json::value> doc_;
  const boost::json::value* node_ = nullptr;  // null stands for JSON null
};

// A profile answer decoded twice: into the dynamic map that becomes
// RawUser and into the typed reader. A body that is no JSON object fails.
struct DecodedProfile {
  Any::Map raw;
  ProfileNode node;
};
[[nodiscard]] Result<DecodedProfile> decodeProfile(std::string_view bytes);

}  // namespace qs::auth
