/*
 * Converts collections between database rows, JSON text and Any values, and gives new ones their
 * ids, system fields and indexes. Loading runs ScanRow and then PostScan, which turns the raw
 * options column into typed auth or view options; DBExport produces the column values for the way
 * back. JSON for a blank new collection first goes through the constructor for its type, so the
 * document's values land on top of the defaults. Type, Name and Id have to be set before the
 * default fields are added, because the generated index statements embed the name and id.
 */
#include "framework/core/collection.h"

#include <boost/json.hpp>

#include "framework/core/app.h"
#include "framework/core/collection_json.h"
#include "framework/core/crc32.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_email.h"
#include "framework/core/field_password.h"
#include "framework/core/field_text.h"
#include "framework/core/settings.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/json/json.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/value.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

namespace bj = boost::json;

constexpr std::string_view kFieldNameId = "id";
constexpr std::string_view kFieldNamePassword = "password";
constexpr std::string_view kFieldNameTokenKey = "tokenKey";
constexpr std::string_view kFieldNameEmail = "email";
constexpr std::string_view kFieldNameEmailVisibility = "emailVisibility";
constexpr std::string_view kFieldNameVerified = "verified";

constexpr size_t kMaxIndexNameBytes = 64;
constexpr int kMaxIdSuffix = 999;

// The id depends on type and name alone, joined without a separator: "base" and "posts" hash as
// "baseposts". The same pair therefore gives the same id each time, and updateGeneratedIdIfExists
// has to deal with an id that is already taken.
std::string generatedCollectionId(std::string_view type, std::string_view name) {
  std::string text(type);
  text.append(name);
  return "qsc_" + crc32Checksum(text);
}

// Null means either that the name is missing or that the field has another type, so callers take
// their "add" branch in both cases.
template <class T>
std::shared_ptr<T> fieldOfType(const FieldsList& fields, std::string_view name) {
  return std::dynamic_pointer_cast<T>(fields.GetByName(name));
}

// An unset rule becomes a null value and an empty rule stays an empty text. ruleColumn keeps the
// same distinction when reading, so the two survive a round trip.
Any ruleValue(const std::optional<std::string>& rule) { return rule ? Any(*rule) : Any(); }

std::optional<std::string> ruleColumn(const sqldb::Row& row, std::string_view column) {
  const sqldb::Value& v = row[column];
  if (v.isNull()) return std::nullopt;
  return v.toText();
}

// Empty text and a JSON null both give an empty list. One item that isn't a string fails the whole
// column, so no partial list is returned.
Result<std::vector<std::string>> indexesColumn(const sqldb::Row& row) {
  const std::string text = row["indexes"].toText();
  std::vector<std::string> out;
  if (text.empty()) return out;
  QS_ASSIGN_OR_RETURN(bj::value doc, json::parse(text));
  if (doc.is_null()) return out;
  if (!doc.is_array()) return fail("json: cannot unmarshal the indexes column into a list of texts");
  for (const auto& item : doc.get_array()) {
    if (!item.is_string()) return fail("json: cannot unmarshal the indexes column into a list of texts");
    out.emplace_back(item.get_string());
  }
  return out;
}

// "type", "name" and "id" of a collection object (keys without regard to
// letter case, the last of duplicates winning).
struct Identity {
  std::string type;
  std::string name;
  std::string id;
};

// Checks only the three members it needs and ignores other keys, whatever their type. A missing
// key leaves its text empty.
Result<Identity> readIdentity(const bj::value& doc) {
  if (!doc.is_object()) return fail("json: cannot unmarshal a non-object value into a collection");
  Identity out;
  for (const auto& member : doc.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    std::string* target = nullptr;
    if (textfmt::equalFold(key, "type")) {
      target = &out.type;
    } else if (textfmt::equalFold(key, "name")) {
      target = &out.name;
    } else if (textfmt::equalFold(key, "id")) {
      target = &out.id;
    }
    // A null counts as not given and doesn't clear an earlier duplicate: {"name":"a","NAME":null}
    // still yields "a".
    if (!target || member.value().is_null()) continue;
    if (!member.value().is_string()) {
      return fail("json: cannot unmarshal a non-string value into field " + std::string(key) + " of type string");
    }
    *target = std::string(member.value().get_string());
  }
  return out;
}

}  // namespace

