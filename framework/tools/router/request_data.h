#pragma once

// Filling a destination from form values (the key to texts map of a
// URL-encoded or multipart body), with the "@jsonPayload" key decoded as
// JSON into the same destination last.
//
// Two destinations: a dynamic map, whose values are inferred from the
// texts (booleans, numbers, else the text), and a typed form that lists its
// fields through BindDestination. A form declares each field in one line:
//
//   struct Address {
//     std::string City;
//     void DescribeFields(FormFields& f) { f.Field("City", "", City); }
//   };
//   struct LoginForm : BindDestination {
//     std::string Identity;
//     std::optional<int> Limit;          // created (as 0) on every bind
//     std::vector<double> Scores;        // every value of its key, in order
//     Address Home;                      // filled from "home.City"
//     void DescribeFields(FormFields& f) override {
//       f.Field("identity", "", Identity)
//        .Field("limit", "", Limit)
//        .Field("scores", "", Scores)
//        .Field("Home", "home", Home);
//     }
//   };
//
// Field rules, in declaration order:
// - the form name is the tag, else the field's name; "-" skips the field;
//   below a prefix the name becomes "prefix.name";
// - optional / unique_ptr / shared_ptr fields are created when absent,
//   whether or not a value names them;
// - bool, signed and unsigned integers of any width, float and double,
//   std::string and Any fields convert the first text (a list field every
//   text); a type with `Status UnmarshalText(std::string_view)` parses its
//   own text;
// - a nested structure (a type with DescribeFields) is filled under a
//   prefix: its tag when it has one (a fresh prefix), else the outer prefix
//   extended by its name; an embedded one without tag shares the outer
//   names; a list of structures is left alone;
// - JSON ("@jsonPayload", JSON bodies) reads the fields by their JSON key
//   (FieldOptions::json, else the field's name), matched exactly or else
//   case-insensitively; embedded structures' fields count as the outer
//   ones, nested ones read a nested object.

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"

namespace boost::json {
class value;
}

namespace qs::router {

class FormFields;

// The key whose values are decoded as JSON into the destination.
inline constexpr std::string_view JSONPayloadKey = "@jsonPayload";

// A typed form destination.
class BindDestination {
 public:
  virtual ~BindDestination() = default;
  // Lists the fields in declaration order.
  virtual void DescribeFields(FormFields& fields) = 0;
  // Reads one decoded JSON document (a JSON body, a "@jsonPayload" value)
  // into the form; by default by the described fields. Forms that take a
  // free-form document override it.
  [[nodiscard]] virtual Status UnmarshalJSON(const boost::json::value& document);
};

enum class FieldKind { Bool, Int, Uint, Float, Text, Any, TextParsable, Struct, Unsupported };

struct FieldOptions {
  // The JSON key; empty means the field's name, "-" never read from JSON.
  std::string_view json;
  // Tags under other tag keys than "form" (tag key, name).
  std::vector<std::pair<std::string_view, std::string_view>> tags;
};

// One described field; built by FormFields, read by the binders.
struct FieldSpec {
  std::string_view name;
  std::string_view tag;  // under "form"
  FieldOptions options;
  bool embedded = false;
  bool list = false;
  FieldKind kind = FieldKind::Unsupported;
  // The kind's name in errors ("map").
  std::string_view kindName;
  // Creates the absent optional / pointer holders on the way to the value.
  std::function<void()> dereference;
  // Sets the value from the texts of its key (never empty): a list field
  // from all, any other from the first.
  std::function<Status(const std::vector<std::string>&)> setTexts;
  // A nested or embedded structure's own fields (after dereference).
  std::function<void(FormFields&)> describe;
  // Reads the field's JSON value; `path` names it in errors.
  std::function<Status(const boost::json::value&, std::string_view path)> setJSON;
};

// The number and boolean readers of form texts, with their errors.
[[nodiscard]] Result<bool> ParseBool(std::string_view s);
// Base from the prefix ("0x", "0o" or a leading "0", "0b", else decimal),
// underscores between digits allowed.
[[nodiscard]] Result<int64_t> ParseInt(std::string_view s);
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s);
// Decimal and hexadecimal floating-point literals, "inf", "infinity" and
// "nan" in any case, underscores between digits.
[[nodiscard]] Result<double> ParseFloat(std::string_view s);

