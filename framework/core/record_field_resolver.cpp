// The record field resolver: its request data, its join and rule-join
// registries and the query update. The walk of one identifier is in
// record_field_resolver_runner.cpp.

#include "framework/core/record_field_resolver.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "framework/core/app.h"
#include "framework/core/field_number.h"
#include "framework/core/request_info.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/json/json.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::core {
namespace {

// What the identifiers may look like; anything else is refused before it
// is walked.
const std::vector<std::string>& defaultAllowedFields() {
  // The list is built on the first call and shared after that. The resolver's constructor copies
  // it, so SetAllowedFields changes one resolver and leaves this list alone. A leading "@" passes
  // in the spelled-out request and collection forms alone: "author.name:lower" matches the first
  // pattern, while "@request.auth" with no path below it matches none.
  static const std::vector<std::string> kFields{
      R"(^\w+[\w\.\:]*$)",
      R"(^\@request\.context$)",
      R"(^\@request\.method$)",
      R"(^\@request\.auth\.[\w\.\:]*\w+$)",
      R"(^\@request\.body\.[\w\.\:]*\w+$)",
      R"(^\@request\.query\.[\w\.\:]*\w+$)",
      R"(^\@request\.headers\.[\w\.\:]*\w+$)",
      R"(^\@collection\.\w+(\:\w+)?\.[\w\.\:]*\w+$)",
  };
  return kFields;
}

Any::Map toAnyMap(const std::map<std::string, std::string>& in) {
  Any::Map out;
  for (const auto& [k, v] : in) out.emplace(k, Any(v));
  return out;
}

// std::from_chars takes a minus but no plus, so one leading "+" is stripped by hand, and "+-5" is
// refused because the rest would otherwise read as -5. The whole text must be consumed: "1.5"
// gives 1.5, while "1.5kg", "" and "+" give false.
bool parsesAsFloat(std::string_view s, double& out) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return false;
  }
  if (digits.empty()) return false;
  const char* begin = digits.data();
  const char* end = begin + digits.size();
  auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end;
}

// The request value as it is bound: none stays none, scalars stay as they
// are, a text of a number field's name becomes the number, and anything
// else its text (lists and maps their JSON).
Any normalizeRequestValue(const Any& v, const Collection* base, std::string_view lastKey) {
  switch (v.kind()) {
    case Any::Kind::Null:
    case Any::Kind::Bool:
    case Any::Kind::Int:
    case Any::Kind::Double:
      return v;
    case Any::Kind::String: {
      // The field is looked up in the base collection by the last path key, whichever part of the
      // request the value came from. With a number field total, "@request.query.total" holding
      // "10" is bound as the number 10, and "10abc" stays text.
      if (auto f = base ? base->Fields.GetByName(lastKey) : nullptr; f && f->Type() == kFieldTypeNumber) {
        double d = 0;
        if (parsesAsFloat(v.asString(), d)) return Any(d);
      }
      return v;
    }
    case Any::Kind::Object:
      return Any(cast::ToString(v));
    case Any::Kind::List:
    case Any::Kind::Map: {
      auto json = json::marshal(v);
      return Any(json ? *json : std::string());
    }
  }
  return Any(std::string());
}

// resolveStaticRequestField writes NULL into the SQL itself, so a null value does not arrive here
// from it.
sqldb::Value toSQLValue(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Bool:
      return sqldb::Value(v.asBool());
    case Any::Kind::Int:
      return sqldb::Value(static_cast<long long>(v.asInt()));
    case Any::Kind::Double:
      return sqldb::Value(v.asDouble());
    case Any::Kind::String:
      return sqldb::Value(v.asString());
    default:
      return sqldb::fromAny(v);
  }
}

std::string describeValue(const Any& v) {
  return fmt::format("{}({})", kindName(v.kind()), textfmt::formatValue(v));
}

// For an unsigned type std::from_chars takes no sign, so "-1" and "+1" fail, as do "1a" and a
// number too large for size_t; "02" reads as 2. With a list of three items the keys 0 to 2 pass
// and 3 does not.
bool isDecimalIndex(std::string_view key, size_t size, size_t& index) {
  if (key.empty()) return false;
  auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
  return ec == std::errc() && ptr == key.data() + key.size() && index < size;
}

}  // namespace

