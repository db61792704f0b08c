// The record model: construction, key access through the fields, custom
// data, expansions and copies.

#include "framework/core/record.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "framework/core/field_number.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/json/json.h"
#include "framework/tools/list/list.h"
#include "framework/tools/sqldb/value.h"

namespace qs::core {

namespace {

// An expand entry: the record travels inside a dynamic value, and writes
// itself as its public export.
class RecordObject final : public AnyObject, public json::SelfWriting {
 public:
  explicit RecordObject(RecordPtr record) : record_(std::move(record)) {}

  [[nodiscard]] const RecordPtr& record() const { return record_; }
  [[nodiscard]] std::string_view typeName() const override { return "Record"; }
  // An entry without a record becomes a null value here, as it becomes null in writeJSON and
  // toString.
  [[nodiscard]] Any toAny() const override { return record_ ? Any(record_->PublicExport()) : Any(); }
  [[nodiscard]] const json::SelfWriting* asSelfWriting() const override { return this; }
  [[nodiscard]] Status writeJSON(json::Writer& w) const override {
    if (!record_) {
      w.null();
      return ok();
    }
    return record_->WritePublicJSON(w);
  }
  [[nodiscard]] std::string toString() const override {
    // A record whose JSON cannot be made gives an empty text; the error itself is dropped, since
    // this signature has no way to return it.
    auto json = record_ ? record_->MarshalJSON() : Result<std::string>(std::string("null"));
    return json ? *json : std::string();
  }