// --- decoding ------------------------------------------------------------------------

bool Collection::GuardsEmail() const {
  // A view has no guaranteed fields, so it qualifies only if it exposes both columns with the
  // expected types. An email column without a bool emailVisibility beside it gives false.
  if (IsAuth()) return true;
  if (!IsView()) return false;
  const FieldPtr email = Fields.GetByName(kFieldNameEmail);
  const FieldPtr visibility = Fields.GetByName(kFieldNameEmailVisibility);
  return email && email->Type() == kFieldTypeEmail && visibility && visibility->Type() == kFieldTypeBool;
}

// Fails if the fields, indexes or options can't be decoded. Members read before the failure
// already hold the row's values by then, so a caller should not go on using the collection after
// an error.
Status Collection::ScanRow(const sqldb::Row& row) {
  Id = row["id"].toText();
  System = row["system"].toBool();
  Type = row["type"].toText();
  Name = row["name"].toText();
  QS_TRY(Fields.Scan(row["fields"].toAny()));
  QS_ASSIGN_OR_RETURN(Indexes, indexesColumn(row));
  ListRule = ruleColumn(row, "listRule");
  ViewRule = ruleColumn(row, "viewRule");
  CreateRule = ruleColumn(row, "createRule");
  UpdateRule = ruleColumn(row, "updateRule");
  DeleteRule = ruleColumn(row, "deleteRule");
  RawOptions = row["options"].toText();
  Created = types::DateTime::parse(row["created"].toText());
  Updated = types::DateTime::parse(row["updated"].toText());
  // The row is the whole state: options not in the column stay at zero.
  static_cast<CollectionAuthOptions&>(*this) = CollectionAuthOptions();
  static_cast<CollectionViewOptions&>(*this) = CollectionViewOptions();
  // Has to follow the resets above, since it fills the typed options from RawOptions.
  return PostScan();
}

// The collection stops counting as new even if decoding fails later on. Base collections and empty
// raw options return early, leaving the typed options as they were.
Status Collection::PostScan() {
  MarkAsNotNew();
  if (RawOptions.empty() || (!IsAuth() && !IsView())) return ok();
  QS_ASSIGN_OR_RETURN(bj::value doc, json::parse(RawOptions));
  if (IsView()) return decodeViewOptions(doc, *this);
  // Works on a copy of the auth options part and assigns it back only once both decoding and
  // opening the secrets have succeeded, so an error leaves the current options untouched.
  CollectionAuthOptions options = *this;
  QS_TRY(decodeAuthOptions(doc, options));
  QS_TRY(openAuthOptionsSecrets(options, collectionSecretsKey()));
  static_cast<CollectionAuthOptions&>(*this) = std::move(options);
  return ok();
}

namespace {

// The defaults depend on the type, so a new collection without one has its identity read first and
// is then replaced as a whole by a freshly constructed one. A collection that is already saved or
// typed skips this and is decoded in place.
Status unmarshalCollection(Collection& c, const bj::value& doc) {
  if (c.IsNew() && c.Type.empty()) {
    QS_ASSIGN_OR_RETURN(Identity identity, readIdentity(doc));
    CollectionPtr fresh = NewCollection(identity.type, std::move(identity.name), std::move(identity.id));
    c = *fresh;
  }
  return decodeCollectionObject(doc, c);
}

}  // namespace

Status Collection::UnmarshalJSON(std::string_view text) {
  QS_ASSIGN_OR_RETURN(bj::value doc, json::parse(text));
  return unmarshalCollection(*this, doc);
}

// Goes through the same JSON value path as UnmarshalJSON, so both inputs follow the same rules for
// defaults.
Status Collection::UnmarshalAny(const Any& object) { return unmarshalCollection(*this, json::fromAny(object)); }

// --- encoding ------------------------------------------------------------------------

Result<std::string> Collection::MarshalJSON() const { return marshalCollectionJSON(*this); }

// Has no way to report an error, so a failed encoding comes back as an empty text.
std::string Collection::String() const {
  auto text = MarshalJSON();
  return text ? std::move(*text) : std::string();
}

