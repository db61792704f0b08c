#include "framework/core/fields_list.h"

#include <boost/json.hpp>

#include "framework/core/crc32.h"
#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// Settings read back from their JSON hold every number as a double.
Any numbersAsDoubles(Any v) {
  if (v.isInt()) return Any(static_cast<double>(v.asInt()));
  if (v.isList()) {
    for (Any& item : v.asList()) item = numbersAsDoubles(std::move(item));
  } else if (v.isMap()) {
    for (auto& [k, item] : v.asMap()) item = numbersAsDoubles(std::move(item));
  }
  return v;
}

// The "type" member, matched as settings keys are (an exact key first,
// else one equal without regard to letter case).
const boost::json::value* typeMember(const boost::json::object& obj) {
  if (const auto* exact = obj.if_contains("type")) return exact;
  const boost::json::value* found = nullptr;
  for (const auto& kv : obj) {
    if (textfmt::equalFold(std::string_view(kv.key().data(), kv.key().size()), "type")) found = &kv.value();
  }
  return found;
}

// One element of a fields list: a new field of its "type" with the whole
// object read into it.
Result<FieldPtr> decodeField(const boost::json::value& element) {
  std::string type;
  if (const auto* obj = element.if_object()) {
    if (const auto* t = typeMember(*obj)) {
      if (t->is_string()) {
        type = std::string(t->as_string());
      } else if (!t->is_null()) {
        return fail("failed to unmarshal field type: cannot unmarshal a non-string \"type\"");
      }
    }
  } else {
    return fail("failed to unmarshal field type: cannot unmarshal a non-object field");
  }
  FieldPtr field = newFieldOfType(type);
  if (!field) {
    auto text = json::marshal(element, {.escapeHTML = false});
    return fail("missing or unknown field type in " + (text ? *text : std::string()));
  }
  const Any object = json::toAny(element);
  if (auto st = field->LoadSettings(object.asMap()); !st) return fail(Error::wrap("failed to unmarshal field", st.error()));
  return field;
}

Result<std::vector<FieldPtr>> decodeFields(const boost::json::value& doc) {
  const auto* array = doc.if_array();
  if (!array) return fail("cannot unmarshal a non-array value into a fields list");
  std::vector<FieldPtr> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    QS_ASSIGN_OR_RETURN(auto f, decodeField(element));
    out.push_back(std::move(f));
  }
  return out;
}

// One field object or an array of them; nothing for empty input.
Result<std::vector<FieldPtr>> decodeLooseFields(std::string_view text) {
  if (text.empty()) return std::vector<FieldPtr>{};
  if (auto doc = json::parse(text)) {
    if (auto fields = decodeFields(*doc)) return fields;
  }
  std::string wrapped;
  wrapped.reserve(text.size() + 2);
  wrapped += '[';
  wrapped += text;
  wrapped += ']';
  auto doc = json::parse(wrapped);
  Result<std::vector<FieldPtr>> second = doc ? decodeFields(*doc) : Result<std::vector<FieldPtr>>(fail(doc.error()));
  if (!second) {
    return fail(Error::wrap(
        "failed to unmarshal the provided JSON - expects array of objects or just single object", second.error()));
  }
  return second;
}

}  // namespace

FieldsList::FieldsList(std::initializer_list<FieldPtr> fields) {
  for (const auto& f : fields) add(-1, f);
}

FieldsList::FieldsList(const FieldsList& other) {
  items_.reserve(other.items_.size());
  for (const auto& f : other.items_) items_.push_back(f ? f->Clone() : nullptr);
}

FieldsList& FieldsList::operator=(const FieldsList& other) {
  if (this != &other) {
    FieldsList copy(other);
    items_ = std::move(copy.items_);
  }
  return *this;
}

Result<FieldsList> FieldsList::Clone() const { return FieldsList(*this); }

std::vector<std::string> FieldsList::FieldNames() const {
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& f : items_) out.push_back(f->GetName());
  return out;
}

std::map<std::string, FieldPtr, std::less<>> FieldsList::AsMap() const {
  std::map<std::string, FieldPtr, std::less<>> out;
  for (const auto& f : items_) out.insert_or_assign(f->GetName(), f);
  return out;
}