 private:
  RecordPtr record_;
};

bool isInternalKey(std::string_view key) { return key.starts_with(kInternalKeyPrefix); }

// The prepared value, or the field's empty value when preparation fails.
Any prepareOrEmpty(const Field& field, const Record& record, const Any& raw) {
  // The first error is not reported. The second call prepares a null value to get the field's
  // empty form, and if that fails too the result is a null value.
  auto v = field.PrepareValue(record, raw);
  if (v) return std::move(*v);
  auto empty = field.PrepareValue(record, Any());
  return empty ? std::move(*empty) : Any();
}

// The records of an expand entry (one record or a list of them); null when
// the entry is neither.
std::optional<std::vector<RecordPtr>> expandRecords(const Any& v) {
  // A single record is treated as a list of one, so MergeExpand can handle both shapes with the
  // same loop.
  if (auto r = recordFromAny(v)) return std::vector<RecordPtr>{std::move(r)};
  const auto* list = v.ifList();
  if (!list) return std::nullopt;
  std::vector<RecordPtr> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto r = recordFromAny(item);
    // One item that is no record disqualifies the whole list. An empty list is still a valid
    // answer: an empty vector, not nullopt.
    if (!r) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

Any recordsToAny(const std::vector<RecordPtr>& records) {
  Any::List list;
  list.reserve(records.size());
  for (const auto& r : records) list.push_back(recordToAny(r));
  return Any(std::move(list));
}

Any::Map storeToMap(const store::Store<Any>& s) {
  Any::Map out;
  for (auto& [k, v] : s.GetAll()) out.emplace(k, v);
  return out;
}

store::Store<Any>::Map mapToStore(const Any::Map& m) {
  store::Store<Any>::Map out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.emplace(k, v);
  return out;
}

}  // namespace

Any recordToAny(RecordPtr record) {
  // The value holds the same shared record, not a copy, so later changes to the record show
  // through the expansion.
  return Any(Any::Object(std::make_shared<const RecordObject>(std::move(record))));
}

RecordPtr recordFromAny(const Any& value) {
  // Null has two causes: the value holds some other type, or it wraps a null record.
  const auto* obj = value.ifObject<RecordObject>();
  return obj ? obj->record() : nullptr;
}

Record::Record(std::shared_ptr<const core::Collection> collection) : collection_(std::move(collection)) {}

RecordPtr NewRecord(std::shared_ptr<const Collection> collection) {
  auto r = std::make_shared<Record>(std::move(collection));
  for (const auto& f : r->collection_->Fields) {
    const std::string name = f->GetName();
    // The id stays out of the loaded data on purpose: Original looks for "id" there to decide
    // whether its copy counts as saved.
    if (name == "id") continue;
    // Empty values go into originalData_, not data_, so Get finds them while data_ holds only what
    // was set afterwards.
    r->originalData_.insert_or_assign(name, prepareOrEmpty(*f, *r, Any()));
  }
  return r;
}

namespace {

// Every integer up to it is a double exactly.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// The column's value as the field reads it: its text, as rows are read;
// but a number field's finite number as that number, which is what its
// text (the shortest form that reads back as it) would be read into,
// without printing and parsing it.
Any rawColumnValue(const Field& field, const sqldb::Value& col) {
  if (field.Type() == kFieldTypeNumber) {
    if (col.isDouble() && std::isfinite(col.asDouble())) return Any(col.asDouble());
    // The bound is strict because 2^53 + 1 also converts to exactly 2^53 as a double, so a value
    // at the limit can't be told from a rounded one. 42 passes and becomes 42.0; 9007199254740992
    // goes on as text. Converting before fabs also avoids the overflow of negating the smallest
    // int64_t.
    if (col.isInt() && std::fabs(static_cast<double>(col.asInt())) < kExactIntegers) {
      return Any(static_cast<double>(col.asInt()));
    }
  }
  // Other field types, and numbers that are infinite, NaN or too large, take the text path.
  return Any(col.toText());
}

}  // namespace

// Reading the rows of one query into records, by newRecordFromRow's rules
// for each row: each field's column is found once for all the rows (they
// share their column names), and the prepared values go into the record's
// map in key order, each at its end, instead of each searching its place.
class RecordRowReader {
 public:
  // The reader keeps raw pointers to the fields, so the collection must outlive it.
  explicit RecordRowReader(const Collection& collection) {
    const auto& fields = collection.Fields;
    fields_.reserve(fields.size());
    for (const auto& f : fields) fields_.push_back(Column{f.get(), f->GetName(), kNoColumn});
    byName_.resize(fields_.size());
    // byName_ holds positions in fields_, sorted by name, while fields_ keeps the collection's
    // order for preparing. For title, id, body it starts as 0, 1, 2 and ends as 2, 1, 0.
    for (uint32_t i = 0; i < byName_.size(); ++i) byName_[i] = i;
    // An insertion sort (stable, and a collection has few fields).
    for (size_t i = 1; i < byName_.size(); ++i) {
      for (size_t j = i; j > 0 && fields_[byName_[j]].name < fields_[byName_[j - 1]].name; --j) {
        std::swap(byName_[j], byName_[j - 1]);
      }
    }
    // After the sort equal names stand side by side, so comparing neighbours finds every
    // duplicate.
    for (size_t i = 1; i < byName_.size(); ++i) {
      if (fields_[byName_[i - 1]].name == fields_[byName_[i]].name) distinctNames_ = false;
    }
    prepared_.resize(fields_.size());
  }

  Result<RecordPtr> read(std::shared_ptr<const Collection> collection, const sqldb::Row& row) {
    // The column names are compared by address, not content. Rows that share one vector of names
    // are located once; a row with another vector triggers a new search.
    if (&row.columns() != columnsOf_) locate(row);
    auto r = std::make_shared<Record>(std::move(collection));
    for (size_t i = 0; i < fields_.size(); ++i) {
      const Column& c = fields_[i];
      // kNoColumn is the largest size_t, so this one bound check covers a field without a column
      // as well as a row that is too short.
      const sqldb::Value* col = c.index < row.size() ? &row.at(c.index) : nullptr;
      // A missing column and an SQL NULL both reach the field as a null value.
      Any raw = (col && !col->isNull()) ? rawColumnValue(*c.field, *col) : Any();
      // The first failing field ends the read and drops the record. The values wait in prepared_
      // until the loop is done, so a field being prepared sees an empty originalData_ and at most
      // the Id.
      QS_ASSIGN_OR_RETURN(prepared_[i], c.field->PrepareValue(*r, raw));
      // The id has to be copied out here, before the values are moved into the map below.
      if (c.name == "id") r->Id = cast::ToString(prepared_[i]);
    }
    auto& data = r->originalData_;
    if (distinctNames_) {
      // The end hint is cheap only because byName_ gives ascending names. emplace_hint also leaves
      // an existing key untouched, which is why duplicate names need the other branch.
      for (uint32_t i : byName_) data.emplace_hint(data.end(), fields_[i].name, std::move(prepared_[i]));
    } else {
      // The last field of a name holds, as each set replaces the one before.
      for (size_t i = 0; i < fields_.size(); ++i) data.insert_or_assign(fields_[i].name, std::move(prepared_[i]));
    }
    r->MarkAsNotNew();
    return r;
  }