// Takes the detour through JSON text so that the value has the same shape as MarshalJSON output.
// Failure in either step gives a null value.
Any Collection::toAny() const {
  auto text = MarshalJSON();
  if (!text) return Any();
  auto value = json::parseAny(*text);
  return value ? std::move(*value) : Any();
}

// Fields, indexes and options are exported as JSON text inside their columns, not as nested
// values. A base collection has no options and exports "{}". The first failing step ends the
// export with its error.
Result<Any::Map> Collection::DBExport(App& app) {
  std::string options = "{}";
  if (IsAuth()) {
    // Sealing changes the options in place, so it is done on a copy and the live collection keeps
    // its readable values.
    CollectionAuthOptions sealed = *this;
    std::string key = settingsEncryptionKey(app.EncryptionEnv());
    if (key.empty()) key = collectionSecretsKey();
    QS_TRY(sealAuthOptionsSecrets(sealed, key));
    QS_ASSIGN_OR_RETURN(options, marshalAuthOptionsJSON(sealed));
  } else if (IsView()) {
    QS_ASSIGN_OR_RETURN(options, marshalViewOptionsJSON(*this));
  }
  QS_ASSIGN_OR_RETURN(std::string fields, Fields.MarshalJSON());
  Any::List indexList;
  indexList.reserve(Indexes.size());
  for (const auto& idx : Indexes) indexList.emplace_back(idx);
  QS_ASSIGN_OR_RETURN(std::string indexes, json::marshal(Any(std::move(indexList))));

  return Any::Map{
      {"id", Any(Id)},
      {"type", Any(Type)},
      {"listRule", ruleValue(ListRule)},
      {"viewRule", ruleValue(ViewRule)},
      {"createRule", ruleValue(CreateRule)},
      {"updateRule", ruleValue(UpdateRule)},
      {"deleteRule", ruleValue(DeleteRule)},
      {"name", Any(Name)},
      {"fields", Any(std::move(fields))},
      {"indexes", Any(std::move(indexes))},
      {"system", Any(System)},
      {"created", Any(Created.String())},
      {"updated", Any(Updated.String())},
      {"options", Any(std::move(options))},
  };
}

// --- indexes ---------------------------------------------------------------------------

std::string Collection::GetIndex(std::string_view name) const {
  // Returns the stored statement unchanged. Statements whose name can't be parsed are skipped, so
  // an empty name matches nothing.
  for (const auto& idx : Indexes) {
    const dbutils::Index parsed = dbutils::ParseIndex(idx);
    if (!parsed.IndexName.empty() && textfmt::equalFold(parsed.IndexName, name)) return idx;
  }
  return "";
}

void Collection::RemoveIndex(std::string_view name) {
  for (auto it = Indexes.begin(); it != Indexes.end(); ++it) {
    const dbutils::Index parsed = dbutils::ParseIndex(*it);
    if (!parsed.IndexName.empty() && textfmt::equalFold(parsed.IndexName, name)) {
      // Erasing invalidates the iterator, so the loop has to end here; only the first match is
      // removed.
      Indexes.erase(it);
      return;
    }
  }
}

// Replaces an index of the same name, ignoring letter case, and puts the new one at the end.
// Columns and where are inserted as written, so the caller supplies the quoting: on "posts", a
// unique "idx_a" over "`a`, `b`" becomes CREATE UNIQUE INDEX `idx_a` ON `posts` (`a`, `b`).
void Collection::AddIndex(std::string_view name, bool unique, std::string_view columns, std::string_view where) {
  RemoveIndex(name);
  std::string stmt = "CREATE ";
  if (unique) stmt += "UNIQUE ";
  stmt += "INDEX `";
  stmt += name;
  stmt += "` ON `";
  stmt += Name;
  stmt += "` (";
  stmt += columns;
  stmt += ")";
  if (!where.empty()) {
    stmt += " WHERE ";
    stmt += where;
  }
  Indexes.push_back(std::move(stmt));
}