FieldPtr FieldsList::GetById(std::string_view id) const {
  for (const auto& f : items_) {
    if (f->GetId() == id) return f;
  }
  return nullptr;
}

FieldPtr FieldsList::GetByName(std::string_view name) const {
  for (const auto& f : items_) {
    if (f->GetName() == name) return f;
  }
  return nullptr;
}

void FieldsList::RemoveById(std::string_view id) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if ((*it)->GetId() == id) {
      items_.erase(it);
      return;
    }
  }
}

void FieldsList::RemoveByName(std::string_view name) {
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if ((*it)->GetName() == name) {
      items_.erase(it);
      return;
    }
  }
}

void FieldsList::Add(const FieldPtr& field) { add(-1, field); }

void FieldsList::AddAt(int64_t pos, const std::vector<FieldPtr>& fields) {
  const auto n = static_cast<int64_t>(items_.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto offset = static_cast<int64_t>(i);
    if (pos < 0) {
      add(-1, fields[i]);
    } else if (pos > n) {
      add(n + offset, fields[i]);
    } else {
      add(pos + offset, fields[i]);
    }
  }
}

Status FieldsList::AddMarshaledJSON(std::string_view json) {
  QS_ASSIGN_OR_RETURN(auto fields, decodeLooseFields(json));
  for (const auto& f : fields) add(-1, f);
  return ok();
}

Status FieldsList::AddMarshaledJSONAt(int64_t pos, std::string_view json) {
  QS_ASSIGN_OR_RETURN(auto fields, decodeLooseFields(json));
  AddAt(pos, fields);
  return ok();
}

Any FieldsList::toAny() const {
  Any::List out;
  out.reserve(items_.size());
  for (const auto& f : items_) {
    Any settings = numbersAsDoubles(Any(f->SettingsMap()));
    settings.asMap().insert_or_assign("type", Any(f->Type()));
    out.push_back(std::move(settings));
  }
  return Any(std::move(out));
}

Result<std::string> FieldsList::MarshalJSON() const { return json::marshal(toAny()); }

std::string FieldsList::String() const {
  auto text = MarshalJSON();
  return text ? std::move(*text) : std::string();
}

Status FieldsList::UnmarshalJSON(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto doc, json::parse(text));
  QS_ASSIGN_OR_RETURN(auto fields, decodeFields(doc));
  items_.clear();
  for (const auto& f : fields) add(-1, f);
  return ok();
}

Status FieldsList::UnmarshalAny(const Any& list) {
  QS_ASSIGN_OR_RETURN(auto fields, decodeFields(json::fromAny(list)));
  items_.clear();
  for (const auto& f : fields) add(-1, f);
  return ok();
}

Status FieldsList::Scan(const Any& value) {
  if (value.isNull()) return UnmarshalJSON("[]");
  if (const std::string* s = value.ifString()) return UnmarshalJSON(s->empty() ? std::string_view("[]") : *s);
  return fail("failed to unmarshal FieldsList value " + textfmt::quote(textfmt::formatValue(value)));
}

void FieldsList::add(int64_t pos, const FieldPtr& field) {
  if (!field) return;
  const bool hadId = !field->GetId().empty();
  if (!hadId) {
    const std::string base = std::string(field->Type()) + crc32Checksum(field->GetName());
    std::string candidate = base;
    // Count on until an id is free: the list is finite, so one is.
    for (int i = 2; GetById(candidate); ++i) candidate = base + std::to_string(i);
    field->SetId(candidate);
  }

  const auto size = static_cast<int64_t>(items_.size());
  int64_t target = (pos < 0 || pos > size) ? size : pos;
  const std::string name = field->GetName();
  for (size_t i = 0; i < items_.size(); ++i) {
    const FieldPtr& existing = items_[i];
    const bool match = hadId ? existing->GetId() == field->GetId() : (!name.empty() && existing->GetName() == name);
    if (!match) continue;
    if (!hadId) field->SetId(existing->GetId());
    if (pos < 0) {
      items_[i] = field;
      return;
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
    target = std::min<int64_t>(target, static_cast<int64_t>(items_.size()));
    break;
  }
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(target), field);
}

}  // namespace qs::core