// "" stays "", "true" / "false" are booleans, a plain decimal number that
// reads back the same in shortest form is a double, anything else the text.
[[nodiscard]] Any inferValue(std::string_view text);

namespace detail {

template <class T>
struct Holder : std::false_type {};
template <class T>
struct Holder<std::optional<T>> : std::true_type {
  using type = T;
};
template <class T>
struct Holder<std::unique_ptr<T>> : std::true_type {
  using type = T;
};
template <class T>
struct Holder<std::shared_ptr<T>> : std::true_type {
  using type = T;
};

// The value behind any number of holders, with every absent holder on the
// way created.
template <class T>
auto& deref(T& v) {
  if constexpr (!Holder<T>::value) {
    return v;
  } else {
    using Inner = typename Holder<T>::type;
    if constexpr (std::is_same_v<T, std::optional<Inner>>) {
      if (!v) v.emplace();
    } else if constexpr (std::is_same_v<T, std::unique_ptr<Inner>>) {
      if (!v) v = std::make_unique<Inner>();
    } else {
      if (!v) v = std::make_shared<Inner>();
    }
    return deref(*v);
  }
}

template <class T>
struct Base {
  using type = T;
};
template <class T>
  requires Holder<T>::value
struct Base<T> {
  using type = typename Base<typename Holder<T>::type>::type;
};
template <class T>
using base_t = typename Base<T>::type;

template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {
  using element = T;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
concept TextParsable = requires(T& t, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Status>;
};
template <class T>
concept Describable = requires(T& t, FormFields& f) { t.DescribeFields(f); };

template <class B>
constexpr FieldKind kindOf() {
  if constexpr (TextParsable<B>) return FieldKind::TextParsable;
  else if constexpr (std::is_same_v<B, bool>) return FieldKind::Bool;
  else if constexpr (std::is_integral_v<B> && std::is_signed_v<B>) return FieldKind::Int;
  else if constexpr (std::is_integral_v<B>) return FieldKind::Uint;
  else if constexpr (std::is_floating_point_v<B>) return FieldKind::Float;
  else if constexpr (std::is_same_v<B, std::string>) return FieldKind::Text;
  else if constexpr (std::is_same_v<B, Any>) return FieldKind::Any;
  else if constexpr (Describable<B>) return FieldKind::Struct;
  else if constexpr (IsMap<B>::value) return FieldKind::Unsupported;
  else static_assert(sizeof(B) == 0, "a form field must be a number, bool, text, Any, text-parsable or a structure");
}

// Non-template conversions (request_data.cpp).
[[nodiscard]] Result<int64_t> intInRange(std::string_view text, int64_t min, int64_t max);
[[nodiscard]] Result<uint64_t> uintInRange(std::string_view text, uint64_t max);
[[nodiscard]] Status jsonBool(const boost::json::value& v, std::string_view path, bool& out);
[[nodiscard]] Status jsonInt(const boost::json::value& v, std::string_view path, int64_t min, int64_t max,
                             int64_t& out);
[[nodiscard]] Status jsonUint(const boost::json::value& v, std::string_view path, uint64_t max, uint64_t& out);
[[nodiscard]] Status jsonFloat(const boost::json::value& v, std::string_view path, double& out);
[[nodiscard]] Status jsonText(const boost::json::value& v, std::string_view path, std::string& out);
[[nodiscard]] Status jsonAny(const boost::json::value& v, std::string_view path, Any& out);
[[nodiscard]] Status jsonAnyMap(const boost::json::value& v, std::string_view path, Any::Map& out);
[[nodiscard]] Status jsonParsable(const boost::json::value& v, std::string_view path,
                                  const std::function<Status(std::string_view)>& parse);
[[nodiscard]] Status jsonStruct(const boost::json::value& v, std::string_view path,
                                const std::function<void(FormFields&)>& describe);
// Null: `clear`; an array: `each` per item in order; else an error.
[[nodiscard]] bool jsonIsNull(const boost::json::value& v);
[[nodiscard]] Status jsonList(const boost::json::value& v, std::string_view path,
                              const std::function<Status(const boost::json::value&, std::string_view)>& each);

// Sets a plain value from one text.
template <class B>
Status setFromText(B& out, std::string_view text) {
  constexpr FieldKind kind = kindOf<B>();
  if constexpr (kind == FieldKind::TextParsable) {
    return out.UnmarshalText(text);
  } else if constexpr (kind == FieldKind::Bool) {
    QS_ASSIGN_OR_RETURN(out, ParseBool(text.empty() ? std::string_view("f") : text));
    return ok();
  } else if constexpr (kind == FieldKind::Int) {
    QS_ASSIGN_OR_RETURN(int64_t n, intInRange(text.empty() ? std::string_view("0") : text,
                                              std::numeric_limits<B>::min(), std::numeric_limits<B>::max()));
    out = static_cast<B>(n);
    return ok();
  } else if constexpr (kind == FieldKind::Uint) {
    QS_ASSIGN_OR_RETURN(uint64_t n, uintInRange(text.empty() ? std::string_view("0") : text,
                                                std::numeric_limits<B>::max()));
    out = static_cast<B>(n);
    return ok();
  } else if constexpr (kind == FieldKind::Float) {
    QS_ASSIGN_OR_RETURN(double d, ParseFloat(text.empty() ? std::string_view("0") : text));
    out = static_cast<B>(d);
    return ok();
  } else if constexpr (kind == FieldKind::Text) {
    out = std::string(text);
    return ok();
  } else if constexpr (kind == FieldKind::Any) {
    out = inferValue(text);
    return ok();
  } else {
    return fail("unknown value type map");
  }
}

// Sets a value from its JSON form; null clears holders and lists.
template <class T>
Status setFromJSON(T& out, const boost::json::value& v, std::string_view path) {
  if constexpr (Holder<T>::value) {
    if (jsonIsNull(v)) {
      out.reset();
      return ok();
    }
    return setFromJSON(deref(out), v, path);
  } else if constexpr (IsList<T>::value) {
    if (jsonIsNull(v)) {
      out.clear();
      return ok();
    }
    T items;
    QS_TRY(jsonList(v, path, [&](const boost::json::value& item, std::string_view itemPath) -> Status {
      items.emplace_back();
      return setFromJSON(items.back(), item, itemPath);
    }));
    out = std::move(items);
    return ok();
  } else {
    constexpr FieldKind kind = kindOf<T>();
    if constexpr (kind == FieldKind::TextParsable) {
      return jsonParsable(v, path, [&](std::string_view s) { return out.UnmarshalText(s); });
    } else if constexpr (kind == FieldKind::Bool) {
      return jsonBool(v, path, out);
    } else if constexpr (kind == FieldKind::Int) {
      int64_t n = out;
      QS_TRY(jsonInt(v, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), n));
      out = static_cast<T>(n);
      return ok();
    } else if constexpr (kind == FieldKind::Uint) {
      uint64_t n = out;
      QS_TRY(jsonUint(v, path, std::numeric_limits<T>::max(), n));
      out = static_cast<T>(n);
      return ok();
    } else if constexpr (kind == FieldKind::Float) {
      double d = out;
      QS_TRY(jsonFloat(v, path, d));
      out = static_cast<T>(d);
      return ok();
    } else if constexpr (kind == FieldKind::Text) {
      return jsonText(v, path, out);
    } else if constexpr (kind == FieldKind::Any) {
      return jsonAny(v, path, out);
    } else if constexpr (kind == FieldKind::Struct) {
      return jsonStruct(v, path, [&](FormFields& f) { out.DescribeFields(f); });
    } else {
      static_assert(std::is_same_v<T, Any::Map>, "only maps of Any are read from JSON");
      return jsonAnyMap(v, path, out);
    }
  }
}

template <class B>
constexpr std::string_view kindNameOf() {
  constexpr FieldKind kind = kindOf<B>();
  if constexpr (kind == FieldKind::Unsupported) return "map";
  else return "";
}

}  // namespace detail

