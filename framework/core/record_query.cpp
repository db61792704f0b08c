// Record queries over a collection's table.

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

// Base of the record lookups in this code, which add their conditions to it. A null collection is
// an error here, so callers that do not read the collection themselves can leave that check to it.
Result<sqldb::SelectQuery> BaseApp::RecordQuery(const CollectionConstPtr& collection) {
  if (!collection) return fail("missing collection");
  QS_ASSIGN_OR_RETURN(auto db, DB());
  const std::string table = collection->Name;
  auto select = db->Select({"{{" + table + "}}.*"});
  const auto timeout = shared_->config.QueryTimeout;
  // The hook runs when the select is turned into a query, so the lock retry also covers conditions
  // added after this call. The timeout is captured by value because the select outlives this
  // function, and the query keeps its database handle alive.
  select.From(table).KeepAlive(db).WithBuildHook(
      [timeout](sqldb::Query& q) { q.WithExecHook(execLockRetry(timeout, kLockRetries)); });
  return select;
}

namespace {

// Texts of the lookup by id, kept per thread for a few tables (no lock).
// RecordQuery's text, the id condition and the limit depend on the table's
// name alone, which is the key, so a renamed collection gets its own text.
// A text is kept only when its build bound the id as its one parameter.
struct KeptByIdTexts {
  struct Text {
    std::string table;
    std::string sql;
    // The name under which the build bound the id; a new id has to be bound under the same name to
    // fit the kept text.
    std::string param;
  };
  static constexpr size_t kKept = 4;
  std::vector<Text> texts;
  // The slot to overwrite next, used only once all slots are taken.
  size_t nextReplaced = 0;

  // The pointer leads into the vector and holds only until the next keep, which may move or
  // overwrite the entries.
  [[nodiscard]] const Text* find(std::string_view table) const {
    for (const auto& t : texts) {
      if (t.table == table) return &t;
    }
    return nullptr;
  }

  // Expects that find has just missed for this table. It does not look for an existing entry, so a
  // second one would take a slot from another table.
  void keep(const std::string& table, const sqldb::Query& built, std::string_view id) {
    const auto& params = built.params();
    // Reuse binds the id alone, so a text with a second parameter would run with that one unbound.
    if (params.size() != 1) return;
    const auto* bound = std::get_if<std::string>(&params.begin()->second.raw());
    if (!bound || *bound != id) return;
    Text text{table, built.SQL(), params.begin()->first};
    if (texts.size() < kKept) {
      texts.push_back(std::move(text));
      return;
    }
    // The slots are replaced in turn, whatever their use: with four tables kept, the fifth takes
    // slot 0, the sixth slot 1 and the ninth slot 0 again.
    texts[nextReplaced] = std::move(text);
    nextReplaced = (nextReplaced + 1) % kKept;
  }
};

KeptByIdTexts& keptByIdTexts() {
  thread_local KeptByIdTexts kept;
  return kept;
}

}  // namespace

// As RecordQuery builds it, without building the text again: the query
// runs on the same builder (a select goes to the same side of the
// database) with the same parameter and the same retry hook.
Result<sqldb::Query> BaseApp::RecordByIdQuery(const CollectionConstPtr& collection, std::string_view id) {
  if (!collection) return fail("missing collection");
  auto& kept = keptByIdTexts();
  if (const auto* text = kept.find(collection->Name)) {
    // The text pointer stays usable here because nothing is kept on this path.
    QS_ASSIGN_OR_RETURN(auto db, DB());
    sqldb::Query q = db->NewQuery(text->sql);
    q.Bind(text->param, std::string(id));
    q.WithExecHook(execLockRetry(shared_->config.QueryTimeout, kLockRetries));
    return q;
  }
  QS_ASSIGN_OR_RETURN(auto select, RecordQuery(collection));
  // The id condition and the limit become part of the kept text, so a change here must still leave
  // the id as the only bound value, or each lookup builds its text anew.
  select.AndWhere(sqldb::HashExp({{collection->Name + ".id", std::string(id)}})).Limit(1);
  sqldb::Query built = select.Build();
  kept.keep(collection->Name, built, id);
  return built;
}

Result<RecordPtr> BaseApp::FindRecordById(const CollectionConstPtr& collection, std::string_view id) {
  // An empty id is reported as a missing row without asking the database.
  if (id.empty()) return fail(sqldb::ErrNoRows);
  QS_ASSIGN_OR_RETURN(auto q, RecordByIdQuery(collection, id));
  QS_ASSIGN_OR_RETURN(auto row, q.One());
  return newRecordFromRow(collection, row);
}

Result<RecordPtr> BaseApp::FindRecordById(std::string_view collectionNameOrId, std::string_view id) {
  QS_ASSIGN_OR_RETURN(auto collection, FindCachedCollectionByNameOrId(collectionNameOrId));
  return FindRecordById(collection, id);
}


}  // namespace qs::core

namespace qs::core {

Result<CollectionConstPtr> BaseApp::resolveCollection(std::string_view nameOrId) {
  return FindCachedCollectionByNameOrId(nameOrId);
}

// Ids without a row are simply absent from the result, and a repeated id gives one record. No
// order is requested, so callers must match the records by id and not by position.
Result<std::vector<RecordPtr>> BaseApp::FindRecordsByIds(const CollectionConstPtr& collection,
                                                         const std::vector<std::string>& ids) {
  if (!collection) return fail("missing collection");
  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(collection));
  std::vector<sqldb::Value> values(ids.begin(), ids.end());
  q.AndWhere(sqldb::In(collection->Name + ".id", std::move(values)));
  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  return newRecordsFromRows(collection, rows);
}

