#pragma once

// qs::Any is the dynamic value of the system: what decoded JSON, form values,
// column values and loosely typed settings hold. Its kinds stay distinct:
// null, bool, int64, double, string, list and map (keys kept in ascending byte
// order, so every map writes the same way). A JSON number read into an Any
// is a double; integers come from code and from the database. Typed values
// that travel through an Any (a DateTime, a GeoPoint, ...) ride in the Object
// kind behind the AnyObject interface.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qs {

class Any;

namespace json {
class SelfWriting;
}

// A typed value carried inside an Any. `toAny` gives its plain JSON-shaped
// equivalent (what it writes as JSON); `toString` its default text form.
class AnyObject {
 public:
  virtual ~AnyObject() = default;
  [[nodiscard]] virtual std::string_view typeName() const = 0;
  [[nodiscard]] virtual Any toAny() const = 0;
  [[nodiscard]] virtual std::string toString() const = 0;
  // Encoded JSON to write instead of the plain form, for types whose JSON
  // differs from it (member order, raw bytes). None by default.
  [[nodiscard]] virtual std::optional<std::string> jsonText() const { return std::nullopt; }
  // The object when it writes its JSON through the writer itself (what
  // writing toAny() would write, without building the plain form first),
  // else null.
  [[nodiscard]] virtual const json::SelfWriting* asSelfWriting() const { return nullptr; }
  // Whether the value is stored as SQL NULL (an empty raw JSON value).
  [[nodiscard]] virtual bool storesAsNull() const { return false; }
};

class Any {
 public:
  using List = std::vector<Any>;
  using Map = std::map<std::string, Any, std::less<>>;
  using Object = std::shared_ptr<const AnyObject>;
  enum class Kind { Null, Bool, Int, Double, String, List, Map, Object };

  Any() = default;
  // Copying, moving and destroying visit the variant; defined once in any.cpp
  // instead of being generated again in every file that passes values around.
  Any(const Any&);
  Any(Any&&) noexcept;
  Any& operator=(const Any&);
  Any& operator=(Any&&) noexcept;
  ~Any();
  Any(std::nullptr_t) {}
  Any(bool v) : v_(v) {}
  Any(int v) : v_(static_cast<int64_t>(v)) {}
  Any(long v) : v_(static_cast<int64_t>(v)) {}
  Any(long long v) : v_(static_cast<int64_t>(v)) {}
  Any(unsigned v) : v_(static_cast<int64_t>(v)) {}
  Any(double v) : v_(v) {}
  Any(std::string v) : v_(std::move(v)) {}
  Any(std::string_view v) : v_(std::string(v)) {}
  Any(const char* v) : v_(std::string(v)) {}
  Any(List v) : v_(std::move(v)) {}
  Any(Map v) : v_(std::move(v)) {}
  Any(Object v) : v_(std::move(v)) {}
  Any(std::initializer_list<Any>) = delete;  // say List{...} or Map{...}

  [[nodiscard]] static Any list(List v = {}) { return Any(std::move(v)); }
  [[nodiscard]] static Any map(Map v = {}) { return Any(std::move(v)); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool isNull() const { return kind() == Kind::Null; }
  [[nodiscard]] bool isBool() const { return kind() == Kind::Bool; }
  [[nodiscard]] bool isInt() const { return kind() == Kind::Int; }
  [[nodiscard]] bool isDouble() const { return kind() == Kind::Double; }
  [[nodiscard]] bool isNumber() const { return isInt() || isDouble(); }
  [[nodiscard]] bool isString() const { return kind() == Kind::String; }
  [[nodiscard]] bool isList() const { return kind() == Kind::List; }
  [[nodiscard]] bool isMap() const { return kind() == Kind::Map; }
  [[nodiscard]] bool isObject() const { return kind() == Kind::Object; }

  // Unchecked accessors: the kind must match.
  [[nodiscard]] bool asBool() const { return std::get<bool>(v_); }
  [[nodiscard]] int64_t asInt() const { return std::get<int64_t>(v_); }
  [[nodiscard]] double asDouble() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& asString() { return std::get<std::string>(v_); }
  [[nodiscard]] const List& asList() const { return std::get<List>(v_); }
  [[nodiscard]] List& asList() { return std::get<List>(v_); }
  [[nodiscard]] const Map& asMap() const { return std::get<Map>(v_); }
  [[nodiscard]] Map& asMap() { return std::get<Map>(v_); }
  [[nodiscard]] const Object& asObject() const { return std::get<Object>(v_); }

  // Checked accessors: null when the kind differs.
  [[nodiscard]] const std::string* ifString() const { return std::get_if<std::string>(&v_); }
  [[nodiscard]] const List* ifList() const { return std::get_if<List>(&v_); }
  [[nodiscard]] const Map* ifMap() const { return std::get_if<Map>(&v_); }
  // The carried object when it is a T.
  template <class T>
  [[nodiscard]] const T* ifObject() const {
    const Object* o = std::get_if<Object>(&v_);
    return o && *o ? dynamic_cast<const T*>(o->get()) : nullptr;
  }

  // Either number as a double.
  [[nodiscard]] double numberAsDouble() const {
    return isInt() ? static_cast<double>(asInt()) : asDouble();
  }

  // Map member lookup; null when absent or not a map.
  [[nodiscard]] const Any* find(std::string_view key) const;

  // Structural equality (int 1 and double 1.0 differ; objects compare by
  // their plain form).
  friend bool operator==(const Any& a, const Any& b);

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Map, Object> v_;
};

[[nodiscard]] std::string_view kindName(Any::Kind k);

}  // namespace qs