// Uses the id as suffix, then the name, then ten random characters, in which case repeated calls
// give different names. Field "email" with id "qsc_1" gives "idx_email_qsc_1". The result is cut
// at 64 bytes; "idx_tokenKey_" takes 13 of them and leaves 51 for the suffix.
std::string fieldIndexName(const Collection& c, std::string_view fieldName) {
  std::string suffix = c.Id;
  if (suffix.empty()) suffix = c.Name;
  if (suffix.empty()) suffix = security::PseudorandomStringWithAlphabet(10, "abcdefghijklmnopqrstuvwxyz0123456789");
  std::string name = "idx_" + std::string(fieldName) + "_" + suffix;
  if (name.size() > kMaxIndexNameBytes) name.resize(kMaxIndexNameBytes);
  return name;
}

// --- ids -------------------------------------------------------------------------------

void Collection::initDefaultId() {
  if (!Id.empty()) return;
  Id = generatedCollectionId(Type, Name);
  // Remembered so that updateGeneratedIdIfExists can tell a generated id from one the caller
  // chose, which it must not change.
  autogeneratedId_ = Id;
}

// Recomputes the id from the current type and name, so a rename since construction counts too. If
// the base id is taken it tries the base with 2 appended, then 3, up to 999.
void Collection::updateGeneratedIdIfExists(App& app) {
  if (!IsNew() || Id.empty() || Id != autogeneratedId_) return;

  const std::string base = generatedCollectionId(Type, Name);
  std::string candidate = base;
  for (int i = 2; i <= kMaxIdSuffix; ++i) {
    auto query = app.CollectionQuery();
    if (!query) break;
    query->Select({"(1)"}).AndWhere(sqldb::HashExp({{"id", candidate}})).Limit(1);
    if (!query->One()) break;  // free (or the lookup failed)
    candidate = base + std::to_string(i);
  }
  if (candidate == Id) return;

  // Generated index names contain the old id, so they have to follow the change. Statements whose
  // name doesn't contain it are left exactly as written instead of being rebuilt.
  for (auto& idx : Indexes) {
    dbutils::Index parsed = dbutils::ParseIndex(idx);
    std::string renamed = textfmt::replaceAll(parsed.IndexName, Id, candidate);
    if (renamed == parsed.IndexName) continue;
    parsed.IndexName = std::move(renamed);
    idx = parsed.Build();
  }
  Id = candidate;
}

// --- default fields -------------------------------------------------------------------

namespace {

// An existing text field has its system flags forced but keeps its own length limits and any
// pattern already set.
void initIdField(Collection& c) {
  if (auto field = fieldOfType<TextField>(c.Fields, kFieldNameId)) {
    field->System = true;
    field->Required = true;
    field->PrimaryKey = true;
    field->Hidden = false;
    if (field->Pattern.empty()) field->Pattern = std::string(kDefaultIdPattern);
    return;
  }
  auto field = std::make_shared<TextField>();
  field->Name = std::string(kFieldNameId);
  field->System = true;
  field->PrimaryKey = true;
  field->Required = true;
  // Both limits match the 15 characters that AutogeneratePattern produces; change them together,
  // or generated ids would fall outside the limits.
  field->Min = 15;
  field->Max = 15;
  field->Pattern = std::string(kDefaultIdPattern);
  field->AutogeneratePattern = "[a-z0-9]{15}";
  // Put first, then every existing field re-added after it by the list's
  // own rule.
  FieldsList fields;
  fields.Add(field);
  for (const auto& existing : c.Fields) fields.Add(existing);
  c.Fields = std::move(fields);
}

// Flags are enforced on an existing field too, but the minimum length of 8 is set only on a newly
// added one, so a configured limit survives.
void initPasswordField(Collection& c) {
  if (auto field = fieldOfType<PasswordField>(c.Fields, kFieldNamePassword)) {
    field->System = true;
    field->Hidden = true;
    field->Required = true;
    return;
  }
  auto field = std::make_shared<PasswordField>();
  field->Name = std::string(kFieldNamePassword);
  field->System = true;
  field->Hidden = true;
  field->Required = true;
  field->Min = 8;
  c.Fields.Add(field);
}

void initTokenKeyField(Collection& c) {
  if (auto field = fieldOfType<TextField>(c.Fields, kFieldNameTokenKey)) {
    field->System = true;
    field->Hidden = true;
    field->Required = true;
  } else {
    auto added = std::make_shared<TextField>();
    added->Name = std::string(kFieldNameTokenKey);
    added->System = true;
    added->Hidden = true;
    added->Required = true;
    // The generated key of 50 characters has to stay within these limits of 30 and 60.
    added->Min = 30;
    added->Max = 60;
    added->AutogeneratePattern = "[a-zA-Z0-9]{50}";
    c.Fields.Add(added);
  }
  // Checked for existing and added fields alike, so a collection that brings its own tokenKey
  // field still gets the unique index. An existing unique index on that single column is accepted
  // under whatever name it has.
  if (!dbutils::FindSingleColumnUniqueIndex(c.Indexes, kFieldNameTokenKey)) {
    c.Indexes.push_back("CREATE UNIQUE INDEX `" + fieldIndexName(c, kFieldNameTokenKey) + "` ON `" + c.Name + "` (`" +
                        std::string(kFieldNameTokenKey) + "`)");
  }
}

// Required is set only on a newly added field; an existing one keeps its setting and may be
// optional.
void initEmailField(Collection& c) {
  if (auto field = fieldOfType<EmailField>(c.Fields, kFieldNameEmail)) {
    field->System = true;
    field->Hidden = false;
  } else {
    auto added = std::make_shared<EmailField>();
    added->Name = std::string(kFieldNameEmail);
    added->System = true;
    added->Required = true;
    c.Fields.Add(added);
  }
  if (!dbutils::FindSingleColumnUniqueIndex(c.Indexes, kFieldNameEmail)) {
    const std::string column(kFieldNameEmail);
    // The WHERE clause leaves empty emails out of the index, so several records without an email
    // can coexist while real addresses stay unique.
    c.Indexes.push_back("CREATE UNIQUE INDEX `" + fieldIndexName(c, kFieldNameEmail) + "` ON `" + c.Name + "` (`" +
                        column + "`) WHERE `" + column + "` != ''");
  }
}

void initSystemBoolField(Collection& c, std::string_view name) {
  if (auto field = fieldOfType<BoolField>(c.Fields, name)) {
    field->System = true;
    return;
  }
  auto added = std::make_shared<BoolField>();
  added->Name = std::string(name);
  added->System = true;
  c.Fields.Add(added);
}

}  // namespace