// All conditions must hold together. Null entries are skipped, so an empty list, or one of nulls
// only, returns every record of the collection.
Result<std::vector<RecordPtr>> BaseApp::FindAllRecords(const CollectionConstPtr& collection,
                                                       const std::vector<sqldb::ExprPtr>& exprs) {
  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(collection));
  for (const auto& e : exprs) {
    if (e) q.AndWhere(e);
  }
  QS_ASSIGN_OR_RETURN(auto rows, q.All());
  return newRecordsFromRows(collection, rows);
}


Result<RecordPtr> BaseApp::FindFirstRecordByData(const CollectionConstPtr& collection, std::string_view fieldName,
                                                 const Any& value) {
  if (!collection) return fail("missing collection");
  // Only names of the collection's own fields go on to become a column in the condition.
  if (!collection->Fields.GetByName(fieldName)) return fail("invalid or missing field " + std::string(fieldName));
  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(collection));
  // There is no ordering, so when several rows match, which one is returned is not defined.
  q.AndWhere(sqldb::HashExp({{inflector::Columnify(fieldName), sqldb::fromAny(value)}})).Limit(1);
  QS_ASSIGN_OR_RETURN(auto row, q.One());
  return newRecordFromRow(collection, row);
}

Result<int64_t> BaseApp::CountRecords(const CollectionConstPtr& collection, const std::vector<sqldb::ExprPtr>& exprs) {
  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(collection));
  // Puts the count in place of the record columns while the table and the retry hook stay as
  // RecordQuery set them.
  q.Select({"count(*)"});
  for (const auto& e : exprs) {
    if (e) q.AndWhere(e);
  }
  QS_ASSIGN_OR_RETURN(auto v, q.Scalar());
  return v.toInt();
}

}  // namespace qs::core

namespace qs::core {

Result<RecordPtr> BaseApp::FindAuthRecordByToken(std::string_view token, const std::vector<std::string>& validTypes) {
  if (token.empty()) return fail("missing token");
  // The unverified claims only pick the collection and record whose keys
  // then verify the token; nothing here trusts them.
  auto unverified = security::ParseUnverifiedJWT(token);
  if (unverified.error) return fail(*unverified.error);
  // A claim that is absent or not a string reads as empty and is then refused with the missing
  // ones.
  auto claimText = [&](std::string_view key) -> std::string {
    auto it = unverified.claims.find(key);
    return (it != unverified.claims.end() && it->second.isString()) ? it->second.asString() : std::string();
  };
  const std::string id = claimText("id");
  const std::string collectionId = claimText("collectionId");
  const std::string type = claimText("type");
  if (id.empty() || collectionId.empty() || type.empty()) return fail("missing or invalid token claims");
  // An empty list accepts each type known below. The check comes before the record is loaded, so a
  // token of the wrong type costs no query.
  if (!validTypes.empty() && std::find(validTypes.begin(), validTypes.end(), type) == validTypes.end()) {
    std::string joined;
    for (size_t i = 0; i < validTypes.size(); ++i) {
      if (i) joined += ",";
      joined += validTypes[i];
    }
    return fail("invalid token type " + textfmt::quote(type) + ", expects " + textfmt::quote(joined));
  }
  QS_ASSIGN_OR_RETURN(auto record, FindRecordById(collectionId, id));
  const auto& c = *record->Collection();
  if (!c.IsAuth()) return fail("the token is not associated to an auth collection record");
  // The type picks the secret, so a token that claims another type than it was signed for fails
  // the check below when the two secrets differ.
  const TokenConfig* config = nullptr;
  if (type == "auth") config = &c.AuthToken;
  else if (type == "file") config = &c.FileToken;
  else if (type == "emailChange") config = &c.EmailChangeToken;
  else if (type == "verification") config = &c.VerificationToken;
  else if (type == "passwordReset") config = &c.PasswordResetToken;
  else return fail("unknown token type " + type);
  // The key is the record's token key followed by the secret of the type, so changing either one
  // makes earlier tokens fail. The signature covers the same claims that chose the record, which
  // is why the record may be returned only after this line.
  QS_TRY(security::ParseJWT(token, record->TokenKey() + config->Secret));
  return record;
}

Result<RecordPtr> BaseApp::FindAuthRecordByEmail(const CollectionConstPtr& collection, std::string_view email) {
  if (!collection) return fail("missing collection");
  if (!collection->IsAuth()) return fail(textfmt::quote(collection->Name) + " is not an auth collection");
  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(collection));
  auto index = dbutils::FindSingleColumnUniqueIndex(collection->Indexes, "email");
  if (index && textfmt::equalFold(index->Columns.front().Collate, "nocase")) {
    q.AndWhere(sqldb::NewExp("[[email]] = {:email} COLLATE NOCASE", {{"email", std::string(email)}}));
  } else {
    q.AndWhere(sqldb::HashExp({{"email", std::string(email)}}));
  }
  q.Limit(1);
  QS_ASSIGN_OR_RETURN(auto row, q.One());
  return newRecordFromRow(collection, row);
}

}  // namespace qs::core
