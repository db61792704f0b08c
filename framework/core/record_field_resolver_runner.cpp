// The walk of one identifier for the record field resolver: segment by
// segment through the base collection's fields, single and multiple
// relations, back relations, other collections ("@collection."), the
// authenticated record ("@request.auth.") and the submitted body
// ("@request.body."). Each step registers the joins it needs with the
// resolver and, once the path crosses a step that can match several rows,
// builds a multi-match sub-query over the same path, through which the
// filter compiler applies its every-value semantics.
//
// Names written into SQL are cleaned (letters, digits and "_" only reach
// it in practice: identifiers are admitted by patterns of word characters);
// values are bound parameters.

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "framework/core/field_json.h"
#include "framework/core/field_geo_point.h"
#include "framework/core/field_relation.h"
#include "framework/core/record_field_resolver.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/dbutils/sql_fragments.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/json/json.h"
#include "framework/tools/list/list.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {
namespace {

using search::ResolverResult;

// A path crosses at most this many relations or back relations before its
// last segment.
constexpr size_t kMaxNestedRels = 6;

std::string clean(std::string_view name) { return inflector::Columnify(name); }

std::string randomSuffix(size_t n) { return security::PseudorandomStringWithAlphabet(n, security::kDefaultAlphabet); }

std::string column(std::string_view alias, std::string_view name) {
  return fmt::format("[[{}.{}]]", alias, name);
}

// A sign is accepted and no range is checked, because the text is classified and not converted:
// the answer decides whether a path segment is written as an array index or as a key.
bool isDecimalInteger(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty part. The
// result therefore has at least one element, which lets prepare and run read front() without a
// check.
std::vector<std::string> splitDots(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    out.emplace_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// None gives an empty list, a list its items, any other value a list of
// that one value.
Any::List toSlice(const Any& value) {
  if (value.isNull()) return {};
  if (const auto* list = value.ifList()) return *list;
  return Any::List{value};
}

const re2::RE2& backRelationPattern() {
  static const re2::RE2 re(R"(^(\w+)_via_(\w+)$)");
  return re;
}

// The SQL of `old` with every occurrence of `placeholder` replaced by the
// SQL of `replacement`, both built into the same parameters; "0=1" when a
// part is missing.
class ReplaceWithExpression final : public sqldb::Expression {
 public:
  ReplaceWithExpression(std::string placeholder, sqldb::ExprPtr old, sqldb::ExprPtr replacement)
      : placeholder_(std::move(placeholder)), old_(std::move(old)), new_(std::move(replacement)) {}

  // Both parts add to the same parameters, so their parameter names must differ. The old
  // expression is built first and then searched for the placeholder.
  std::string build(sqldb::Params& params) const override {
    if (placeholder_.empty() || !old_ || !new_) return "0=1";
    std::string sql = old_->build(params);
    const std::string replacement = new_->build(params);
    size_t pos = 0;
    while ((pos = sql.find(placeholder_, pos)) != std::string::npos) {
      sql.replace(pos, placeholder_.size(), replacement);
      // The search goes on behind the inserted text. Scanning it again would loop without end if
      // the replacement held the placeholder itself.
      pos += replacement.size();
    }
    return sql;
  }

 private:
  std::string placeholder_;
  sqldb::ExprPtr old_;
  sqldb::ExprPtr new_;
};

}  // namespace

namespace detail {

// Walks one identifier with two cursors that move together: the active alias follows the joins of
// the main query, and the multi-match alias follows the same steps inside the sub-query. Entry
// points for "@collection", the authenticated record and body relations set both cursors to their
// own start, drop the segments they used and hand over to processActiveProps. A step that moves
// one cursor without the other would make the sub-query read different rows from the main query.
class ResolverRunner {
 public:
  ResolverRunner(RecordFieldResolver& resolver, std::string_view fieldName)
      : resolver_(resolver), fieldName_(fieldName) {}

  Result<ResolverResult> run() {
    // The walk erases segments and moves aliases in the members, so a second run would start from
    // the end state of the first.
    if (used_) return fail("the runner was already used");
    if (!resolver_.allowedFields_.empty() && !list::ExistInSliceWithRegex(fieldName_, resolver_.allowedFields_)) {
      return fail(fmt::format("failed to resolve field {}", textfmt::quote(fieldName_)));
    }
    used_ = true;
    prepare();

    if (activeProps_.front() == "@collection") return processCollectionField();
    if (activeProps_.front() != "@request") return processActiveProps();

    if (!resolver_.hasRequestInfo_) return nullResult();
    if (fieldName_.starts_with("@request.auth.")) return processRequestAuthField();
    // "@request.body.title" splits into three segments, and the field name is the third. The
    // modifier is cut from it before the lookup, since the collection knows "title" and not
    // "title:each".
    if (fieldName_.starts_with("@request.body.") && activeProps_.size() > 2) {
      QS_ASSIGN_OR_RETURN(auto split, splitModifier(activeProps_[2]));
      const auto& [name, modifier] = split;
      FieldPtr field = resolver_.baseCollection_->Fields.GetByName(name);
      if (field) {
        // More than three segments means that the path goes on behind the relation, as in
        // "@request.body.author.name", and needs the related record. With three segments the
        // submitted ids themselves are meant.
        if (field->Type() == kFieldTypeRelation && activeProps_.size() > 3) {
          return processRequestBodyRelationField(field);
        }
        if (activeProps_.size() == 3) {
          if (modifier == "each") return processRequestBodyEachModifier(*field);
          if (modifier == "lower") return processRequestBodyLowerModifier(*field);
          if (modifier == "length") return processRequestBodyLengthModifier(*field);
          if (modifier == "changed") return processRequestBodyChangedModifier(*field);
        }
      }
    }
    // What is left are plain request values, names that are no field of the base collection, and
    // body fields with ":isset" or no modifier.
    return staticLookup();
  }

 private:
  static ResolverResult nullResult() {
    ResolverResult r;
    r.Identifier = "NULL";
    return r;
  }

  // Under "@request" a missing or unusable field reads as NULL instead of
  // failing.
  Result<ResolverResult> nullOr(std::string message) {
    // Refusals of hidden fields do not go through here: they fail under "@request" as well, so
    // that a forbidden field is not mistaken for a missing one.
    if (nullifyMissingField_) return nullResult();
    return fail(std::move(message));
  }

  Result<ResolverResult> staticLookup() {
    // The leading "@request" is dropped, because the stored request data starts at keys such as
    // "body" and "query".
    return resolver_.resolveStaticRequestField(
        std::vector<std::string>(activeProps_.begin() + 1, activeProps_.end()));
  }

  std::string suffix() const { return resolver_.aliasSuffix(); }

  // A join of the every-value sub-query, restricted as the main query's
  // join over the same step is: the sub-query reads no row the main query
  // could not.
  Status addSubqueryJoin(std::string table, std::string alias, sqldb::ExprPtr on) {
    // The restriction may extend the condition and reads table and alias, so it has to run before
    // the three are moved into the join. No alias check is needed as in registerJoin, because each
    // runner starts with an empty sub-query.
    QS_TRY(resolver_.restrictJoin(table, alias, on));
    multiMatch_.Joins.push_back(search::Join{std::move(table), std::move(alias), std::move(on)});
    return ok();
  }

  void prepare() {
    activeProps_ = splitDots(fieldName_);
    activeCollectionName_ = resolver_.baseCollection_->Name;
    // For a nested list rule the base is a row joined under another alias, and the rule's fields
    // must be read from there and not from the collection's own name.
    activeTableAlias_ = resolver_.baseCollectionAlias_.empty() ? clean(resolver_.baseCollection_->Name)
                                                               : resolver_.baseCollectionAlias_;
    nullifyMissingField_ = activeProps_.front() == "@request";
    multiMatch_ = search::MultiMatchSubquery{};
    multiMatch_.TargetTableAlias = activeTableAlias_;
    multiMatch_.FromTableName = clean(resolver_.baseCollection_->Name);
    // For the base collection posts, the sub-query reads posts again as "__mm_posts", while the
    // target alias stays "posts". Without the prefix, its columns could not be told from those of
    // the outer row.
    multiMatch_.FromTableAlias = "__mm_" + activeTableAlias_;
    multiMatchActiveTableAlias_ = multiMatch_.FromTableAlias;
    withMultiMatch_ = false;
  }

  // The result with the multi-match sub-query attached once the path
  // crossed a step that can match several rows.
  ResolverResult finish(ResolverResult r) const {
    // The sub-query is copied as it stands, so its value identifier, joins and parameters must be
    // complete before this call.
    if (withMultiMatch_) r.MultiMatchSubQuery = std::make_shared<const search::MultiMatchSubquery>(multiMatch_);
    return r;
  }

  Result<ResolverResult> processCollectionField() {
    // Three segments are the least that name a field, as in "@collection.posts.title". This also
    // ensures that one segment remains after the first two are erased below.
    if (activeProps_.size() < 3) {
      return fail(fmt::format("invalid @collection field path in {}", textfmt::quote(fieldName_)));
    }
    const std::string& segment = activeProps_[1];
    const size_t colon = segment.find(':');
    const std::string name = segment.substr(0, colon);
    const std::string alias = colon == std::string::npos ? std::string() : segment.substr(colon + 1);

    auto collection = resolver_.loadCollection(name);
    if (!collection || !*collection) {
      return fail(fmt::format("failed to load collection {} from field path {}", textfmt::quote(segment),
                              textfmt::quote(fieldName_)));
    }
    const std::string table = clean((*collection)->Name);
    activeCollectionName_ = (*collection)->Name;
    // "@collection.posts.title" joins as "__collection_posts", and "@collection.posts:p.title" as
    // "__collection_alias_p". Identifiers with the same alias read the same joined row; different
    // aliases give independent rows, so that two records of one collection can be compared. The
    // suffix for untrusted text follows in both cases.
    activeTableAlias_ =
        (alias.empty() ? clean("__collection_" + (*collection)->Name) : clean("__collection_alias_" + alias)) +
        suffix();
    // Every row of the other collection pairs with every base row.
    withMultiMatch_ = true;
    QS_TRY(resolver_.registerJoin(table, activeTableAlias_, nullptr));

    multiMatchActiveTableAlias_ = "__mm_" + activeTableAlias_;
    QS_TRY(addSubqueryJoin(table, multiMatchActiveTableAlias_, nullptr));

    // With the prefix gone, index 0 in processActiveProps is the first field of the other
    // collection, and the nesting limit counts from there.
    activeProps_.erase(activeProps_.begin(), activeProps_.begin() + 2);
    return processActiveProps();
  }

  Result<ResolverResult> processRequestAuthField() {
    const RecordPtr& auth = resolver_.requestAuth_;
    if (!auth || !auth->Collection()) return nullResult();
    // The auth record's own basic fields are read from the request data
    // without a join.
    if (fieldName_ == "@request.auth.id" || fieldName_ == "@request.auth.collectionId" ||
        fieldName_ == "@request.auth.collectionName" || fieldName_ == "@request.auth.email" ||
        fieldName_ == "@request.auth.emailVisibility" || fieldName_ == "@request.auth.verified") {
      // The match is on the exact text: "@request.auth.email" is answered from the request data,
      // while "@request.auth.email:lower" goes on to the join below.
      return staticLookup();
    }
    const std::string table = clean(auth->Collection()->Name);
    activeCollectionName_ = auth->Collection()->Name;
    activeTableAlias_ = "__auth_" + table + suffix();
    // The condition on the id admits one row at most, which is why this join alone does not ask
    // for a multi-match sub-query. The values come from the stored row and not from the request
    // data.
    QS_TRY(resolver_.registerJoin(table, activeTableAlias_, sqldb::HashExp({{activeTableAlias_ + ".id", auth->Id}})));

    multiMatchActiveTableAlias_ = "__mm_" + activeTableAlias_;
    QS_TRY(addSubqueryJoin(table, multiMatchActiveTableAlias_,
                           sqldb::HashExp({{multiMatchActiveTableAlias_ + ".id", auth->Id}})));

    activeProps_.erase(activeProps_.begin(), activeProps_.begin() + 2);
    return processActiveProps();
  }

  // A missing body and a missing field both give null. Callers that must tell a missing field from
  // a submitted null need ":isset" instead.
  Any bodyValue(const Field& field) const {
    const Any* body = resolver_.staticRequestInfo_.count("body") ? &resolver_.staticRequestInfo_.at("body") : nullptr;
    const Any* v = body ? body->find(field.GetName()) : nullptr;
    return v ? *v : Any();
  }

  Result<ResolverResult> processRequestBodyRelationField(const FieldPtr& field) {
    const auto* rel = dynamic_cast<const RelationField*>(field.get());
    if (!rel) return fail(fmt::format("failed to initialize data relation field {}", textfmt::quote(field->GetName())));
    auto target = resolver_.loadCollection(rel->CollectionId);
    if (!target || !*target) {
      return fail(fmt::format("failed to load collection {} from data field {}", textfmt::quote(rel->CollectionId),
                              textfmt::quote(rel->Name)));
    }

    std::vector<std::string> ids;
    const Any* body =
        resolver_.staticRequestInfo_.count("body") ? &resolver_.staticRequestInfo_.at("body") : nullptr;
    if (resolver_.hasRequestInfo_ && body && body->ifMap() && !body->ifMap()->empty()) {
      ids = list::ToUniqueStringSlice(bodyValue(*rel));
    }
    // Without submitted ids there is no record to read, so the path ends as NULL and no join is
    // registered.
    if (ids.empty()) return nullResult();
    std::vector<sqldb::Value> values(ids.begin(), ids.end());

    const std::string& table = (*target)->Name;
    activeCollectionName_ = table;
    activeTableAlias_ = clean("__data_" + table + "_" + rel->Name) + suffix();
    // The submitted ids select the related rows directly, since the relation column of the base
    // row still holds the stored value and not the submitted one.
    QS_TRY(resolver_.registerJoin(table, activeTableAlias_, sqldb::In(activeTableAlias_ + ".id", values)));
    if (rel->MaxSelect > 1) withMultiMatch_ = true;

    multiMatchActiveTableAlias_ = "__mm_" + activeTableAlias_;
    QS_TRY(addSubqueryJoin(table, multiMatchActiveTableAlias_, sqldb::In(multiMatchActiveTableAlias_ + ".id", values)));

    // "@request", "body" and the relation's name are used up; the caller made sure that a fourth
    // segment is there.
    activeProps_.erase(activeProps_.begin(), activeProps_.begin() + 3);
    return processActiveProps();
  }

  // The submitted list as rows of json_each, one value each.
  Result<ResolverResult> processRequestBodyEachModifier(const Field& field) {
    if (!field.AsMultiValuer()) {
      return fail(fmt::format("field {} doesn't support multivalue operations", textfmt::quote(field.GetName())));
    }
    // A single submitted value is wrapped into a list first, so "a" and ["a"] both give one row,
    // and a missing field gives none.
    auto encoded = json::marshal(Any(toSlice(bodyValue(field))));
    if (!encoded) return fail(fmt::format("cannot serialize the data for field {}", textfmt::quote(activeProps_[2])));

    const std::string param = "dataEach" + randomSuffix(8);
    // The alias has no random part, so a second identifier on the same field reuses the first
    // join. That join names the parameter of the first call, whose parameters must therefore reach
    // the query too.
    const std::string alias = "__dataEach_je_" + clean(field.GetName()) + suffix();
    QS_TRY(resolver_.registerJoin("json_each({:" + param + "})", alias, nullptr));

    ResolverResult r;
    r.Identifier = column(alias, "value");
    r.Params.emplace(param, sqldb::Value(*encoded));
    if (isMultipleField(field)) withMultiMatch_ = true;
    if (withMultiMatch_) {
      const std::string mmAlias = "__mm_" + alias;
      // The sub-query names its own parameter, with "mm" in front and the same JSON as value,
      // because it carries its parameters separately from the result's.
      QS_TRY(addSubqueryJoin("json_each({:mm" + param + "})", mmAlias, nullptr));
      multiMatch_.Params.insert_or_assign("mm" + param, sqldb::Value(*encoded));
      multiMatch_.ValueIdentifier = column(mmAlias, "value");
    }
    return finish(std::move(r));
  }

  Result<ResolverResult> processRequestBodyLowerModifier(const Field& field) {
    const std::string param = "infoLower" + clean(field.GetName()) + randomSuffix(8);
    ResolverResult r;
    r.Identifier = "LOWER({:" + param + "})";
    r.Params.emplace(param, sqldb::Value(cast::ToString(bodyValue(field))));
    return r;
  }

  Result<ResolverResult> processRequestBodyLengthModifier(const Field& field) {
    if (!field.AsMultiValuer()) {
      return fail(fmt::format("field {} doesn't support multivalue operations", textfmt::quote(field.GetName())));
    }
    ResolverResult r;
    // The count is known here, so it is written as a plain number without a parameter: ["a","b"]
    // gives 2, a single value 1 and a missing field 0.
    r.Identifier = std::to_string(toSlice(bodyValue(field)).size());
    return r;
  }

  // True when the body carries the field and its value differs from the
  // stored column. The comparison written against the modifier is built
  // around a placeholder that the compiled condition then replaces.
  Result<ResolverResult> processRequestBodyChangedModifier(const Field& field) {
    const std::string name = field.GetName();
    const search::FilterData filter(
        fmt::format("@request.body.{0}:isset = true && @request.body.{0} != {0}", name));
    // Compiling goes back through the same resolver, with a new runner for each identifier. It
    // does not return to this method, because the text uses ":isset" and bare names, which run
    // passes to the static lookup or to the stored column.
    QS_ASSIGN_OR_RETURN(auto compiled, filter.BuildExprWithLimit(resolver_, search::kDefaultMaxFilterExpressions));

    // For title the condition is "submitted and different from the stored title". The caller first
    // compiles its own comparison around the placeholder, and AfterBuild then wraps it so that the
    // condition takes the placeholder's place. The random part keeps two uses in one filter apart.
    const std::string placeholder = "@changed@" + clean(name) + randomSuffix(8);
    ResolverResult r;
    r.Identifier = placeholder;
    r.NullFallback = search::NullFallbackPreference::Disabled;
    r.AfterBuild = [placeholder, compiled](sqldb::ExprPtr e) -> sqldb::ExprPtr {
      return std::make_shared<ReplaceWithExpression>(placeholder, std::move(e), compiled);
    };
    return r;
  }

  Result<ResolverResult> processActiveProps() {
    const size_t total = activeProps_.size();
    for (size_t i = 0; i < total; ++i) {
      const std::string prop = activeProps_[i];
      // The collection is loaded again for each segment, because the step before may have moved
      // activeCollectionName_ to a related one.
      auto loaded = resolver_.loadCollection(activeCollectionName_);
      if (!loaded || !*loaded) return fail(fmt::format("failed to resolve field {}", textfmt::quote(prop)));
      const CollectionConstPtr collection = *loaded;

      if (i == total - 1) return finalizeActivePropsProcessing(*collection, prop);

      FieldPtr field = collection->Fields.GetByName(prop);
      // Hidden fields are refused on the way as well as at the end; otherwise a path through a
      // hidden relation would reveal what it points to.
      if (field && field->GetHidden() && !resolver_.allowHiddenFields_) {
        return fail(fmt::format("non-filterable field {}", textfmt::quote(prop)));
      }

      // The rest of the path is a path inside the JSON value.
      if (field && (field->Type() == kFieldTypeJSON || field->Type() == kFieldTypeGeoPoint)) {
        // For the path "meta.tags.0.name" the loop starts behind meta: "tags" gives "tags", "0"
        // makes it "tags[0]", and "name" makes it "tags[0].name". The dot is left out in front of
        // the first key.
        std::string path;
        for (size_t j = i + 1; j < total; ++j) {
          const std::string& segment = activeProps_[j];
          if (isDecimalInteger(segment)) {
            path += "[" + clean(segment) + "]";
          } else {
            if (!path.empty()) path += ".";
            path += clean(segment);
          }
        }
        const std::string n = clean(field->GetName());
        ResolverResult r;
        QS_ASSIGN_OR_RETURN(r.Identifier, dbutils::JSONExtract(activeTableAlias_ + "." + n, path));
        r.NullFallback = search::NullFallbackPreference::Disabled;
        if (withMultiMatch_) {
          QS_ASSIGN_OR_RETURN(multiMatch_.ValueIdentifier,
                              dbutils::JSONExtract(multiMatchActiveTableAlias_ + "." + n, path));
        }
        return finish(std::move(r));
      }

      // Relations may stand at index 0 to 5, which makes six. The check follows the JSON branch
      // and the one for the last segment, so a plain or JSON field behind six relations still
      // resolves.
      if (i >= kMaxNestedRels) {
        return fail(fmt::format("max nested relations reached for field {}", textfmt::quote(prop)));
      }

      if (!field) {
        QS_ASSIGN_OR_RETURN(auto stop, processBackRelation(*collection, prop));
        // A value here ends the walk with that result; an empty one means that the back relation
        // was joined and both cursors have moved on.
        if (stop) return std::move(*stop);
        continue;
      }

      if (field->Type() != kFieldTypeRelation) {
        return fail(fmt::format("field {} is not a valid relation", textfmt::quote(prop)));
      }
      const auto* rel = dynamic_cast<const RelationField*>(field.get());
      if (!rel) return fail(fmt::format("failed to initialize relation field {}", textfmt::quote(prop)));
      auto target = resolver_.loadCollection(rel->CollectionId);
      if (!target || !*target) return fail(fmt::format("failed to load field {} collection", textfmt::quote(prop)));

      // The id of a single relation is its own column: nothing to join.
      if (rel->MaxSelect <= 1 && i == total - 2 && activeProps_[i + 1] == "id") {
        // For the relation author of posts, "author.id" thus reads the column posts.author. The
        // relation's name replaces "id", because the collection in use is still the one that holds
        // the field.
        return finalizeActivePropsProcessing(*collection, rel->Name);
      }
      QS_TRY(processRelation(*rel, **target));
    }
    // Reached only with no segments at all, since the last segment returns from inside the loop.
    return fail(fmt::format("failed to resolve field {}", textfmt::quote(fieldName_)));
  }

  Status processRelation(const RelationField& rel, const Collection& target) {
    const std::string f = clean(rel.Name);
    const std::string table = clean(target.Name);
    // The alias grows with the path: author on posts gives "posts_author", and a relation team
    // behind it "posts_author_team". Equal paths therefore meet in one join, and different paths
    // to the same collection stay apart.
    const std::string newAlias = activeTableAlias_ + "_" + f + suffix();
    const bool multiple = rel.MaxSelect > 1;
    if (!multiple) {
      QS_TRY(resolver_.registerJoin(
          table, newAlias, sqldb::NewExp(column(newAlias, "id") + " = " + column(activeTableAlias_, f))));
    } else {
      const std::string je = "__je_" + newAlias;
      QS_ASSIGN_OR_RETURN(auto each, dbutils::JSONEach(activeTableAlias_ + "." + f));
      // The list is unpacked first, because the condition of the join below reads its value
      // column. A base row with three ids becomes three rows here, each joined to one record.
      QS_TRY(resolver_.registerJoin(std::move(each), je, nullptr));
      QS_TRY(resolver_.registerJoin(table, newAlias,
                                    sqldb::NewExp(column(newAlias, "id") + " = " + column(je, "value"))));
    }
    // The cursor moves after the joins are registered, since their conditions still need the alias
    // of the row that holds the relation.
    activeCollectionName_ = target.Name;
    activeTableAlias_ = newAlias;
    if (multiple) withMultiMatch_ = true;

    const std::string& oldM = multiMatchActiveTableAlias_;
    // oldM refers to the member itself and not to a copy, so the member may be assigned only after
    // the last use of oldM, at the end of this method.
    const std::string newM = oldM + "_" + f;
    if (!multiple) {
      QS_TRY(addSubqueryJoin(table, newM, sqldb::NewExp(column(newM, "id") + " = " + column(oldM, f))));
    } else {
      const std::string je = oldM + "_" + f + "_je";
      QS_ASSIGN_OR_RETURN(auto each, dbutils::JSONEach(oldM + "." + f));
      QS_TRY(addSubqueryJoin(std::move(each), je, nullptr));
      QS_TRY(addSubqueryJoin(table, newM, sqldb::NewExp(column(newM, "id") + " = " + column(je, "value"))));
    }
    multiMatchActiveTableAlias_ = newM;
    return ok();
  }

  // The records of another collection whose relation field points to the
  // current one ("<collection>_via_<field>"). Nothing when the walk goes
  // on; a result (NULL under "@request") when it ends here.
  Result<std::optional<ResolverResult>> processBackRelation(const Collection& current, const std::string& prop) {
    std::string collectionName, fieldName;
    // The first group is greedy, so the split falls at the last "_via_": "a_via_b_via_c" means
    // field c of collection a_via_b.
    if (!re2::RE2::FullMatch(prop, backRelationPattern(), &collectionName, &fieldName)) {
      QS_ASSIGN_OR_RETURN(auto r, nullOr(fmt::format("failed to resolve field {}", textfmt::quote(prop))));
      return r;
    }
    auto loaded = resolver_.loadCollection(collectionName);
    if (!loaded || !*loaded) {
      QS_ASSIGN_OR_RETURN(
          auto r, nullOr(fmt::format("failed to load back relation field {} collection", textfmt::quote(prop))));
      return r;
    }
    const Collection& back = **loaded;
    FieldPtr field = back.Fields.GetByName(fieldName);
    if (!field) {
      QS_ASSIGN_OR_RETURN(auto r, nullOr(fmt::format("missing back relation field {}", textfmt::quote(fieldName))));
      return r;
    }
    if (field->Type() != kFieldTypeRelation) {
      QS_ASSIGN_OR_RETURN(auto r, nullOr(fmt::format("invalid back relation field {}", textfmt::quote(fieldName))));
      return r;
    }
    if (field->GetHidden() && !resolver_.allowHiddenFields_) {
      return fail(fmt::format("non-filterable back relation field {}", textfmt::quote(field->GetName())));
    }
    const auto* rel = dynamic_cast<const RelationField*>(field.get());
    if (!rel) return fail(fmt::format("failed to initialize back relation field {}", textfmt::quote(field->GetName())));
    // The field must point to the collection the walk stands on; otherwise its ids would be
    // compared with those of unrelated records.
    if (rel->CollectionId != current.Id) {
      QS_ASSIGN_OR_RETURN(auto r, nullOr(fmt::format("invalid collection reference of a back relation field {}",
                                                     textfmt::quote(field->GetName()))));
      return r;
    }

    const std::string p = clean(prop);
    const std::string g = clean(field->GetName());
    const std::string table = clean(back.Name);
    const bool multiple = rel->MaxSelect > 1;
    // Used twice, for the main join and for its copy in the sub-query, so that both follow the
    // same link. For "comments_via_post" on posts with a single relation, the condition is
    // posts_comments_via_post.post = posts.id.
    auto condition = [&](const std::string& alias, const std::string& parent) -> Result<sqldb::ExprPtr> {
      if (!multiple) return sqldb::NewExp(column(alias, g) + " = " + column(parent, "id"));
      const std::string je = "__je_" + alias;
      QS_ASSIGN_OR_RETURN(auto each, dbutils::JSONEach(alias + "." + g));
      // The list is searched inside the condition and not joined, so a record that names the
      // parent matches once, even if its list held the id twice.
      return sqldb::NewExp(column(parent, "id") + " IN (SELECT " + column(je, "value") + " FROM " + each + " {{" +
                           je + "}})");
    };

    const std::string newAlias = activeTableAlias_ + "_" + p + suffix();
    QS_ASSIGN_OR_RETURN(auto on, condition(newAlias, activeTableAlias_));
    QS_TRY(resolver_.registerJoin(table, newAlias, std::move(on)));
    activeCollectionName_ = table;
    activeTableAlias_ = newAlias;

    // A single back field matches several rows unless a unique index on it
    // guarantees at most one.
    if (multiple) {
      withMultiMatch_ = true;
    } else if (!withMultiMatch_ && !dbutils::FindSingleColumnUniqueIndex(back.Indexes, field->GetName())) {
      // With a unique index on the field, one parent has at most one such record and a plain
      // comparison is enough. The index is not looked up when an earlier step already asked for
      // the sub-query.
      withMultiMatch_ = true;
    }

    const std::string newM = multiMatchActiveTableAlias_ + "_" + p + suffix();
    QS_ASSIGN_OR_RETURN(auto mmOn, condition(newM, multiMatchActiveTableAlias_));
    QS_TRY(addSubqueryJoin(table, newM, std::move(mmOn)));
    multiMatchActiveTableAlias_ = newM;
    return std::optional<ResolverResult>();
  }

  Result<ResolverResult> finalizeActivePropsProcessing(const Collection& collection, const std::string& prop) {
    QS_ASSIGN_OR_RETURN(auto split, splitModifier(prop));
    const auto& [name, modifier] = split;
    FieldPtr field = collection.Fields.GetByName(name);
    // A missing last field is NULL for a path under "@request" and an error for any other, so a
    // misspelled name in a filter is reported.
    if (!field) return nullOr(fmt::format("unknown field {}", textfmt::quote(name)));
    if (field->GetHidden() && !resolver_.allowHiddenFields_) {
      return fail(fmt::format("non-filterable field {}", textfmt::quote(name)));
    }

    const std::string n = clean(name);
    const std::string& A = activeTableAlias_;
    const std::string& M = multiMatchActiveTableAlias_;
    const bool multi = field->AsMultiValuer() != nullptr;
    ResolverResult r;

    if (modifier == "length" && multi) {
      // The length is computed on the stored array in the row itself, so no join is needed and the
      // base row is not repeated.
      QS_ASSIGN_OR_RETURN(r.Identifier, dbutils::JSONArrayLength(A + "." + n));
      if (withMultiMatch_) {
        QS_ASSIGN_OR_RETURN(multiMatch_.ValueIdentifier, dbutils::JSONArrayLength(M + "." + n));
      }
      return finish(std::move(r));
    }

    if (modifier == "each" && multi) {
      // This is the same alias that processRelation builds for a multiple relation, so
      // "authors:each" and "authors.name" share one unpacked list and speak of the same element.
      const std::string je = "__je_" + A + "_" + n + suffix();
      QS_ASSIGN_OR_RETURN(auto each, dbutils::JSONEach(A + "." + n));
      QS_TRY(resolver_.registerJoin(std::move(each), je, nullptr));
      r.Identifier = column(je, "value");
      if (isMultipleField(*field)) withMultiMatch_ = true;
      // Also true when the field holds a single value but an earlier step of the path matched
      // several rows; the sub-query then has to unpack its own copy too.
      if (withMultiMatch_) {
        const std::string mmJe = "__je_" + M + "_" + n + suffix();
        QS_ASSIGN_OR_RETURN(auto mmEach, dbutils::JSONEach(M + "." + n));
        QS_TRY(addSubqueryJoin(std::move(mmEach), mmJe, nullptr));
        multiMatch_.ValueIdentifier = column(mmJe, "value");
      }
      return finish(std::move(r));
    }

    r.Identifier = column(A, n);
    // The sub-query selects the same column under its own alias. The branches below that change
    // the identifier have to change this one in the same way.
    if (withMultiMatch_) multiMatch_.ValueIdentifier = column(M, n);

    // Without hidden fields only addresses their owners made visible can
    // match, and a hidden one is no value of a multi-valued path at all.
    const bool guardedEmail = name == "email" && !resolver_.allowHiddenFields_ && collection.GuardsEmail();
    if (guardedEmail) {
      const std::string visibility = column(A, "emailVisibility") + " = TRUE";
      // The visibility test is joined to the finished comparison, so it holds for negative ones
      // too: a hidden address satisfies neither "email = x" nor "email != x".
      r.AfterBuild = [visibility](sqldb::ExprPtr e) -> sqldb::ExprPtr {
        return sqldb::Enclose(sqldb::And({std::move(e), sqldb::NewExp(visibility)}));
      };
      if (withMultiMatch_) multiMatch_.Where.push_back(sqldb::NewExp(column(M, "emailVisibility") + " = TRUE"));
    }

    if (field->Type() == kFieldTypeJSON) {
      r.NullFallback = search::NullFallbackPreference::Disabled;
      // This replaces the plain column set above, so it has to come before ":lower", which wraps
      // whatever the identifier is by then.
      QS_ASSIGN_OR_RETURN(r.Identifier, dbutils::JSONExtract(A + "." + n, ""));
      if (withMultiMatch_) {
        QS_ASSIGN_OR_RETURN(multiMatch_.ValueIdentifier, dbutils::JSONExtract(M + "." + n, ""));
      }
    }

    if (modifier == "lower") {
      r.Identifier = "LOWER(" + r.Identifier + ")";
      if (withMultiMatch_) multiMatch_.ValueIdentifier = "LOWER(" + multiMatch_.ValueIdentifier + ")";
    }
    // Runs last because the sort expression takes in the finished identifier, including LOWER.
    if (guardedEmail) guardEmailSort(r, collection);
    return finish(std::move(r));
  }

  // A sort by a hidden address would place it between the reader's own
  // rows and give it away letter by letter: it sorts as NULL, except on
  // the reader's own record.
  void guardEmailSort(ResolverResult& r, const Collection& collection) const {
    const std::string& A = activeTableAlias_;
    std::string visible = column(A, "emailVisibility") + " = TRUE";
    const RecordPtr& auth = resolver_.requestAuth_;
    if (auth && auth->Collection() && auth->Collection()->Id == collection.Id) {
      const std::string param = "emailOwner" + randomSuffix(8);
      // The owner's id goes into SortParams and not Params, because the sort expression alone
      // names it; a comparison on the same field does not use it.
      visible += " OR " + column(A, "id") + " = {:" + param + "}";
      r.SortParams.emplace(param, sqldb::Value(auth->Id));
    }
    r.SortIdentifier = "(CASE WHEN " + visible + " THEN " + r.Identifier + " ELSE NULL END)";
  }

  // Held by reference, so the resolver must outlive the runner; Resolve keeps the runner on its
  // stack for a single call.
  RecordFieldResolver& resolver_;
  std::string fieldName_;
  bool used_ = false;
  std::vector<std::string> activeProps_;
  std::string activeCollectionName_;
  std::string activeTableAlias_;
  // Set from the first segment and kept for the whole walk, so a path that went on from the
  // authenticated record or the body still gives NULL for missing fields.
  bool nullifyMissingField_ = false;
  // Once set it stays set: a single relation behind a multiple one still stands for several
  // values.
  bool withMultiMatch_ = false;
  std::string multiMatchActiveTableAlias_;
  search::MultiMatchSubquery multiMatch_;
};

}  // namespace detail

Result<search::ResolverResult> RecordFieldResolver::Resolve(std::string_view field) {
  // The runner reads the base collection without checking it, so a resolver without one must stop
  // here.
  if (!baseCollection_) return fail("missing collection");
  detail::ResolverRunner runner(*this, field);
  return runner.run();
}

}  // namespace qs::core