RecordFieldResolver::RecordFieldResolver(App& app, CollectionConstPtr baseCollection,
                                         const RequestInfo* requestInfo, bool allowHiddenFields)
    : app_(&app),
      baseCollection_(std::move(baseCollection)),
      allowedFields_(defaultAllowedFields()),
      allowHiddenFields_(allowHiddenFields) {
  if (!requestInfo) return;
  // Kept apart from the data because an empty request differs from none: with none, the runner
  // answers NULL for a request identifier without walking it.
  hasRequestInfo_ = true;
  requestAuth_ = requestInfo->Auth;
  staticRequestInfo_.emplace("context", Any(requestInfo->Context));
  staticRequestInfo_.emplace("method", Any(requestInfo->Method));
  staticRequestInfo_.emplace("query", Any(toAnyMap(requestInfo->Query)));
  staticRequestInfo_.emplace("headers", Any(toAnyMap(requestInfo->Headers)));
  staticRequestInfo_.emplace("body", Any(requestInfo->Body));
  // The null entry keeps the key present for a request without an authenticated record. emplace
  // leaves an existing key as it is, so the export below needs insert_or_assign to replace it.
  staticRequestInfo_.emplace("auth", Any());
  if (requestInfo->Auth && requestInfo->Auth->Collection()) {
    // Rules may read every field of the authenticated record, the hidden
    // ones and the e-mail address included.
    auto clone = requestInfo->Auth->Clone();
    clone->Unhide(clone->Collection()->Fields.FieldNames());
    clone->IgnoreEmailVisibility(true);
    staticRequestInfo_.insert_or_assign("auth", Any(clone->PublicExport()));
  }
}

RecordFieldResolver NewRecordFieldResolver(App& app, CollectionConstPtr collection, const RequestInfo* requestInfo,
                                           bool allowHiddenFields) {
  return RecordFieldResolver(app, std::move(collection), requestInfo, allowHiddenFields);
}

Result<CollectionConstPtr> RecordFieldResolver::loadCollection(std::string_view nameOrId) const {
  // The base collection is matched before the cache, so that one which is not stored, as
  // compileRuleForCollection may pass, is found by its name or id, also when a relation path leads
  // back to it.
  if (baseCollection_ && (nameOrId == baseCollection_->Name || nameOrId == baseCollection_->Id)) {
    return baseCollection_;
  }
  return app_->FindCachedCollectionByNameOrId(nameOrId);
}

bool RecordFieldResolver::hasClientJoins() const {
  return std::find(clientJoins_.begin(), clientJoins_.end(), true) != clientJoins_.end();
}

// joins_ and clientJoins_ run in parallel: both grow here together, and entry i of one describes
// entry i of the other. Aliases derive from the path, so "author.name" and "author.age" ask for
// the same alias, share one join and read the same joined row.
Status RecordFieldResolver::registerJoin(std::string tableName, std::string tableAlias, sqldb::ExprPtr on) {
  const bool client = !allowHiddenFields_;
  for (size_t i = 0; i < joins_.size(); ++i) {
    if (joins_[i].TableAlias != tableAlias) continue;
    // Trusted and untrusted joins differ in their aliases; should two
    // paths still meet in one alias, neither may read the other's rows.
    if (clientJoins_[i] != client) {
      return fail(fmt::format("the join alias {} is used by both a rule and a filter", textfmt::quote(tableAlias)));
    }
    // The table and condition of the repeated call are dropped; the first registration stays in
    // force with the restriction it got then.
    return ok();
  }
  // The restriction runs before the join is recorded, so a refused collection leaves no join
  // behind. It also needs the name and alias before they are moved from.
  QS_TRY(restrictJoin(tableName, tableAlias, on));
  noteTableRead(tableName);
  joins_.push_back(search::Join{std::move(tableName), std::move(tableAlias), std::move(on)});
  clientJoins_.push_back(client);
  return ok();
}