 private:
  static constexpr size_t kNoColumn = SIZE_MAX;
  struct Column {
    const Field* field;
    std::string name;
    size_t index;  // the column of the field's name in the rows, or none
  };

  // The first column of each field's name, as Row::get finds it (which
  // reads it only when the row has a value there).
  void locate(const sqldb::Row& row) {
    const auto& names = row.columns();
    // Kept to recognise the next row's names; it points into the rows, which must stay alive while
    // the reader is in use.
    columnsOf_ = &names;
    for (Column& c : fields_) {
      c.index = kNoColumn;
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == c.name) {
          c.index = i;
          break;
        }
      }
    }
  }

  std::vector<Column> fields_;
  std::vector<uint32_t> byName_;
  bool distinctNames_ = true;
  // Scratch space reused for each row: every slot is assigned anew in read and then moved out.
  std::vector<Any> prepared_;
  // Null at first, so the first row is sure to call locate.
  const std::vector<std::string>* columnsOf_ = nullptr;
};

// The one-row path looks up each column by name. RecordRowReader must give the same results for
// many rows, so a change to the rules here belongs there too.
Result<RecordPtr> newRecordFromRow(std::shared_ptr<const Collection> collection, const sqldb::Row& row) {
  auto r = std::make_shared<Record>(std::move(collection));
  for (const auto& f : r->collection_->Fields) {
    std::string name = f->GetName();
    const sqldb::Value* col = row.get(name);
    Any raw = (col && !col->isNull()) ? rawColumnValue(*f, *col) : Any();
    QS_ASSIGN_OR_RETURN(Any prepared, f->PrepareValue(*r, raw));
    // Runs before the next line, which moves the prepared value away.
    if (name == "id") r->Id = cast::ToString(prepared);
    r->originalData_.insert_or_assign(std::move(name), std::move(prepared));
  }
  r->MarkAsNotNew();
  return r;
}

Result<std::vector<RecordPtr>> newRecordsFromRows(std::shared_ptr<const Collection> collection,
                                                  const std::vector<sqldb::Row>& rows) {
  std::vector<RecordPtr> out;
  out.reserve(rows.size());
  // The collection parameter keeps the fields alive for as long as the reader points to them; each
  // record receives its own shared reference.
  RecordRowReader reader(*collection);
  for (const auto& row : rows) {
    // One row that fails to load fails the whole call, and the records read before it are
    // discarded.
    QS_ASSIGN_OR_RETURN(auto r, reader.read(collection, row));
    out.push_back(std::move(r));
  }
  return out;
}

std::string Record::TableName() const { return collection_->Name; }

std::vector<std::string> Record::HookTags() const { return {collection_->Name, collection_->Id}; }

std::string Record::BaseFilesPath() const {
  // The last saved key wins over the current id, so the path does not move when Id is changed
  // before a save. With collection id "c1", saved key "r1" and Id "r2" the path is "c1/r1".
  const std::string pk = LastSavedPK();
  return collection_->Id + "/" + (pk.empty() ? Id : pk);
}

Status Record::PostScan() {
  if (Id.empty()) return fail("missing record primary key");
  MarkAsNotNew();
  // FieldsData reads through Get, so it sees set values before loaded ones. The new map is
  // complete before it replaces the one it was partly read from. data_ itself is kept, custom data
  // included.
  originalData_ = FieldsData();
  // The loaded values now match the current ones, so the list of columns written since the load
  // starts again.
  writtenColumns_.clear();
  return ok();
}

