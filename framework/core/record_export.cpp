// The record's two exports: the column values a save writes, and the
// public map (and JSON) every API answer carries.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_array.h"
#include "framework/tools/types/json_raw.h"

namespace qs::core {

// The public export's members in the order they are set, each a value of
// the record (no copy) or one made for it, and the members that hold in
// ascending key order. PublicExport and WritePublicJSON both read it, so
// the map and the text always agree.
struct Record::ExportEntry {
  std::string key;
  const Any* stored = nullptr;
  Any made;
  bool removed = false;

  [[nodiscard]] const Any& value() const { return stored ? *stored : made; }
};

std::vector<Record::ExportEntry> Record::publicExportEntries() const {
  std::vector<ExportEntry> entries;
  const auto& fields = collection_->Fields;
  entries.reserve(fields.size() + 3);

  // The fields whose getters may answer a plain name: usually none, so
  // that every other value is read where it is kept, without a copy.
  std::vector<const GetterFinder*> finders;
  for (const auto& f : fields) {
    if (const GetterFinder* finder = f->AsGetterFinder()) finders.push_back(finder);
  }
  auto answeredByGetter = [&](std::string_view name) {
    for (const GetterFinder* finder : finders) {
      if (finder->FindGetter(name)) return true;
    }
    return false;
  };

  // Most records shown are as loaded: nothing set since, no visibility
  // changed, so neither store needs asking per field.
  const bool anySet = data_.Length() > 0;
  const bool anyVisibilitySet = customVisibility_.Length() > 0;
  auto visible = [&](std::string_view key, bool defaultVisible) {
    return anyVisibilitySet ? isVisible(key, defaultVisible) : defaultVisible;
  };

  for (const auto& f : fields) {
    std::string name = f->GetName();
    if (!visible(name, !f->GetHidden())) continue;
    ExportEntry& entry = entries.emplace_back();
    entry.key = std::move(name);
    if (entry.key == "id" || entry.key == "expand" || answeredByGetter(entry.key) ||
        (anySet && data_.Has(entry.key))) {
      entry.made = Get(entry.key);
    } else if (auto it = originalData_.find(entry.key); it != originalData_.end()) {
      entry.stored = &it->second;
    }
  }

  if (exportCustomData_) {
    for (auto& [k, v] : CustomData()) {
      if (!visible(k, true)) continue;
      entries.push_back(ExportEntry{k, nullptr, v});
    }
  }

  auto remove = [&](std::string_view key) {
    ExportEntry& entry = entries.emplace_back();
    entry.key = std::string(key);
    entry.removed = true;
  };
  if (collection_->IsAuth()) {
    remove("password");
    remove("tokenKey");
  }
  if (collection_->GuardsEmail() && !ignoreEmailVisibility_ && !GetBool("emailVisibility")) remove("email");

  if (visible("collectionId", true)) entries.push_back(ExportEntry{"collectionId", nullptr, Any(collection_->Id)});
  if (visible("collectionName", true)) {
    entries.push_back(ExportEntry{"collectionName", nullptr, Any(collection_->Name)});
  }
  if (expand_ && visible("expand", true)) entries.push_back(ExportEntry{"expand", nullptr, Any(Expand())});

  // In key order (an insertion sort of the indexes: a record has few
  // members); of the entries of one key the last one holds, as each set or
  // removal replaces what came before it.
  std::vector<uint32_t> order;
  order.reserve(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) {
    size_t at = order.size();
    while (at > 0 && entries[i].key < entries[order[at - 1]].key) --at;
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), i);
  }
  std::vector<ExportEntry> out;
  out.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    ExportEntry& entry = entries[order[i]];
    if (i + 1 < order.size() && entries[order[i + 1]].key == entry.key) continue;
    if (entry.removed) continue;
    // A moved entry's stored value still points into the record's data.
    out.push_back(std::move(entry));
  }
  return out;
}

Any::Map Record::PublicExport() const {
  Any::Map out;
  for (auto& entry : publicExportEntries()) {
    out.emplace_hint(out.end(), std::move(entry.key), entry.stored ? *entry.stored : std::move(entry.made));
  }
  return out;
}

namespace {

// What writing a record of one collection takes, worked out once for the
// collection as it stands rather than for every record: the members that
// hold a field's value, "collectionId", "collectionName" and "expand" in
// key order, and where each field's value is read. It serves records that
// export only the collection's own choices (no visibility set on the
// record, no custom data); it is used only while every field of the
// collection is still the same object with the same type, name and hidden
// flag and the collection's kind is unchanged, as checked before each use,
// because collections and their fields can be edited in place.
struct ExportPlan {
  enum class Source : uint8_t { Loaded, Id, Getter, CollectionId, CollectionName, Expand };
  struct Seen {
    const Field* field;
    std::string type;
    std::string name;
    bool hidden;
    // The name as a JSON key with its colon, without and with HTML escaped.
    std::array<std::string, 2> quoted;
  };
  struct Member {
    Source source;
    uint32_t field;  // into `seen`, for a field's member
    bool guardedEmail;  // written only where the record shows its e-mail
  };

  const Collection* collection = nullptr;
  std::vector<Seen> seen;
  bool isAuth = false;
  bool guardsEmail = false;
  // False when a field's name is one of the members the export makes
  // itself, or two fields share a name: such records take the general way.
  bool usable = false;
  std::vector<Member> members;

  [[nodiscard]] bool matches(const Collection& c) const {
    if (collection != &c || isAuth != c.IsAuth() || guardsEmail != c.GuardsEmail()) return false;
    const auto& fields = c.Fields;
    if (fields.size() != seen.size()) return false;
    for (size_t i = 0; i < seen.size(); ++i) {
      const Field& f = *fields[i];
      const Seen& s = seen[i];
      if (&f != s.field || f.GetHidden() != s.hidden || f.Type() != s.type || f.GetName() != s.name) return false;
    }
    return true;
  }

