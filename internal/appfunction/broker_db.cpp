// The broker's database operations: reads and writes of app records under
// the function's database grant, in caller mode with the access rules of
// the user who caused the invocation, in service mode with the app's own
// authority. Every write passes the framework's full save and delete
// chains in a transaction of its own; every filter value is bound as a
// query parameter.

#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "framework/core/collection.h"
#include "framework/core/field.h"
#include "framework/core/record.h"
#include "framework/core/record_field_resolver.h"
#include "framework/core/request_info.h"
#include "framework/tools/json/json.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/sqldb/value.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/broker.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/validation.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// Returned from inside a transaction to roll it back. The code after the transaction recognises it
// and answers with a denial, while an error it does not recognise becomes a database error.
constexpr qs::Sentinel ErrRuleDenied{"record rule denied operation"};
constexpr qs::Sentinel ErrAtomicResultTooLarge{"atomic batch result exceeds its stored size"};
// The list queries ask for one row more than this, 501, so an overflow shows without counting the
// whole selection.
constexpr int64_t kListWindow = 500;
constexpr size_t kMaxWriteMembers = 100;
constexpr size_t kMaxValueBytes = 1048576;
constexpr size_t kMaxAtomicOperations = 20;
constexpr size_t kMaxIdempotencyKeyBytes = 200;

// Exactly 15 lowercase letters or digits. The pattern is compiled once, and an id of another shape
// is refused before it reaches a query.
bool validRecordId(std::string_view id) {
  static const RE2 kId("^[a-z0-9]{15}$");
  return RE2::FullMatch(id, kId);
}

// Guards filter and sort fields as well as output names would need: filtering or ordering by a
// hidden field would reveal its value through the rows returned. An unknown name and a hidden one
// both give false, so the caller cannot tell them apart.
bool readableField(const core::Collection& c, std::string_view name) {
  if (name == "password" || name == "tokenKey") return false;
  auto f = c.Fields.GetByName(name);
  return f && !f->GetHidden();
}

// Stricter than readableField: system fields are refused too, and so are the two account flags
// named here, whatever their definition says.
bool writableMember(const core::Collection& c, std::string_view name) {
  if (name == "password" || name == "tokenKey" || name == "verified" || name == "emailVisibility") return false;
  auto f = c.Fields.GetByName(name);
  return f && !f->GetHidden() && !f->GetSystem();
}

// Returns the problem, so an empty optional means the values are acceptable and callers test it in
// the negative. It stops at the first bad field; 100 fields pass and 101 do not.
std::optional<std::string> validateWriteValues(const core::Collection& c, const qs::Any::Map& values) {
  if (values.empty() || values.size() > kMaxWriteMembers) return "write values must contain 1\u2013100 fields";
  for (const auto& [name, value] : values) {
    if (!writableMember(c, name)) {
      return fmt::format("field {} is not writable from a function", qs::textfmt::quote(name));
    }
    // The limit applies to the JSON encoding, not to the raw value: a plain string of 1048576
    // characters gains two quotes, comes to 1048578 bytes and is refused.
    auto encoded = qs::json::marshal(value);
    if (!encoded || encoded->size() > kMaxValueBytes) {
      return fmt::format("field {} is invalid or too large", qs::textfmt::quote(name));
    }
  }
  return std::nullopt;
}

// A number outside the range is replaced by the fallback, not clamped to the nearer bound: a
// perPage of 500 becomes 30, not 100. Fractions inside the range are cut, so 2.9 gives 2.
int64_t boundedNumber(const qs::Any* v, int64_t lo, int64_t hi, int64_t fallback) {
  if (!v || !(v->isInt() || v->isDouble())) return fallback;
  const double d = v->numberAsDouble();
  // Has to precede the cast, because converting NaN or a double beyond the int64 range to an
  // integer is undefined behaviour.
  if (!std::isfinite(d) || d < static_cast<double>(lo) || d > static_cast<double>(hi)) return fallback;
  return static_cast<int64_t>(d);
}

// The field's column named with its table: a caller's list rule may join
// other tables, whose columns would make a bare name ambiguous.
std::string tableColumn(const core::Collection& c, std::string_view field) {
  // For a collection posts and a field title this gives {{posts}}.[[title]]. The field becomes
  // part of the SQL text, so callers pass either the literal id or a name that readableField has
  // accepted.
  return "{{" + c.Name + "}}.[[" + std::string(field) + "]]";
}