void RecordFieldResolver::noteTableRead(std::string_view tableName) const {
  // A table expression (json_each) reads values of rows joined already.
  if (tableName.find('(') != std::string_view::npos) return;
  auto collection = loadCollection(tableName);
  if (collection && *collection && (*collection)->IsView()) {
    // The name of a view does not tell which tables its rows come from, so a single view makes the
    // whole answer unknown: the flag stays set and joinedTables returns none from then on.
    tablesRead_->unnamed = true;
    return;
  }
  // The record is reached through a shared pointer, which lets this const method add to it and
  // makes the tables noted by a nested rule's resolver appear in the outer one.
  auto& names = tablesRead_->names;
  if (std::find(names.begin(), names.end(), tableName) == names.end()) names.emplace_back(tableName);
}

std::optional<std::vector<std::string>> RecordFieldResolver::joinedTables() const {
  if (tablesRead_->unnamed) return std::nullopt;
  return tablesRead_->names;
}

Status RecordFieldResolver::restrictJoin(std::string_view tableName, const std::string& tableAlias,
                                         sqldb::ExprPtr& on) const {
  if (allowHiddenFields_ || tableName.find('(') != std::string_view::npos) return ok();
  auto collection = loadCollection(tableName);
  if (!collection || !*collection) return ok();
  // An absent rule and an empty one differ: absent means superusers only and is refused here,
  // while an empty rule admits every row and adds no condition.
  if (!(*collection)->ListRule) {
    return fail(fmt::format("{} fields can be accessed only when allowHiddenFields is enabled or by superusers",
                            textfmt::quote((*collection)->Name)));
  }
  QS_ASSIGN_OR_RETURN(auto listable, listRuleCondition(*collection, tableAlias));
  // With a left join the rule has to stand in ON and not in WHERE: a row it does not admit then
  // yields NULL columns, and the base row stays in the result. A join that came without a
  // condition gets the rule as its whole condition.
  if (listable) on = on ? sqldb::And({std::move(on), std::move(listable)}) : std::move(listable);
  return ok();
}

std::string RecordFieldResolver::aliasSuffix() const {
  // For the relation author of posts, the runner makes "posts_author" for a rule and
  // "posts_author__cf" for a client's filter, so the two get separate joins.
  return allowHiddenFields_ ? joinAliasSuffix_ : joinAliasSuffix_ + std::string(kClientJoinSuffix);
}

namespace {

// EXISTS over a second copy of one joined row, for a list rule that needs
// joins of its own: its joins stay inside, and the outer row is neither
// repeated nor dropped.
class ListableRowExpr final : public sqldb::Expression {
 public:
  ListableRowExpr(std::string table, std::string alias, std::string target, sqldb::ExprPtr rule,
                  std::vector<search::Join> joins)
      : table_(std::move(table)),
        alias_(std::move(alias)),
        target_(std::move(target)),
        rule_(std::move(rule)),
        joins_(std::move(joins)) {}

  // For table users, copy c and target posts_author the text reads, apart from quoting, EXISTS
  // (SELECT 1 FROM users c LEFT JOIN ... WHERE c.id = posts_author.id AND (rule)). The joins and
  // the rule put their values into the caller's parameters.
  std::string build(sqldb::Params& params) const override {
    std::string sql = "EXISTS (SELECT 1 FROM " + search::quoteTableName(table_) + " " + search::quoteTableName(alias_);
    const std::string joins = search::buildLeftJoins(joins_, params);
    if (!joins.empty()) sql += " " + joins;
    sql += " WHERE " + search::quoteColumnName(alias_ + ".id") + " = " + search::quoteColumnName(target_ + ".id");
    const std::string rule = rule_->build(params);
    // A rule that builds to no text is left out, since "AND ()" would not be valid SQL.
    if (!rule.empty()) sql += " AND (" + rule + ")";
    return sql + ")";
  }

 private:
  std::string table_;
  std::string alias_;
  std::string target_;
  sqldb::ExprPtr rule_;
  std::vector<search::Join> joins_;
};

}  // namespace

