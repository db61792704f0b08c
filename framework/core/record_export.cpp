// The record's two exports: the column values a save writes, and the
// public map (and JSON) every API answer carries.

#include <cmath>

#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_array.h"
#include "framework/tools/types/json_raw.h"

namespace qs::core {

Any::Map Record::PublicExport() const {
  Any::Map out;
  for (const auto& f : collection_->Fields) {
    std::string name = f->GetName();
    if (!isVisible(name, !f->GetHidden())) continue;
    Any v = Get(name);
    out.insert_or_assign(std::move(name), std::move(v));
  }

  if (exportCustomData_) {
    for (auto& [k, v] : CustomData()) {
      if (!isVisible(k, true)) continue;
      out.insert_or_assign(k, v);
    }
  }

  if (collection_->IsAuth()) {
    out.erase("password");
    out.erase("tokenKey");
  }
  if (collection_->GuardsEmail() && !ignoreEmailVisibility_ && !GetBool("emailVisibility")) out.erase("email");

  if (isVisible("collectionId", true)) out.insert_or_assign("collectionId", Any(collection_->Id));
  if (isVisible("collectionName", true)) out.insert_or_assign("collectionName", Any(collection_->Name));

  if (expand_ && isVisible("expand", true)) out.insert_or_assign("expand", Any(Expand()));
  return out;
}

Result<std::string> Record::MarshalJSON() const { return json::marshal(Any(PublicExport())); }

Status Record::UnmarshalJSON(std::string_view text) {
  QS_ASSIGN_OR_RETURN(Any decoded, json::parseAny(text));
  if (decoded.isNull()) return ok();
  if (!decoded.isMap()) return fail("cannot unmarshal a non-object JSON value into a record");
  Load(decoded.asMap());
  return ok();
}

namespace {

Result<Any::Map> exportFieldColumns(const Record& r) {
  Any::Map out;
  for (const auto& f : r.Collection()->Fields) {
    std::string name = f->GetName();
    if (const DriverValuer* dv = f->AsDriverValuer()) {
      QS_ASSIGN_OR_RETURN(Any v, dv->DriverValue(r));
      out.insert_or_assign(std::move(name), std::move(v));
    } else {
      Any v = r.GetRaw(name);
      out.insert_or_assign(std::move(name), std::move(v));
    }
  }
  return out;
}

}  // namespace

Result<Any::Map> Record::DBExport(App&) {
  QS_ASSIGN_OR_RETURN(Any::Map current, exportFieldColumns(*this));
  if (IsNew() || !ignoreUnchangedFields_) return current;

  QS_ASSIGN_OR_RETURN(Any::Map original, exportFieldColumns(*Original()));
  for (const auto& [key, value] : original) {
    if (key == "id") continue;
    auto it = current.find(key);
    if (it != current.end() && areValuesEqual(it->second, value)) current.erase(it);
  }
  return current;
}

Result<Any::Map> Record::DBExportChanges(App&) {
  QS_ASSIGN_OR_RETURN(Any::Map current, exportFieldColumns(*this));
  // The loaded values hold "id" only when they were read from a row.
  if (IsNew() || !originalData_.contains("id")) return current;

  QS_ASSIGN_OR_RETURN(Any::Map original, exportFieldColumns(*Original()));
  for (const auto& [key, value] : original) {
    if (key == "id" || writtenColumns_.contains(key)) continue;
    auto it = current.find(key);
    if (it != current.end() && areValuesEqual(it->second, value)) current.erase(it);
  }
  for (const auto& [key, value] : current) {
    if (key != "id") writtenColumns_.insert(key);
  }
  return current;
}

namespace {

bool sameListOfTexts(const Any& a, const Any& b) {
  const auto* la = a.ifList();
  const auto* lb = b.ifList();
  if (!la || !lb || la->size() != lb->size()) return false;
  for (size_t i = 0; i < la->size(); ++i) {
    const auto& x = (*la)[i];
    const auto& y = (*lb)[i];
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case Any::Kind::String: if (x.asString() != y.asString()) return false; break;
      case Any::Kind::Int: if (x.asInt() != y.asInt()) return false; break;
      case Any::Kind::Double: if (!(x.asDouble() == y.asDouble())) return false; break;
      default: return false;
    }
  }
  return true;
}

// Whether every element is a text, an integer or a double, all of one kind:
// the list types compared element by element.
bool isScalarList(const Any& v) {
  const auto* l = v.ifList();
  if (!l) return false;
  if (l->empty()) return true;
  const Any::Kind k = l->front().kind();
  if (k != Any::Kind::String && k != Any::Kind::Int && k != Any::Kind::Double) return false;
  for (const auto& item : *l) {
    if (item.kind() != k) return false;
  }
  return true;
}

}  // namespace

bool areValuesEqual(const Any& a, const Any& b) {
  switch (a.kind()) {
    case Any::Kind::String: return b.isString() && a.asString() == b.asString();
    case Any::Kind::Bool: return b.isBool() && a.asBool() == b.asBool();
    case Any::Kind::Int: return b.isInt() && a.asInt() == b.asInt();
    case Any::Kind::Double: return b.isDouble() && a.asDouble() == b.asDouble();
    default: break;
  }
  if (isScalarList(a)) return sameListOfTexts(a, b) || (a.asList().empty() && b.isList() && b.asList().empty());
  if (const auto* ra = types::objectValue<types::JSONRaw>(a)) {
    const auto* rb = types::objectValue<types::JSONRaw>(b);
    return rb && ra->bytes() == rb->bytes();
  }
  if (const auto* ja = types::objectValue<types::JSONArray<std::string>>(a)) {
    const auto* jb = types::objectValue<types::JSONArray<std::string>>(b);
    return jb && *ja == *jb;
  }
  auto ea = json::marshal(a);
  auto eb = json::marshal(b);
  return ea && eb && *ea == *eb;
}

}  // namespace qs::core