  [[nodiscard]] std::string_view name(const Member& m) const {
    switch (m.source) {
      case Source::CollectionId: return "collectionId";
      case Source::CollectionName: return "collectionName";
      case Source::Expand: return "expand";
      default: return seen[m.field].name;
    }
  }

  void build(const Collection& c) {
    collection = &c;
    isAuth = c.IsAuth();
    guardsEmail = c.GuardsEmail();
    seen.clear();
    members.clear();
    usable = true;
    std::vector<const GetterFinder*> finders;
    for (const auto& f : c.Fields) {
      Seen& s = seen.emplace_back(Seen{f.get(), std::string(f->Type()), f->GetName(), f->GetHidden(), {}});
      for (bool escapeHTML : {false, true}) s.quoted[escapeHTML ? 1 : 0] = json::quoteString(s.name, escapeHTML) + ":";
      if (const GetterFinder* finder = f->AsGetterFinder()) finders.push_back(finder);
    }
    for (uint32_t i = 0; i < seen.size(); ++i) {
      const Seen& s = seen[i];
      if (s.name == "collectionId" || s.name == "collectionName" || s.name == "expand") usable = false;
      if (s.hidden) continue;
      if (isAuth && (s.name == "password" || s.name == "tokenKey")) continue;
      Source source = s.name == "id" ? Source::Id : Source::Loaded;
      for (const GetterFinder* finder : finders) {
        if (finder->FindGetter(s.name)) source = Source::Getter;
      }
      members.push_back(Member{source, i, guardsEmail && s.name == "email"});
    }
    members.push_back(Member{Source::CollectionId, 0, false});
    members.push_back(Member{Source::CollectionName, 0, false});
    members.push_back(Member{Source::Expand, 0, false});
    std::stable_sort(members.begin(), members.end(),
                     [&](const Member& a, const Member& b) { return name(a) < name(b); });
    for (size_t i = 1; i < members.size(); ++i) {
      if (name(members[i - 1]) == name(members[i])) usable = false;
    }
  }
};

// The plan for the collection: a few are kept per thread (a request
// writes the records of one or two collections), so that no lock is taken.
// Shared, as writing a record writes its expanded records, which may ask
// for other plans (and replace kept ones) while its own is in use.
std::shared_ptr<const ExportPlan> exportPlanFor(const Collection& c) {
  constexpr size_t kKept = 4;
  thread_local std::vector<std::shared_ptr<const ExportPlan>> plans;
  thread_local size_t nextReplaced = 0;
  auto fresh = [&] {
    auto plan = std::make_shared<ExportPlan>();
    plan->build(c);
    return std::shared_ptr<const ExportPlan>(std::move(plan));
  };
  for (auto& plan : plans) {
    if (plan->collection != &c) continue;
    if (!plan->matches(c)) plan = fresh();
    return plan;
  }
  if (plans.size() < kKept) return plans.emplace_back(fresh());
  auto& replaced = plans[nextReplaced];
  nextReplaced = (nextReplaced + 1) % kKept;
  replaced = fresh();
  return replaced;
}

}  // namespace

Status Record::WritePublicJSON(json::Writer& w) const {
  if (!exportCustomData_ && customVisibility_.Length() == 0) {
    const auto plan = exportPlanFor(*collection_);
    if (plan->usable) return writePlannedJSON(w, plan.get());
  }
  w.beginObject();
  for (const auto& entry : publicExportEntries()) {
    w.key(entry.key);
    QS_TRY(w.value(entry.value()));
  }
  w.endObject();
  return ok();
}

// The members as publicExportEntries gives them for a record that sets no
// visibility and exports no custom data, read where they are kept: the
// loaded values in key order, as the plan's members are.
Status Record::writePlannedJSON(json::Writer& w, const void* planned) const {
  using Source = ExportPlan::Source;
  const auto& plan = *static_cast<const ExportPlan*>(planned);
  const bool anySet = data_.Length() > 0;
  auto loaded = originalData_.begin();
  const auto loadedEnd = originalData_.end();
  const size_t html = w.escapesHTML() ? 1 : 0;
  w.beginObject();
  for (const ExportPlan::Member& m : plan.members) {
    switch (m.source) {
      case Source::CollectionId:
        w.quotedKey("\"collectionId\":");
        w.string(collection_->Id);
        continue;
      case Source::CollectionName:
        w.quotedKey("\"collectionName\":");
        w.string(collection_->Name);
        continue;
      case Source::Expand:
        if (!expand_) continue;
        w.quotedKey("\"expand\":");
        QS_TRY(w.object(Expand()));
        continue;
      default: break;
    }
    const ExportPlan::Seen& field = plan.seen[m.field];
    const std::string& name = field.name;
    if (m.guardedEmail && !ignoreEmailVisibility_ && !GetBool("emailVisibility")) continue;
    w.quotedKey(field.quoted[html]);
    if (m.source == Source::Getter || (anySet && data_.Has(name))) {
      QS_TRY(w.value(Get(name)));
      continue;
    }
    if (m.source == Source::Id) {
      w.string(Id);
      continue;
    }
    while (loaded != loadedEnd && loaded->first < name) ++loaded;
    if (loaded != loadedEnd && loaded->first == name) {
      QS_TRY(w.value(loaded->second));
    } else {
      w.null();
    }
  }
  w.endObject();
  return ok();
}

Result<std::string> Record::MarshalJSON() const {
  json::Writer w;
  QS_TRY(WritePublicJSON(w));
  return w.take();
}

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