Result<sqldb::ExprPtr> RecordFieldResolver::listRuleCondition(const CollectionConstPtr& collection,
                                                              const std::string& tableAlias) const {
  if (allowHiddenFields_ || !collection || !collection->ListRule || collection->ListRule->empty()) {
    return sqldb::ExprPtr();
  }
  // The rule is part of the joined collection's definition, so it compiles
  // as trusted text, against the joined alias, with aliases of its own.
  auto compile = [&](const std::string& alias) -> Result<std::pair<sqldb::ExprPtr, std::vector<search::Join>>> {
    // The copy keeps the request data and the shared record of tables read. Clearing the joins and
    // swapping the base then makes the rule's bare field names read from the joined alias.
    RecordFieldResolver nested = *this;
    nested.joins_.clear();
    nested.clientJoins_.clear();
    nested.baseCollection_ = collection;
    nested.baseCollectionAlias_ = alias;
    // This also ends the recursion: joins made while the rule compiles count as trusted, so
    // restrictJoin returns at once for them and does not compile the list rules of the collections
    // they reach.
    nested.allowHiddenFields_ = true;
    // The random suffix keeps the aliases of the rule's joins apart from those of the surrounding
    // query and of other nested rules.
    nested.joinAliasSuffix_ = security::PseudorandomStringWithAlphabet(8, security::kDefaultAlphabet);
    auto expr =
        search::FilterData(*collection->ListRule).BuildExprWithLimit(nested, search::kDefaultMaxFilterExpressions);
    if (!expr) {
      return fail(Error::wrap(
          fmt::format("failed to build {} ListRule join subquery filter expression", textfmt::quote(collection->Name)),
          expr.error()));
    }
    return std::pair{std::move(*expr), std::move(nested.joins_)};
  };
  QS_ASSIGN_OR_RETURN(auto direct, compile(tableAlias));
  // A rule over its own fields and plain request values needs no join, and its condition can go
  // into ON directly.
  if (direct.second.empty()) return direct.first;
  const std::string copy = "__lr_" + tableAlias + security::PseudorandomStringWithAlphabet(8, security::kDefaultAlphabet);
  // The compiled condition has its alias written into it, so the first result cannot be moved to
  // the copy; the rule is compiled a second time against the new alias.
  QS_ASSIGN_OR_RETURN(auto own, compile(copy));
  return sqldb::ExprPtr(std::make_shared<ListableRowExpr>(inflector::Columnify(collection->Name), copy, tableAlias,
                                                          std::move(own.first), std::move(own.second)));
}

Status RecordFieldResolver::UpdateQuery(sqldb::SelectQuery& query) {
  if (joins_.empty()) return ok();
  // A join over a multi-valued step repeats a base row once for each match; DISTINCT folds the
  // repeats. A query without joins returned above and is left as it was.
  query.Distinct(true);
  // Registration order has to be kept, because the ON clause of a later join names the aliases of
  // earlier ones.
  for (const auto& join : joins_) query.LeftJoin(join.TableName + " " + join.TableAlias, join.On);
  return ok();
}

Result<search::ResolverResult> RecordFieldResolver::resolveStaticRequestField(std::vector<std::string> path) {
  if (path.empty()) return fail("at least one path key should be provided");
  QS_ASSIGN_OR_RETURN(auto split, splitModifier(path.back()));
  auto [lastKey, modifier] = std::move(split);
  // The modifier is cut off before the walk, because the request data has the key "title" and not
  // "title:lower".
  path.back() = lastKey;

  Any value;
  bool found = false;
  if (auto extracted = extractNestedVal(Any(staticRequestInfo_), path)) {
    value = std::move(*extracted);
    found = true;
  } else {
    app_->Logger().Debug("resolveStaticRequestField graceful fallback",
                         {logger::Attr("error", logger::Value(extracted.error().message()))});
  }

  search::ResolverResult result;
  // Presence of the key is what counts: a body with "title" set to null gives TRUE, although the
  // same identifier without the modifier reads as NULL.
  if (modifier == "isset") {
    result.Identifier = found ? "TRUE" : "FALSE";
    return result;
  }

  value = normalizeRequestValue(value, baseCollection_.get(), lastKey);

  // The modifiers changed, length and each get here when the runner had no body field to handle
  // them, as in "@request.query.tags:each". They are refused before the null check, so a missing
  // value does not hide the mistake.
  if (!modifier.empty() && modifier != "lower") {
    return fail(fmt::format("invalid modifier sequence {}:{}", lastKey, modifier));
  }
  if (value.isNull()) {
    result.Identifier = "NULL";
    return result;
  }
  // A fresh name for each call lets one query hold several request values without one parameter
  // replacing another.
  std::string name = "f" + security::PseudorandomStringWithAlphabet(10, security::kDefaultAlphabet);
  result.Identifier = "{:" + name + "}";
  if (modifier == "lower") result.Identifier = "LOWER(" + result.Identifier + ")";
  result.Params.emplace(std::move(name), toSQLValue(value));
  return result;
}

