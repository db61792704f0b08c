/*
 * Reads and writes JSON arrays whose elements are either texts or objects. The template methods
 * hold the shared array handling and leave each element to overloaded helpers chosen by element
 * type. Scanning a dynamic value only finds its JSON text and hands it to the text overload, which
 * builds a new sequence and swaps it in once every element has been read.
 */
#include "framework/tools/types/json_array.h"

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_decode.h"
#include "framework/tools/types/json_raw.h"

namespace qs::types {

namespace {

// Writing a text reports no error of its own; the Status return lets MarshalJSON treat both
// element types alike.
Status writeElement(json::Writer& w, const std::string& item) {
  w.string(item);
  return ok();
}

Status writeElement(json::Writer& w, const JSONMap& item) { return w.value(Any(item.entries())); }

// The unnamed pointer is a tag that is never read: overloads cannot differ by return type alone,
// so it selects the element type to decode.
Result<std::string> readElement(const boost::json::value& v, std::string*) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return fail(detail::cannotUnmarshal(v, "string"));
  return std::string(v.get_string().data(), v.get_string().size());
}

Result<JSONMap> readElement(const boost::json::value& v, JSONMap*) {
  // A null element becomes an empty map and is therefore written back as {}, not as null.
  if (v.is_null()) return JSONMap();
  if (!v.is_object()) return fail(detail::cannotUnmarshal(v, "JSONMap"));
  Any::Map entries;
  for (const auto& member : v.get_object())
    entries.insert_or_assign(std::string(member.key().data(), member.key().size()), json::toAny(member.value()));
  return JSONMap(std::move(entries));
}

Any plainElement(const std::string& item) { return Any(item); }
Any plainElement(const JSONMap& item) { return Any(item.entries()); }

// Builds the list from each element's plain form, so an array of JSONMap becomes a list of
// ordinary maps.
template <class T>
Any plainList(const JSONArray<T>& value) {
  Any::List list;
  list.reserve(value.size());
  for (const T& item : value) list.push_back(plainElement(item));
  return Any(std::move(list));
}

}  // namespace

template <class T>
Result<std::string> JSONArray<T>::MarshalJSON() const {
  json::Writer w;
  w.beginArray();
  // The first element that cannot be written, such as a map holding NaN, ends the call with its
  // error and no partial text.
  for (const T& item : items_) QS_TRY(writeElement(w, item));
  w.endArray();
  return w.take();
}

template <class T>
std::string JSONArray<T>::String() const {
  return MarshalJSON().value_or(std::string());
}

template <class T>
Status JSONArray<T>::Scan(std::string_view text) {
  // Empty text clears the sequence, unlike JSONMap and GeoPoint, where it changes nothing.
  if (text.empty()) {
    items_.clear();
    return ok();
  }
  QS_ASSIGN_OR_RETURN(const boost::json::value doc, json::parse(text));
  if (doc.is_null()) {
    items_.clear();
    return ok();
  }
  if (!doc.is_array()) return fail(detail::cannotUnmarshal(doc, "JSONArray"));
  // Elements collect in a local vector, so with ["a",1] the "a" is read, the 1 fails, and items_
  // still holds its old content.
  std::vector<T> items;
  items.reserve(doc.get_array().size());
  for (const auto& element : doc.get_array()) {
    // The typed null pointer only picks the readElement overload for T.
    QS_ASSIGN_OR_RETURN(T item, readElement(element, static_cast<T*>(nullptr)));
    items.push_back(std::move(item));
  }
  items_ = std::move(items);
  return ok();
}

template <class T>
Status JSONArray<T>::Scan(const Any& value) {
  // A null value is passed on as empty text and so clears the sequence; an empty JSONRaw does the
  // same through its empty bytes.
  if (value.isNull()) return Scan(std::string_view());
  if (value.isString()) return Scan(std::string_view(value.asString()));
  if (const JSONRaw* raw = objectValue<JSONRaw>(value)) return Scan(std::string_view(raw->bytes()));
  // A dynamic list is refused too, even one of strings: it is not JSON text, and no conversion is
  // attempted here.
  return fail("failed to unmarshal JSONArray value: " + textfmt::quote(textfmt::formatValue(value)));
}

// The method bodies are visible only in this file, so each usable element type is instantiated
// here and declared extern in the header. A new type also needs its own writeElement and
// readElement overloads.
template class JSONArray<std::string>;
template class JSONArray<JSONMap>;

Any toAny(const JSONArray<std::string>& value) { return makeObject(value); }
Any toAny(const JSONArray<JSONMap>& value) { return makeObject(value); }
Any plainValue(const JSONArray<std::string>& value) { return plainList(value); }
Any plainValue(const JSONArray<JSONMap>& value) { return plainList(value); }

}  // namespace qs::types