void Record::SetRaw(std::string_view key, Any value) {
  // The id lives in Id as well as in data_, and must be converted before the value is moved.
  // GetRaw answers "id" from Id alone, so code that assigns Id directly is seen too.
  if (key == "id") Id = cast::ToString(value);
  data_.Set(key, std::move(value));
}

Any Record::GetRaw(std::string_view key) const {
  if (key == "id") return Any(Id);
  auto [v, found] = data_.GetOk(key);
  // Being present decides, not being non-null: a key set to null hides its loaded value.
  if (found) return v;
  auto it = originalData_.find(key);
  return it == originalData_.end() ? Any() : it->second;
}

// Fields are asked in collection order, each by its setter first and then by exact name, so an
// earlier field's setter can take a key that is a later field's name. The returned pointer belongs
// to the collection.
const Field* Record::SetIfFieldExists(std::string_view key, const Any& value) {
  for (const auto& f : collection_->Fields) {
    if (const SetterFinder* finder = f->AsSetterFinder()) {
      if (SetterFunc setter = finder->FindSetter(key)) {
        setter(*this, value);
        return f.get();
      }
    }
    if (f->GetName() == key) {
      // A value the field cannot prepare is stored as the field's empty value, and the caller
      // still gets the field back as if it had been taken.
      SetRaw(key, prepareOrEmpty(*f, *this, value));
      return f.get();
    }
  }
  return nullptr;
}

void Record::Set(std::string_view key, const Any& value) {
  // Handled before the fields, so "expand" never reaches a setter or data_ by this route.
  if (key == "expand") {
    SetExpand(cast::ToStringMap(value));
    return;
  }
  // Custom data are stored as given, with no field to prepare them.
  if (!SetIfFieldExists(key, value)) SetRaw(key, value);
}

Any Record::Get(std::string_view key) const {
  if (key == "expand") return Any(Expand());
  for (const auto& f : collection_->Fields) {
    if (const GetterFinder* finder = f->AsGetterFinder()) {
      // Getters come before the stored value, so a field may answer even its own plain name with
      // something other than GetRaw would return.
      if (GetterFunc getter = finder->FindGetter(key)) return getter(*this);
    }
  }
  return GetRaw(key);
}

void Record::Load(const Any::Map& data) {
  // Entries are applied in the map's order, so when two keys reach the same field the later one
  // acts last.
  for (const auto& [k, v] : data) Set(k, v);
}

bool Record::GetBool(std::string_view key) const { return cast::ToBool(Get(key)); }
std::string Record::GetString(std::string_view key) const { return cast::ToString(Get(key)); }
int64_t Record::GetInt(std::string_view key) const { return cast::ToInt(Get(key)); }
double Record::GetFloat(std::string_view key) const { return cast::ToFloat(Get(key)); }

types::DateTime Record::GetDateTime(std::string_view key) const {
  types::DateTime dt;
  dt.Scan(Get(key));
  return dt;
}

types::GeoPoint Record::GetGeoPoint(std::string_view key) const {
  types::GeoPoint p;
  (void)p.Scan(Get(key));  // an unreadable value leaves the point at (0, 0)
  return p;
}

std::vector<std::string> Record::GetStringSlice(std::string_view key) const {
  return list::ToUniqueStringSlice(Get(key));
}

Result<Any> Record::UnmarshalJSONField(std::string_view key) const { return json::parseAny(GetString(key)); }

Any::Map Record::FieldsData() const {
  Any::Map out;
  for (const auto& f : collection_->Fields) {
    std::string name = f->GetName();
    // Read before the name is moved into the map on the next line.
    Any v = Get(name);
    out.insert_or_assign(std::move(name), std::move(v));
  }
  return out;
}

Any::Map Record::CustomData() const {
  Any::Map out;
  // Only data_ is searched, so loaded values are never reported as custom.
  for (auto& [k, v] : data_.GetAll()) {
    if (isInternalKey(k) || collection_->Fields.GetByName(k)) continue;
    out.emplace(k, v);
  }
  return out;
}

Any::Map Record::Expand() const { return expand_ ? storeToMap(*expand_) : Any::Map{}; }