Result<std::pair<std::string, std::string>> splitModifier(std::string_view text) {
  const size_t colon = text.find(':');
  // Text with two or more colons comes back whole as a name, so "a:b:c" is not an error here.
  // "title:" has one colon and an empty modifier, which is not a known one, and fails.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::pair<std::string, std::string>(std::string(text), std::string());
  }
  const std::string_view modifier = text.substr(colon + 1);
  if (modifier == "isset" || modifier == "changed" || modifier == "length" || modifier == "each" ||
      modifier == "lower") {
    return std::pair<std::string, std::string>(std::string(text.substr(0, colon)), std::string(modifier));
  }
  return fail(fmt::format("unknown modifier in {}", textfmt::quote(text)));
}

Result<Any> extractNestedVal(const Any& value, std::span<const std::string> keys) {
  if (keys.empty()) return fail("at least one key should be provided");
  const std::string& key = keys.front();
  const std::span<const std::string> rest = keys.subspan(1);

  if (const auto* map = value.ifMap()) {
    auto it = map->find(key);
    if (it == map->end()) return fail(fmt::format("invalid key path - missing key {}", textfmt::quote(key)));
    if (rest.empty()) return it->second;
    return extractNestedVal(it->second, rest);
  }
  if (const auto* list = value.ifList()) {
    size_t index = 0;
    if (!isDecimalIndex(key, list->size(), index)) {
      return fail(fmt::format("invalid key path - invalid or missing array index {}", textfmt::quote(key)));
    }
    if (rest.empty()) return (*list)[index];
    return extractNestedVal((*list)[index], rest);
  }
  if (const auto* raw = types::objectValue<types::JSONRaw>(value)) {
    auto decoded = json::parseAny(raw->empty() ? std::string_view("null") : std::string_view(raw->bytes()));
    if (!decoded) {
      return fail(Error::wrap("failed to unmarshal raw JSON in order extract nested value from", decoded.error()));
    }
    // Decoding uses up no key, so the full key list is passed on and not just the rest.
    return extractNestedVal(*decoded, keys);
  }
  if (value.isObject() && value.asObject()) {
    // Typed values that read like maps or lists (geo points, files, ...)
    // are walked through their plain form.
    Any plain = value.asObject()->toAny();
    // Following maps and lists alone makes the next call use up a key; passing on another typed
    // value could repeat this step without end.
    if (plain.isMap() || plain.isList()) return extractNestedVal(plain, keys);
  }
  return fail(fmt::format("expected map or array, got {}", describeValue(value)));
}

Status compileRuleForCollection(App& app, const Collection& collection, std::string_view rule) {
  // The collection need not be stored (nor even shared): it is only read
  // while the rule compiles.
  const CollectionConstPtr view(std::shared_ptr<const Collection>(), &collection);
  // An empty request is given instead of none, so that request identifiers are still checked:
  // "@request.query.x:each" is refused here, while without a request it would simply read as NULL.
  const RequestInfo emptyInfo;
  auto resolver = NewRecordFieldResolver(app, view, &emptyInfo, true);
  auto expr = search::FilterData(std::string(rule)).BuildExprWithLimit(resolver, search::kDefaultMaxFilterExpressions);
  if (!expr) return fail(expr.error());
  return ok();
}

}  // namespace qs::core