// The field list a form fills in DescribeFields.
class FormFields {
 public:
  // A field under its name, or under `tag` when that is given ("-": not a
  // form field).
  template <class M>
  FormFields& Field(std::string_view name, std::string_view tag, M& member, FieldOptions options = {}) {
    specs_.push_back(makeSpec(name, tag, member, std::move(options), false));
    return *this;
  }
  // A structure whose fields count as this one's (under no prefix unless
  // tagged).
  template <class M>
  FormFields& Embedded(std::string_view name, M& member, std::string_view tag = "", FieldOptions options = {}) {
    static_assert(detail::kindOf<detail::base_t<M>>() == FieldKind::Struct, "only a structure can be embedded");
    specs_.push_back(makeSpec(name, tag, member, std::move(options), true));
    return *this;
  }

  [[nodiscard]] const std::vector<FieldSpec>& Specs() const { return specs_; }

 private:
  template <class M>
  static FieldSpec makeSpec(std::string_view name, std::string_view tag, M& member, FieldOptions options,
                            bool embedded) {
    FieldSpec entry;
    entry.name = name;
    entry.tag = tag;
    entry.options = std::move(options);
    entry.embedded = embedded;
    entry.dereference = [&member] { (void)detail::deref(member); };
    entry.setJSON = [&member](const boost::json::value& v, std::string_view path) {
      return detail::setFromJSON(member, v, path);
    };
    using Plain = detail::base_t<M>;
    if constexpr (detail::IsList<Plain>::value) {
      using Element = typename detail::IsList<Plain>::element;
      using ElementBase = detail::base_t<Element>;
      entry.list = true;
      entry.kind = detail::kindOf<ElementBase>();
      entry.kindName = detail::kindNameOf<ElementBase>();
      if constexpr (detail::kindOf<ElementBase>() != FieldKind::Struct) {
        entry.setTexts = [&member](const std::vector<std::string>& texts) -> Status {
          Plain items;
          items.reserve(texts.size());
          for (const auto& text : texts) {
            items.emplace_back();
            QS_TRY(detail::setFromText(detail::deref(items.back()), text));
          }
          detail::deref(member) = std::move(items);
          return ok();
        };
      }
    } else {
      entry.kind = detail::kindOf<Plain>();
      entry.kindName = detail::kindNameOf<Plain>();
      if constexpr (detail::kindOf<Plain>() == FieldKind::Struct) {
        entry.describe = [&member](FormFields& f) { detail::deref(member).DescribeFields(f); };
      } else {
        entry.setTexts = [&member](const std::vector<std::string>& texts) {
          return detail::setFromText(detail::deref(member), texts.front());
        };
      }
    }
    return entry;
  }

  std::vector<FieldSpec> specs_;
};

// Fills `dst` from the form values (see the top of this file). A map
// receives every key but "@jsonPayload", replacing entries of the same
// key: one text as its inferred value, several as the list of them.
// `tagKey` empty means "form"; `prefix` names the structure's place.
[[nodiscard]] Status UnmarshalRequestData(const Values& data, Any::Map& dst, std::string_view tagKey = "",
                                          std::string_view prefix = "");
[[nodiscard]] Status UnmarshalRequestData(const Values& data, BindDestination& dst, std::string_view tagKey = "",
                                          std::string_view prefix = "");

// Decodes one JSON document into the destination: into a map as dynamic
// values (numbers as doubles, existing keys replaced, null changes
// nothing), into a form through its UnmarshalJSON.
[[nodiscard]] Status UnmarshalJSONInto(std::string_view json, Any::Map& dst);
[[nodiscard]] Status UnmarshalJSONInto(std::string_view json, BindDestination& dst);
[[nodiscard]] Status UnmarshalJSONValue(const boost::json::value& document, Any::Map& dst);

// The default JSON reading of a form: its described fields.
[[nodiscard]] Status BindJSONFields(BindDestination& dst, const boost::json::value& document);

}  // namespace qs::router