void Record::SetExpand(const Any::Map& expand) {
  // The store is created even for an empty map, after which hasExpandStore is true; MergeExpand
  // with an empty map leaves it absent.
  if (!expand_) expand_ = std::make_unique<store::Store<Any>>();
  expand_->Reset(mapToStore(expand));
}

void Record::MergeExpand(const Any::Map& expand) {
  if (expand.empty()) return;
  if (!expand_) {
    SetExpand(expand);
    return;
  }
  // The merge works on a copy of the entries and puts them back in one Reset at the end.
  Any::Map merged = storeToMap(*expand_);
  for (const auto& [key, newValue] : expand) {
    auto it = merged.find(key);
    if (it == merged.end() || it->second.isNull()) {
      merged.insert_or_assign(key, newValue);
      continue;
    }
    auto oldRecords = expandRecords(it->second);
    // An old entry that holds no records gives way to the new one, whereas a new entry that holds
    // none is ignored when the old one has records.
    if (!oldRecords) {
      it->second = newValue;
      continue;
    }
    auto newRecords = expandRecords(newValue);
    if (!newRecords) continue;
    // Noted before the entry is overwritten. Single a merged with single a stays a single record;
    // single a with single b becomes the list a, b; a list of one stays a list.
    const bool wasList = it->second.isList() || newValue.isList();
    std::vector<RecordPtr> result = *oldRecords;
    for (const auto& nr : *newRecords) {
      auto same = std::find_if(result.begin(), result.end(), [&](const RecordPtr& r) { return r->Id == nr->Id; });
      if (same != result.end()) {
        // For an equal Id the old record object is kept and only its expansions are merged,
        // recursively. Its field values are not updated, and everyone sharing that record sees the
        // new expansions.
        if (nr->expand_) (*same)->MergeExpand(nr->Expand());
      } else {
        result.push_back(nr);
      }
    }
    // One record stays one record only when both sides were single records
    // that merged into one.
    if (wasList || result.size() != 1) {
      it->second = recordsToAny(result);
    } else {
      it->second = recordToAny(result.front());
    }
  }
  expand_->Reset(mapToStore(merged));
}

RecordPtr Record::ExpandedOne(std::string_view key) const {
  if (!expand_) return nullptr;
  Any v = expand_->Get(key);
  if (auto r = recordFromAny(v)) return r;
  // A list answers with its first item; an empty list gives null.
  if (const auto* list = v.ifList(); list && !list->empty()) return recordFromAny(list->front());
  return nullptr;
}

std::vector<RecordPtr> Record::ExpandedAll(std::string_view key) const {
  if (!expand_) return {};
  Any v = expand_->Get(key);
  if (auto r = recordFromAny(v)) return {r};
  std::vector<RecordPtr> out;
  if (const auto* list = v.ifList()) {
    for (const auto& item : *list) {
      // Items that are not records are skipped here, whereas expandRecords rejects the whole list
      // for one of them.
      if (auto r = recordFromAny(item)) out.push_back(std::move(r));
    }
  }
  return out;
}

RecordPtr Record::Original() const {
  auto r = std::make_shared<Record>(collection_);
  r->originalData_ = originalData_;
  // A record from NewRecord has no loaded "id", so its original stays new and without an id.
  if (auto it = r->originalData_.find("id"); it != r->originalData_.end()) {
    r->Id = cast::ToString(it->second);
    r->MarkAsNotNew();
  }
  return r;
}

RecordPtr Record::Fresh() const {
  auto r = Original();
  // Carried over so that an export of changes from the copy still includes columns an earlier
  // update wrote.
  r->writtenColumns_ = writtenColumns_;
  for (const auto& f : collection_->Fields) {
    const std::string name = f->GetName();
    // The values were already prepared when stored, so they are copied raw, without running
    // setters or preparation again. Custom data, flags and expansions are left behind.
    r->SetRaw(name, GetRaw(name));
  }
  return r;
}