// One condition on the field's column, its values bound.
qs::Result<qs::sqldb::ExprPtr> compileWhere(const core::Collection& c, const qs::Any::Map& where) {
  const std::string field = textMember(where, "field");
  // Comes before the column is built, since the field name cannot be bound as a parameter and goes
  // into the SQL text itself.
  if (!readableField(c, field)) return qs::fail("invalid filter field");
  const std::string op = textMember(where, "op");
  const std::string column = tableColumn(c, field);
  if (op == "isNull") return qs::sqldb::NewExp(column + " IS NULL");
  if (op == "isNotNull") return qs::sqldb::NewExp(column + " IS NOT NULL");
  const qs::Any* value = member(where, "value");
  const qs::Any none;
  // A missing value is replaced by an empty one, so the branches below can dereference the pointer
  // without a check of their own.
  if (!value) value = &none;
  static const std::map<std::string, std::string, std::less<>> kCompare = {
      {"eq", "="}, {"ne", "!="}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
  // The operator text comes from the fixed table and never from the input. With field age, op gte
  // and value 18 the condition is the age column followed by >= {:v}, with 18 bound to v.
  if (auto it = kCompare.find(op); it != kCompare.end()) {
    return qs::sqldb::NewExp(column + " " + it->second + " {:v}", {{"v", qs::sqldb::fromAny(*value)}});
  }
  if (op == "in") {
    // Accepts 1 to 100 entries. An empty list is refused as invalid instead of being turned into a
    // condition.
    if (!value->isList() || value->asList().empty() || value->asList().size() > 100) return qs::fail("invalid in filter");
    std::vector<qs::sqldb::Value> values;
    values.reserve(value->asList().size());
    for (const auto& v : value->asList()) values.push_back(qs::sqldb::fromAny(v));
    return qs::sqldb::In(c.Name + "." + field, std::move(values));
  }
  return qs::fail("invalid filter operator");
}

// Works on a clone so that lifting the e-mail visibility setting does not stick to the record
// passed in, which the caller may go on using.
qs::Any exportRecord(const core::Record& record, bool alwaysEmail, const core::RecordPtr& caller) {
  auto copy = record.Clone();
  // Compares the collection as well as the record id, because an id identifies a record only
  // within its collection.
  const bool own = caller && caller->Id == record.Id && caller->Collection()->Id == record.Collection()->Id;
  if (alwaysEmail || own) copy->IgnoreEmailVisibility(true);
  return qs::Any(copy->PublicExport());
}

// The lineages every record write of a function carries while it runs: the
// record triggers it fires continue this invocation's chain of functions
// instead of starting a new one, and the webhook outbox continues the
// payload's chain of webhook deliveries.
class writeContext {
 public:
  // Both scopes take effect on construction and end with the object, so it has to be a named local
  // that outlives the writes; a temporary would end before the first of them.
  explicit writeContext(const Invocation& inv) : lineage_(inv.Lineage), webhooks_(inv.Payload.WebhookLineage) {}

 private:
  LineageScope lineage_;
  eventlineage::WebhookLineageScope webhooks_;
};

}  // namespace