// The call order sets the order of newly added fields. Each helper looks for its field first, so a
// collection that already has them only gets its flags enforced. Views get nothing here, as
// neither branch applies to them.
void Collection::initDefaultFields() {
  if (IsBase()) {
    initIdField(*this);
  } else if (IsAuth()) {
    initIdField(*this);
    initPasswordField(*this);
    initTokenKeyField(*this);
    initEmailField(*this);
    initSystemBoolField(*this, kFieldNameEmailVisibility);
    initSystemBoolField(*this, kFieldNameVerified);
  }
}

// --- constructors ------------------------------------------------------------------

CollectionPtr NewBaseCollection(std::string name, std::string id) {
  auto c = std::make_shared<Collection>();
  c->Name = std::move(name);
  c->Type = std::string(kCollectionTypeBase);
  c->Id = std::move(id);
  // Must run before initDefaultFields, which uses the id in index names. An id passed by the
  // caller is kept.
  c->initDefaultId();
  c->initDefaultFields();
  return c;
}

CollectionPtr NewAuthCollection(std::string name, std::string id) {
  auto c = std::make_shared<Collection>();
  c->Name = std::move(name);
  c->Type = std::string(kCollectionTypeAuth);
  c->Id = std::move(id);
  c->initDefaultId();
  c->initDefaultFields();
  c->setDefaultAuthOptions();
  return c;
}

CollectionPtr NewViewCollection(std::string name, std::string id) {
  auto c = std::make_shared<Collection>();
  c->Name = std::move(name);
  c->Type = std::string(kCollectionTypeView);
  c->Id = std::move(id);
  c->initDefaultId();
  c->initDefaultFields();
  return c;
}

// A type that is neither auth nor view, including an empty one, gives a base collection instead of
// an error.
CollectionPtr NewCollection(std::string_view type, std::string name, std::string id) {
  if (type == kCollectionTypeAuth) return NewAuthCollection(std::move(name), std::move(id));
  if (type == kCollectionTypeView) return NewViewCollection(std::move(name), std::move(id));
  return NewBaseCollection(std::move(name), std::move(id));
}

}  // namespace qs::core