RecordPtr Record::Clone() const {
  auto r = Original();
  // Original took its id from the loaded data, which may lack one or hold an older one.
  r->Id = Id;
  r->exportCustomData_ = exportCustomData_;
  r->ignoreEmailVisibility_ = ignoreEmailVisibility_;
  r->ignoreUnchangedFields_ = ignoreUnchangedFields_;
  r->writtenColumns_ = writtenColumns_;
  for (auto& [k, v] : customVisibility_.GetAll()) r->customVisibility_.Set(k, v);
  for (auto& [k, v] : data_.GetAll()) r->SetRaw(k, v);
  // The copy gets its own store only if this record has one, so hasExpandStore agrees on both.
  if (expand_) r->SetExpand(Expand());
  return r;
}

std::vector<filesystem::FilePtr> Record::GetUnsavedFiles(std::string_view key) const {
  std::string k(key);
  // The suffix is added once, so "docs" and "docs:unsaved" read the same key.
  if (!k.ends_with(":unsaved")) k += ":unsaved";
  Any v = Get(k);
  const auto* list = v.ifList();
  if (!list) return {};
  std::vector<filesystem::FilePtr> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto f = filesystem::fileFromAny(item);
    // A single item that is not a file makes the result empty rather than partial.
    if (!f) return {};
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<filesystem::FilePtr> Record::GetUploadedFiles(std::string_view key) const {
  std::fputs("Please replace GetUploadedFiles with GetUnsavedFiles\n", stderr);
  return GetUnsavedFiles(key);
}

FieldPtr Record::FindFileFieldByFile(std::string_view filename) const {
  for (const auto& f : collection_->Fields) {
    if (f->Type() != "file") continue;
    // GetStringSlice lets fields with one file name and fields with several be searched alike; the
    // first field that holds the exact name wins.
    const auto names = GetStringSlice(f->GetName());
    if (std::find(names.begin(), names.end(), filename) != names.end()) return f;
  }
  return nullptr;
}

Any::Map Record::ReplaceModifiers(const Any::Map& data) const {
  if (data.empty()) return data;
  Any::Map out = data;
  // Setters run on a copy, so this record stays as it is while they still start from its current
  // values.
  auto fresh = Fresh();
  std::vector<std::string> keys;
  keys.reserve(data.size());
  for (const auto& [k, v] : data) keys.push_back(k);
  // Shorter keys go first, so a plain name is set before its modified forms: "total" (5
  // characters) comes before "total+" (6), and the modifier then works on the submitted value.
  // Keys of equal length keep the map's order.
  std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
    return a.size() < b.size();
  });
  for (const auto& key : keys) {
    const Field* f = fresh->SetIfFieldExists(key, data.at(key));
    // A key no field takes stays in the result unchanged.
    if (!f) continue;
    // Erasing comes first because the key may itself be the plain name, which is put back just
    // below. Each further key of the same field overwrites that entry with the latest value.
    out.erase(key);
    const std::string name = f->GetName();
    out.insert_or_assign(name, fresh->Get(name));
  }
  return out;
}

Record& Record::WithCustomData(bool state) {
  exportCustomData_ = state;
  return *this;
}

Record& Record::IgnoreEmailVisibility(bool state) {
  ignoreEmailVisibility_ = state;
  return *this;
}

Record& Record::IgnoreUnchangedFields(bool state) {
  ignoreUnchangedFields_ = state;
  return *this;
}

Record& Record::Hide(std::initializer_list<std::string_view> keys) {
  // Hide and Unhide write the same store, so for one key the last call wins.
  for (auto k : keys) customVisibility_.Set(k, false);
  return *this;
}

Record& Record::Hide(const std::vector<std::string>& keys) {
  for (const auto& k : keys) customVisibility_.Set(k, false);
  return *this;
}

Record& Record::Unhide(std::initializer_list<std::string_view> keys) {
  for (auto k : keys) customVisibility_.Set(k, true);
  return *this;
}

Record& Record::Unhide(const std::vector<std::string>& keys) {
  for (const auto& k : keys) customVisibility_.Set(k, true);
  return *this;
}

bool Record::isVisible(std::string_view key, bool defaultVisible) const {
  // An explicit Hide or Unhide overrides the caller's default in either direction.
  auto [v, found] = customVisibility_.GetOk(key);
  return found ? v : defaultVisible;
}

}  // namespace qs::core