// Checks run from the general to the specific: the declared mode, the input's shape, then the
// collection, the caller and the operation. Atomic batches branch off early because they name a
// collection per operation. Failures that repeating the call would not cure are returned with true
// as the last argument, storage failures with false.
CapabilityOutcome CapabilityBroker::database(const ExecContext&, std::string_view op, std::string_view input) {
  const DatabaseCapability& grant = inv_.CapturedCapabilities.Database;
  if (grant.Mode != "caller" && grant.Mode != "service") {
    return capabilityFailure("capability-denied", "Database access is not declared for this function.", true);
  }
  const bool service = grant.Mode == "service";
  auto decoded = objectFromRaw(input);
  if (!decoded) return invalidInput();
  const qs::Any::Map& in = *decoded;
  // Declared ahead of the branches so that it covers the writes of each of them, and it stays
  // alive until the method returns.
  const writeContext scope(inv_);

  if (op == "db.atomic") {
    // The batch evaluates no collection access rules, so it is open only to functions that act
    // with the app's own authority.
    if (!service) return capabilityFailure("capability-denied", "Atomic batches require service database authority.", true);
    const qs::Any* ops = member(in, "operations");
    if (!ops || !ops->isList() || ops->asList().empty() || ops->asList().size() > kMaxAtomicOperations) {
      return invalidInput();
    }
    std::string key;
    if (const qs::Any* options = member(in, "options"); options && options->isMap()) {
      key = textMember(options->asMap(), "idempotencyKey");
    }
    // Without a key of its own each batch of an execution gets one: the
    // invocation id and the batch's ordinal, so a retried attempt finds its
    // earlier batches and a second batch in one execution still runs.
    if (key.empty()) key = fmt::format("{}:atomic:{}", inv_.InvocationID, atomicOrdinal_++);
    if (key.size() > kMaxIdempotencyKeyBytes) return invalidInput();
    // The function id keeps equal keys of different functions apart. The zero byte marks where the
    // id ends: without it, function ab with key c and function a with key bc would hash the same
    // text.
    std::string storedKey = inv_.FunctionID;
    storedKey.push_back('\0');
    storedKey += key;
    // The hash gives the stored key a fixed length of 64 hex characters, however long the given
    // key is.
    storedKey = qs::security::SHA256Hex(storedKey);
    // Lives outside the transaction because it is filled in one of two ways, from the stored row
    // or by running the operations, and is returned after the commit.
    qs::Any::List results;
    auto st = app_.RunInTransaction([&](core::App& tx) -> qs::Status {
      QS_ASSIGN_OR_RETURN(auto keys, tx.FindCachedCollectionByNameOrId(kAtomicKeysCollection));
      // A known key ends the batch here with the result of its first run. The key alone decides:
      // the operations sent this time are neither run nor compared with the earlier ones.
      if (auto stored = tx.FindFirstRecordByData(keys, "key", qs::Any(storedKey))) {
        auto parsed = qs::json::parseAny((*stored)->GetString("result"));
        // Failing is the cautious choice here: the row shows that the batch has already committed,
        // so running it again would repeat its writes.
        if (!parsed || !parsed->isList()) return qs::fail("stored atomic result is unreadable");
        results = parsed->asList();
        return qs::ok();
      }
      // The operations run in the given order in one transaction, so a later one sees the writes
      // of those before it, and any failure undoes them all.
      for (const auto& opValue : ops->asList()) {
        if (!opValue.isMap()) return qs::fail("invalid atomic operation");
        const auto& o = opValue.asMap();
        const std::string name = textMember(o, "collection");
        // Checked for each operation, since one batch may span several collections. The name has
        // to pass both the function's own grant and the general limit on collections.
        if (!grantedName(grant.Collections, name) || !allowedCollection(name)) return qs::fail(ErrRuleDenied);
        auto collection = tx.FindCachedCollectionByNameOrId(name);
        if (!collection || (*collection)->System) return qs::fail(ErrRuleDenied);
        const std::string type = textMember(o, "type");
        const std::string id = textMember(o, "id");
        const qs::Any* values = member(o, "values");
        // Worked out before the type is known, but only create and update look at it; a delete may
        // carry no values at all. The negation is right because validateWriteValues returns a
        // problem, not a success.
        const bool valuesOk = values && values->isMap() && !validateWriteValues(**collection, values->asMap());
        if (type == "create") {
          if (!valuesOk) return qs::fail("invalid atomic create");
          auto record = core::NewRecord(*collection);
          for (const auto& [k, v] : values->asMap()) record->Set(k, v);
          QS_TRY(tx.Save(record));
          results.push_back(exportRecord(*record, true, nullptr));
        } else if (type == "update") {
          if (!validRecordId(id) || !valuesOk) return qs::fail("invalid atomic update");
          QS_ASSIGN_OR_RETURN(auto record, tx.FindRecordById(*collection, id));
          for (const auto& [k, v] : values->asMap()) record->Set(k, v);
          QS_TRY(tx.Save(record));
          results.push_back(exportRecord(*record, true, nullptr));
        } else if (type == "delete") {
          if (!validRecordId(id)) return qs::fail("invalid atomic delete");
          QS_ASSIGN_OR_RETURN(auto record, tx.FindRecordById(*collection, id));
          QS_TRY(tx.Delete(record));
          // An empty entry keeps the positions aligned: the result at index i belongs to the
          // operation at index i.
          results.push_back(qs::Any());
        } else {
          return qs::fail("invalid atomic operation");
        }
      }
      // The key's row is saved last and in the same transaction as the writes, so a stored key
      // means that the whole batch took effect and a failed batch leaves its key free for a retry.
      auto row = core::NewRecord(keys);
      row->Set("key", qs::Any(storedKey));
      QS_ASSIGN_OR_RETURN(auto text, qs::json::marshal(qs::Any(results)));
      // A result the key's row cannot hold would fail this last save on
      // every attempt: the batch is refused for good before it commits.
      if (static_cast<int64_t>(text.size()) > kMaxAtomicResultBytes) return qs::fail(ErrAtomicResultTooLarge);
      row->Set("result", qs::Any(text));
      return tx.Save(row);
    });
    if (!st) {
      // Both sentinels mark outcomes that another attempt would meet again, so they are told apart
      // from other errors before the general failure is returned.
      if (qs::is(st.error(), ErrRuleDenied)) {
        return capabilityFailure("capability-denied", "Atomic batch exceeds the declared database grant.", true);
      }
      if (qs::is(st.error(), ErrAtomicResultTooLarge)) {
        return capabilityFailure("result-too-large", "Atomic batch result exceeds 32 MiB.", true);
      }
      return capabilityFailure("database-error", "Atomic database batch failed.", false);
    }
    return CapabilityOutcome{qs::Any(std::move(results)), std::nullopt};
  }

  // From here on the call concerns a single collection, and the name has to pass the same two
  // checks as in a batch.
  const std::string name = textMember(in, "collection");
  if (!grantedName(grant.Collections, name) || !allowedCollection(name)) {
    return capabilityFailure("capability-denied", "Collection is not declared for this function.", true);
  }
  auto found = app_.FindCachedCollectionByNameOrId(name);
  // A collection that cannot be found and a system collection get the same answer, so the function
  // does not learn which it was.
  if (!found || (*found)->System) return capabilityFailure("capability-denied", "Collection is unavailable.", true);
  const core::CollectionConstPtr collection = *found;

  core::RequestInfo info;
  info.Method = "GET";
  info.Context = "default";
  // In service mode, and in caller mode when the payload names nobody, info.Auth stays empty. The
  // rules are still evaluated in the second case, as for a request without a signed-in user.
  if (!service && inv_.Payload.Auth) {
    // Resolved at the first call and kept for the execution, as a request
    // resolves its auth record once.
    if (!caller_) {
      const std::string authCollection = textMember(*inv_.Payload.Auth, "collectionName");
      const std::string authId = textMember(*inv_.Payload.Auth, "id");
      // The payload serves only to identify the caller. The record itself is read from the
      // database, so the rules see its stored fields and not the copy in the payload.
      auto caller = allowedCollection(authCollection) && validRecordId(authId)
                        ? app_.FindRecordById(authCollection, authId)
                        : qs::Result<core::RecordPtr>(qs::fail("invalid caller identity"));
      if (!caller || !(*caller)->Collection()->IsAuth()) {
        return capabilityFailure("caller-unavailable", "Caller context is unavailable.", true);
      }
      caller_ = *caller;
    }
    info.Auth = caller_;
  }

  const std::string id = textMember(in, "id");
  const qs::Any* values = member(in, "values");
  // Checked once here so that the create and update branches can dereference values without
  // testing it again.
  if ((op == "db.create" || op == "db.update") && (!values || !values->isMap())) return invalidInput();

  if (op == "db.get") {
    if (!validRecordId(id)) return invalidInput();
    auto record = app_.FindRecordById(collection, id);
    if (!record) return capabilityFailure("not-found", "Record was not found.", true);
    if (!service) {
      auto allowed = app_.CanAccessRecord(**record, info, collection->ViewRule);
      // A refusal by the view rule, or a rule that fails, gives the same answer as a missing
      // record, so the caller cannot find out that the record exists.
      if (!allowed || !*allowed) return capabilityFailure("not-found", "Record was not found.", true);
    }
    return CapabilityOutcome{exportRecord(**record, service, info.Auth), std::nullopt};
  }

  if (op == "db.list") {
    int64_t page = 1, perPage = 30;
    // The default order by id keeps the pages consistent from one call to the next. A sort from
    // the options replaces it entirely.
    std::vector<std::string> order{tableColumn(*collection, "id") + " ASC"};
    qs::sqldb::ExprPtr where;
    if (const qs::Any* options = member(in, "options"); options && options->isMap()) {
      const auto& o = options->asMap();
      page = boundedNumber(member(o, "page"), 1, 10000, 1);
      perPage = boundedNumber(member(o, "perPage"), 1, 100, 30);
      // A sort that is no list, is empty or has more than five entries is passed over and the
      // default order stays. Once a list is accepted, one bad entry refuses the whole call.
      if (const qs::Any* sort = member(o, "sort"); sort && sort->isList() && !sort->asList().empty() &&
                                                   sort->asList().size() <= 5) {
        order.clear();
        for (const auto& entry : sort->asList()) {
          if (!entry.isMap()) return invalidInput();
          const std::string field = textMember(entry.asMap(), "field");
          const std::string direction = textMember(entry.asMap(), "direction");
          // Like a filter field, the sort field goes into the SQL text, so its name is checked
          // first and the direction is chosen from two fixed words.
          if (!readableField(*collection, field) || (direction != "asc" && direction != "desc")) return invalidInput();
          order.push_back(tableColumn(*collection, field) + (direction == "asc" ? " ASC" : " DESC"));
        }
      }
      if (const qs::Any* w = member(o, "where"); w && w->isMap()) {
        auto compiled = compileWhere(*collection, w->asMap());
        if (!compiled) return invalidInput();
        where = *compiled;
      }
    }
    const auto windowExceeded = [] {
      return capabilityFailure("result-window-exceeded", "Database list must be narrowed to at most 500 records.", true);
    };
    const auto listFailed = [] { return capabilityFailure("database-error", "Database list failed.", false); };
    const auto ruleFailed = [] {
      return capabilityFailure("rule-error", "Collection access rule could not be evaluated.", false);
    };
    // The window counts the rows the options select, visible to the caller
    // or not; the list rule then keeps the visible ones in the same order.
    // Rules as record access applies them: a superuser or an empty rule
    // sees every row, an absent rule none.
    const std::optional<std::string>& rule = collection->ListRule;
    // An absent rule and an empty one are opposites here: the empty rule opens the list to
    // everyone, while the absent one leaves it to superusers and service mode.
    const bool everyone = service || info.HasSuperuserAuth() || (rule && rule->empty());
    auto query = app_.RecordQuery(collection);
    if (!query) return listFailed();
    if (where) query->AndWhere(where);
    std::vector<core::RecordPtr> records;
    if (everyone) {
      query->OrderBy(order);
      // Asks for 501 rows. The last one is never returned; its presence only shows that the window
      // is exceeded.
      query->Limit(kListWindow + 1);
      auto rows = query->All();
      auto all = rows ? core::newRecordsFromRows(collection, *rows)
                      : qs::Result<std::vector<core::RecordPtr>>(std::unexpected(rows.error()));
      if (!all) return listFailed();
      if (static_cast<int64_t>(all->size()) > kListWindow) return windowExceeded();
      records = std::move(*all);
    } else {
      // The ids alone tell the window; the rule runs in the database once,
      // never once per row.
      auto windowQuery = *query;
      windowQuery.Select({tableColumn(*collection, "id")}).Limit(kListWindow + 1);
      auto selected = windowQuery.Column();
      if (!selected) return listFailed();
      // Judged before the rule is applied: if the options select 600 rows and the caller may see
      // 10 of them, the call is still refused and has to be narrowed.
      if (static_cast<int64_t>(selected->size()) > kListWindow) return windowExceeded();
      // Without a rule, or with nothing selected, records stays empty and the caller gets an empty
      // page, not an error.
      if (rule && !selected->empty()) {
        // The rule belongs to the collection's definition: trusted text.
        auto resolver = core::NewRecordFieldResolver(app_, collection, &info, true);
        auto expr = qs::search::FilterData(*rule).BuildExprWithLimit(resolver, qs::search::kDefaultMaxFilterExpressions);
        if (!expr) return ruleFailed();
        query->AndWhere(*expr);
        // Has to follow the building of the expression, as the resolver has by then seen the
        // fields the rule uses and can add what the query needs for them.
        if (!resolver.UpdateQuery(*query)) return ruleFailed();
        query->OrderBy(order);
        query->Limit(kListWindow + 1);
        auto rows = query->All();
        // Reported as a rule failure because the same selection has just succeeded without the
        // rule.
        if (!rows) return ruleFailed();
        auto visible = core::newRecordsFromRows(collection, *rows);
        if (!visible) return listFailed();
        // Rows added since the window was counted.
        if (static_cast<int64_t>(visible->size()) > kListWindow) return windowExceeded();
        records = std::move(*visible);
      }
    }
    qs::Any::List kept;
    kept.reserve(records.size());
    for (const auto& r : records) kept.push_back(exportRecord(*r, service, info.Auth));
    // Counts the records left after the rule, so totalItems and totalPages do not reveal how many
    // rows were withheld.
    const auto total = static_cast<int64_t>(kept.size());
    // With 65 records and 30 per page, page 3 runs from 60 to 65 and holds 5 items. Page 4 would
    // start at 90 but is held at 65, which gives an empty page. The page count is (65 + 29) / 30 =
    // 3.
    const int64_t from = std::min(total, perPage * (page - 1));
    const int64_t to = std::min(total, from + perPage);
    qs::Any::List items(kept.begin() + from, kept.begin() + to);
    return CapabilityOutcome{
        qs::Any(qs::Any::Map{{"items", qs::Any(std::move(items))},
                             {"page", qs::Any(page)},
                             {"perPage", qs::Any(perPage)},
                             {"totalItems", qs::Any(total)},
                             {"totalPages", qs::Any(total == 0 ? 0 : (total + perPage - 1) / perPage)}}),
        std::nullopt};
  }

  if (op == "db.create") {
    // Bad fields are refused before a transaction is opened, with a message that names the field.
    if (auto bad = validateWriteValues(*collection, values->asMap())) return capabilityFailure("capability-denied", *bad, true);
    qs::Any out;
    auto st = app_.RunInTransaction([&](core::App& tx) -> qs::Status {
      auto record = core::NewRecord(collection);
      for (const auto& [k, v] : values->asMap()) record->Set(k, v);
      QS_TRY(tx.Save(record));
      // The record is saved first so that the create rule can be evaluated against an existing
      // row. A refusal returns an error from the transaction, which takes the new row back out.
      if (!service) {
        // A copy, so that the method and body seen by this rule do not alter info, which is still
        // used for the export.
        core::RequestInfo check = info;
        check.Body = values->asMap();
        check.Method = "POST";
        QS_ASSIGN_OR_RETURN(bool allowed, tx.CanAccessRecord(*record, check, collection->CreateRule));
        if (!allowed) return qs::fail(ErrRuleDenied);
      }
      out = exportRecord(*record, service, info.Auth);
      return qs::ok();
    });
    if (!st) {
      if (qs::is(st.error(), ErrRuleDenied)) {
        return capabilityFailure("capability-denied", "Collection create rule denied the operation.", true);
      }
      return capabilityFailure("database-error", "Record could not be created.", false);
    }
    return CapabilityOutcome{std::move(out), std::nullopt};
  }

  if (op == "db.update" || op == "db.delete") {
    if (!validRecordId(id)) return invalidInput();
    const bool update = op == "db.update";
    if (update) {
      if (auto bad = validateWriteValues(*collection, values->asMap())) return capabilityFailure("capability-denied", *bad, true);
    }
    qs::Any out;
    auto st = app_.RunInTransaction([&](core::App& tx) -> qs::Status {
      auto record = tx.FindRecordById(collection, id);
      // In both modes a record that cannot be loaded is reported like one the rule refuses, so the
      // answer does not show whether the id exists.
      if (!record) return qs::fail(ErrRuleDenied);
      if (!service) {
        core::RequestInfo check = info;
        if (update) check.Body = values->asMap();
        check.Method = update ? "PATCH" : "DELETE";
        // Unlike for create, the rule is tested before anything changes: it sees the stored
        // record, with the new values available only as the request body.
        QS_ASSIGN_OR_RETURN(bool allowed,
                            tx.CanAccessRecord(**record, check, update ? collection->UpdateRule : collection->DeleteRule));
        if (!allowed) return qs::fail(ErrRuleDenied);
      }
      // A delete leaves out untouched, so a successful one answers with an empty value.
      if (!update) return tx.Delete(*record);
      for (const auto& [k, v] : values->asMap()) (*record)->Set(k, v);
      QS_TRY(tx.Save(*record));
      out = exportRecord(**record, service, info.Auth);
      return qs::ok();
    });
    if (!st) {
      if (qs::is(st.error(), ErrRuleDenied)) {
        return capabilityFailure("capability-denied",
                                 update ? "Collection update rule denied the operation."
                                        : "Collection delete rule denied the operation.",
                                 true);
      }
      return capabilityFailure("database-error", update ? "Record could not be updated." : "Record could not be deleted.",
                               false);
    }
    return CapabilityOutcome{std::move(out), std::nullopt};
  }
  // Reached only after the mode, the collection and the caller have passed, so an unknown
  // operation on an undeclared collection is reported as a collection denial.
  return capabilityFailure("capability-denied", "Unknown database operation.", true);
}

}  // namespace tavix::appfunction
