#pragma once

// The field resolver of record queries: turns every identifier of an access
// rule, a filter or a sort over one collection's records into an SQL
// operand (own fields, relation paths, back relations "<collection>_via_
// <field>", "@collection.<name>[:alias].<path>", "@request.*" values and
// the modifiers :isset, :changed, :length, :each and :lower), gathers the
// joins they need and, once the query's conditions are in place, adds the
// joins and the list rules of the joined collections to the query.
//
// Every value taken from the request or the filter reaches SQLite as a
// bound parameter; only cleaned names (letters, digits, "_") of fields,
// collections and aliases are written into the statement text.
//
// `allowHiddenFields` separates trusted from untrusted text: an access
// rule is part of the collection's definition and compiles with it set; a
// filter or sort sent by an API client compiles with it set only for
// superusers. Without it, hidden fields are refused, every joined
// collection must be listable, and a joined row (in the query's joins as
// in the every-value sub-queries) is one its list rule admits, else the
// join finds none: what the reader may not list reads as absent, so no
// filter or sort can tell it from a row that is not there. Untrusted
// identifiers take joins of their own (their aliases end in
// kClientJoinSuffix), so that a trusted rule over the same path keeps
// reading every row.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/search/field_resolver.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::core {

class App;
struct RequestInfo;

namespace detail {
class ResolverRunner;
}

// Ends every join alias made for untrusted text (a client's filter or
// sort), so that its joins are not the ones a trusted rule reads. Should a
// path still meet a trusted alias, registerJoin refuses it.
inline constexpr std::string_view kClientJoinSuffix = "__cf";

class RecordFieldResolver final : public search::FieldResolver {
 public:
  // `requestInfo` may be null (no request: every "@request." identifier is
  // NULL). What the resolver needs of it is copied, so it need not outlive
  // the call.
  RecordFieldResolver(App& app, CollectionConstPtr baseCollection, const RequestInfo* requestInfo,
                      bool allowHiddenFields);

  // The SQL of one identifier; each call walks it afresh.
  [[nodiscard]] Result<search::ResolverResult> Resolve(std::string_view field) override;
  // Makes the query DISTINCT and LEFT JOINs what the identifiers resolved so
  // far need. Call it once, after the query's conditions are in place.
  [[nodiscard]] Status UpdateQuery(sqldb::SelectQuery& query) override;

  // Identifiers must match one entry (exact, or a "^...$" pattern) when the
  // list is not empty; the constructor admits own fields, relation paths,
  // "@request." values and "@collection." paths.
  [[nodiscard]] std::vector<std::string> AllowedFields() const { return allowedFields_; }
  void SetAllowedFields(std::vector<std::string> fields) { allowedFields_ = std::move(fields); }
  [[nodiscard]] bool AllowHiddenFields() const { return allowHiddenFields_; }
  void SetAllowHiddenFields(bool allow) { allowHiddenFields_ = allow; }

  // The joins registered so far, in registration order (for inspection).
  [[nodiscard]] const std::vector<search::Join>& joins() const { return joins_; }
  // Whether untrusted text (resolved without hidden fields: a client's
  // filter or sort) needed a join: such a query may cost far more than a
  // scan of the collection.
  [[nodiscard]] bool hasClientJoins() const;
  // Whether resolving needed any join at all (a rule's too): a check that
  // joins may cost far more than a read of its one row.
  [[nodiscard]] bool hasJoins() const { return !clientJoins_.empty(); }
  // The tables the joins registered so far read (those of joined
  // collections' list rules too), for telling whether a write changed
  // what a check read; none when a join reads what no table name tells
  // (a view collection), then any write may have.
  [[nodiscard]] std::optional<std::vector<std::string>> joinedTables() const;

 private:
  friend class detail::ResolverRunner;

  // The base collection for its exact name or id, else the cached lookup
  // (whose error is returned unchanged).
  [[nodiscard]] Result<CollectionConstPtr> loadCollection(std::string_view nameOrId) const;
  // Adds a join for the main query; a second one of the same alias (the
  // same path) is the first. Untrusted joins are restricted first.
  [[nodiscard]] Status registerJoin(std::string tableName, std::string tableAlias, sqldb::ExprPtr on);
  // Without hidden fields: refuses a joined collection that only
  // superusers may list, and ANDs any other's list rule, over the joined
  // alias, to `on`. Table expressions (json_each) are no collection.
  void noteTableRead(std::string_view tableName) const;
  [[nodiscard]] Status restrictJoin(std::string_view tableName, const std::string& tableAlias,
                                    sqldb::ExprPtr& on) const;
  // The condition under which the row of `collection` joined as
  // `tableAlias` is one the list rule admits; none without a restriction.
  // A rule that needs joins of its own is checked on a second copy of the
  // row, in an EXISTS sub-query, as joins cannot stand in the ON clause of
  // the join they restrict.
  [[nodiscard]] Result<sqldb::ExprPtr> listRuleCondition(const CollectionConstPtr& collection,
                                                         const std::string& tableAlias) const;
  // The suffix of the aliases the runner makes: the nested rule's own,
  // and kClientJoinSuffix for untrusted text.
  [[nodiscard]] std::string aliasSuffix() const;
  // The value of a "@request." identifier (path below "@request"), as a
  // bound parameter, NULL, or TRUE/FALSE for ":isset".
  [[nodiscard]] Result<search::ResolverResult> resolveStaticRequestField(std::vector<std::string> path);

  App* app_;
  CollectionConstPtr baseCollection_;
  bool hasRequestInfo_ = false;
  RecordPtr requestAuth_;
  Any::Map staticRequestInfo_;
  std::vector<std::string> allowedFields_;
  std::vector<search::Join> joins_;
  // Whether joins_[i] was registered for untrusted text.
  std::vector<bool> clientJoins_;
  // The tables of every join registered, by this resolver and the ones
  // made from it for nested rules (shared with them).
  struct TablesRead {
    std::vector<std::string> names;
    bool unnamed = false;
  };
  std::shared_ptr<TablesRead> tablesRead_ = std::make_shared<TablesRead>();
  bool allowHiddenFields_;
  std::string joinAliasSuffix_;
  std::string baseCollectionAlias_;
};

[[nodiscard]] RecordFieldResolver NewRecordFieldResolver(App& app, CollectionConstPtr collection,
                                                         const RequestInfo* requestInfo, bool allowHiddenFields);

// Whether `rule` compiles as an access rule of `collection` (its fields as
// given, which need not be stored yet): hidden fields allowed, an empty
// request, at most 200 comparisons. The compile error otherwise.
[[nodiscard]] Status compileRuleForCollection(App& app, const Collection& collection, std::string_view rule);

// "name:modifier" split into name and modifier when the text holds exactly
// one ":" and the modifier is one of isset, changed, length, each, lower
// (any other fails with "unknown modifier in ..."); any other text is a
// name without modifier.
[[nodiscard]] Result<std::pair<std::string, std::string>> splitModifier(std::string_view text);

// The value reached from `value` by walking `keys`: map keys, list indexes
// (decimal), raw JSON decoded on the way and typed values by their plain
// form.
[[nodiscard]] Result<Any> extractNestedVal(const Any& value, std::span<const std::string> keys);

}  // namespace qs::core
