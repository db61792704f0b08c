// Relation expansion.

#include "framework/core/record_expand.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <set>
#include <unordered_map>

#include "framework/core/base_app.h"
#include "framework/core/field_relation.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/dbutils/sql_fragments.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {
namespace {

// Steps past this level are ignored.
constexpr int kMaxExpandDepth = 6;
// Back-referencing records attached to one record at most.
constexpr int64_t kMaxBackRelationIds = 1000;
// The select limit of a back relation without a unique index.
constexpr int64_t kMultipleBackRelationMaxSelect = 2147483647;

// The first group is greedy, so the split falls at the last "_via_": "a_via_b_via_c" gives
// collection "a_via_b" and field "c".
const re2::RE2& viaPattern() {
  static const re2::RE2 re(R"(^(\w+)_via_(\w+)$)");
  return re;
}

// The older "collection(field)" form of a back relation.
const re2::RE2& parenthesisPattern() {
  static const re2::RE2 re(R"(^(\w+)\((\w+)\)$)");
  return re;
}


// The relation one step expands: a relation field of the batch's
// collection, or a back relation under the step's own text.
struct StepRelation {
  // Used twice: the ids are read from the record under this key, and the loaded records are stored
  // under it in the expand data.
  std::string key;
  std::string collectionId;
  // At most 1 stores a single record in the expand data; anything larger stores a list, even for
  // one record.
  int64_t maxSelect = 0;
};

// Runs one path at a time by recursion, one level per step. Each level collects the ids its batch
// points to, fetches them once, expands the rest of the path on the fetched records and only then
// attaches them to the batch.
class Expander {
 public:
  Expander(App& app, const ExpandFetchFunc& fetch) : app_(app), fetch_(fetch) {}

  // The records must share one collection, since the first one's collection is used to resolve the
  // step for all of them. Levels start at 1, so a path of seven steps runs six and the seventh
  // returns ok without loading anything.
  Status expand(const std::vector<RecordPtr>& records, std::string_view path, int level) {
    if (path.empty() || level > kMaxExpandDepth || records.empty()) return ok();
    const size_t dot = path.find('.');
    const std::string step(path.substr(0, dot));
    const std::string_view rest = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    const CollectionConstPtr& main = records.front()->Collection();

    std::string backCollectionName, backFieldName;
    bool isBackRelation = false;
    // A step with a parenthesis that does not fit the older form stays a plain step and is looked
    // up as a field name below.
    if (step.find('(') != std::string::npos) {
      isBackRelation = re2::RE2::FullMatch(step, parenthesisPattern(), &backCollectionName, &backFieldName);
      if (isBackRelation) {
        routine::plainLog(fmt::format(
            "{} expand format is deprecated and will be removed in the future. Consider replacing it with {}_via_{}.\n",
            step, backCollectionName, backFieldName));
      }
    } else {
      isBackRelation = re2::RE2::FullMatch(step, viaPattern(), &backCollectionName, &backFieldName);
    }

    StepRelation relation;
    CollectionConstPtr target;
    if (isBackRelation) {
      auto back = app_.FindCachedCollectionByNameOrId(backCollectionName);
      if (!back || !*back) {
        return fail(fmt::format("couldn't find back-related collection {}", textfmt::quote(backCollectionName)));
      }
      target = *back;
      FieldPtr field = target->Fields.GetByName(backFieldName);
      const auto* rel = dynamic_cast<const RelationField*>(field.get());
      // The field must point to the batch's own collection; a relation to some other collection
      // cannot refer to these records.
      if (!rel || rel->CollectionId != main->Id) {
        return fail(fmt::format("couldn't find back-relation field {} in collection {}", textfmt::quote(backFieldName),
                                textfmt::quote(target->Name)));
      }
      // Puts the ids on the records first, so that from here on a back relation is read with
      // GetStringSlice just like a relation field.
      QS_TRY(fillBackRelationIds(records, *target, *rel, step));
      relation.key = step;
      relation.collectionId = target->Id;
      // A unique index on that column alone lets one record at most point back, so the result is
      // stored as a single record.
      relation.maxSelect = dbutils::FindSingleColumnUniqueIndex(target->Indexes, rel->Name)
                               ? 1
                               : kMultipleBackRelationMaxSelect;
    } else {
      FieldPtr field = main->Fields.GetByName(step);
      const auto* rel = dynamic_cast<const RelationField*>(field.get());
      if (!rel) {
        return fail(fmt::format("couldn't find relation field {} in collection {}", textfmt::quote(step), textfmt::quote(main->Name)));
      }
      auto related = app_.FindCachedCollectionByNameOrId(rel->CollectionId);
      if (!related || !*related) {
        return fail(fmt::format("couldn't find related collection {}", textfmt::quote(rel->CollectionId)));
      }
      target = *related;
      relation.key = rel->Name;
      relation.collectionId = rel->CollectionId;
      relation.maxSelect = rel->MaxSelect;
    }

    // One fetch for the whole batch.
    std::vector<std::string> ids;
    std::set<std::string, std::less<>> seen;
    for (const auto& record : records) {
      for (auto& id : record->GetStringSlice(relation.key)) {
        // The set keeps a copy before the id is moved into the list. Records holding [red, blue]
        // and [red] ask for [red, blue].
        if (seen.insert(id).second) ids.push_back(std::move(id));
      }
    }
    QS_ASSIGN_OR_RETURN(auto fetched, fetch_(target, ids));
    // Null entries must go before the recursion and the id lookup, which both dereference the
    // records.
    std::erase(fetched, nullptr);

    // Runs before anything is attached at this level, so when a later step fails, the records here
    // stay as they were: "author.nope" leaves no "author" behind.
    if (!rest.empty()) QS_TRY(expand(fetched, rest, level + 1));

    std::unordered_map<std::string, RecordPtr> byId;
    for (const auto& r : fetched) byId.emplace(r->Id, r);

    for (const auto& record : records) {
      // Created even when nothing is attached, so an expanded record without related ones has an
      // empty store instead of none.
      if (!record->hasExpandStore()) record->SetExpand({});
      std::vector<RecordPtr> kept;
      // Follows the record's own id order, not the order of the fetch. Ids the fetch left out are
      // skipped, which is how it withholds a record.
      for (const auto& id : record->GetStringSlice(relation.key)) {
        if (auto it = byId.find(id); it != byId.end()) kept.push_back(it->second);
      }
      if (kept.empty()) continue;

      Any::Map expandData = record->Expand();
      if (auto it = expandData.find(relation.key); it != expandData.end()) {
        // An earlier path through this step (a.b before a.c) expanded
        // deeper: the newly fetched records keep what it loaded.
        for (const auto& earlier : earlierRecords(it->second)) {
          for (const auto& now : kept) {
            // Matched by id but merged only between different objects, since the same object
            // already has that data.
            if (now->Id == earlier->Id && now.get() != earlier.get()) now->MergeExpand(earlier->Expand());
          }
        }
      }
      if (relation.maxSelect <= 1) {
        expandData.insert_or_assign(relation.key, recordToAny(kept.front()));
      } else {
        Any::List list;
        list.reserve(kept.size());
        for (const auto& r : kept) list.push_back(recordToAny(r));
        expandData.insert_or_assign(relation.key, Any(std::move(list)));
      }
      record->SetExpand(expandData);
    }
    // Counted at every level, so that a path over the bound stops before
    // the levels above it are built on it.
    const Tally attached = expandedCount(records);
    if (attached.records > kMaxExpandedRecords) {
      return fail(Error::wrapWithText(fmt::format("more than {} related records", kMaxExpandedRecords),
                                      Error(ErrTooManyExpandedRecords)));
    }
    if (attached.bytes > kMaxExpandedBytes) {
      // Carries both sentinels: ExpandRecords stops on the records one, and expandBoundMessage
      // picks its text by the bytes one.
      return fail(Error::wrapWithText(
          fmt::format("more than {} MiB of related records", kMaxExpandedBytes >> 20),
          *Error::join({Error(ErrTooManyExpandedBytes), Error(ErrTooManyExpandedRecords)})));
    }
    return ok();
  }

  // About the bytes a record's own fields take written out (its expand
  // data not counted).
  static int64_t approxBytesOf(const Any& value) {
    // An estimate that ignores escaping. For {"a":["xy"]} the string is 4, the list 2 + 4 + 1 = 7
    // and the map 2 + 1 + 4 + 7 = 14, against 12 characters written.
    switch (value.kind()) {
      case Any::Kind::String: return static_cast<int64_t>(value.ifString()->size()) + 2;
      case Any::Kind::List: {
        int64_t n = 2;
        for (const auto& item : *value.ifList()) n += approxBytesOf(item) + 1;
        return n;
      }
      case Any::Kind::Map: {
        int64_t n = 2;
        // The 4 stands for the key's two quotes, the colon and the comma.
        for (const auto& [key, item] : *value.ifMap()) n += static_cast<int64_t>(key.size()) + 4 + approxBytesOf(item);
        return n;
      }
      case Any::Kind::Object: {
        const auto& object = value.asObject();
        // The length of "null".
        if (!object) return 4;
        if (auto json = object->jsonText()) return static_cast<int64_t>(json->size());
        return static_cast<int64_t>(object->toString().size()) + 2;
      }
      // A flat guess for the remaining kinds, whatever their value.
      default: return 8;
    }
  }
  static int64_t approxDataBytes(const Record& record) {
    int64_t n = 2;
    if (!record.Collection()) return n;
    // Goes by the collection's fields, so ids stored under the text of a back relation step are
    // not part of the sum.
    for (const auto& field : record.Collection()->Fields) {
      const std::string name = field->GetName();
      n += static_cast<int64_t>(name.size()) + 4 + approxBytesOf(record.Get(name));
    }
    return n;
  }

  // Related records attached, and about the bytes they take written out.
  struct Tally {
    int64_t records = 0;
    int64_t bytes = 0;
    // Exactly at a bound still passes.
    [[nodiscard]] bool past() const { return records > kMaxExpandedRecords || bytes > kMaxExpandedBytes; }
    void add(const Tally& other) {
      records += other.records;
      bytes += other.bytes;
    }
  };

  // What the expand data of `records` carries, as written out; counting
  // stops past either bound. A record shared by several parents is
  // counted once and its tally reused.
  static Tally expandedCount(const std::vector<RecordPtr>& records) {
    // Keyed by address, so only parents sharing one object share a tally. If 26 posts hold the
    // same author object with 26 posts under it, that author is walked once, yet counts 26 times:
    // 26 + 26 + 676 = 728 records.
    std::unordered_map<const Record*, Tally> memo;
    Tally total;
    for (const auto& record : records) {
      total.add(countUnder(*record, memo, total, 0));
      if (total.past()) break;
    }
    return total;
  }

  // What is under `record`, or a tally past a bound (with `before`, what
  // was counted already) once it is clear there is more.
  static Tally countUnder(const Record& record, std::unordered_map<const Record*, Tally>& memo, Tally before,
                          int depth) {
    if (auto it = memo.find(&record); it != memo.end()) return it->second;
    Tally n;
    // Expand data is never deeper than the steps expansion takes.
    if (record.hasExpandStore() && depth <= kMaxExpandDepth) {
      for (const auto& [key, value] : record.Expand()) {
        for (const auto& child : earlierRecords(value)) {
          n.add({1, approxDataBytes(*child)});
          Tally sofar = before;
          sofar.add(n);
          // Checked before going deeper and again after. These early returns skip the memo, so a
          // partial tally is not reused as a full one; the callers see the bound passed and stop
          // as well.
          if (sofar.past()) return n;
          n.add(countUnder(*child, memo, sofar, depth + 1));
          sofar = before;
          sofar.add(n);
          if (sofar.past()) return n;
        }
      }
    }
    memo.emplace(&record, n);
    return n;
  }

 private:
  static std::vector<RecordPtr> earlierRecords(const Any& value) {
    // Reads both stored shapes, a single record or a list. Items that are not records are skipped,
    // and any other value gives an empty result.
    if (auto r = recordFromAny(value)) return {r};
    std::vector<RecordPtr> out;
    if (const auto* list = value.ifList()) {
      for (const auto& item : *list) {
        if (auto r = recordFromAny(item)) out.push_back(std::move(r));
      }
    }
    return out;
  }

  // Stores on each record, under the step's text, the ids of the records
  // of `back` that point to it (at most 1000), through one statement run
  // once per record.
  Status fillBackRelationIds(const std::vector<RecordPtr>& records, const Collection& back,
                             const RelationField& field, const std::string& key) {
    std::string condition;
    // A single relation holds the bare id and can be compared directly; a multiple one holds a
    // list that has to be searched item by item.
    if (field.MaxSelect <= 1) {
      condition = "[[" + field.Name + "]] = {:id}";
    } else {
      QS_ASSIGN_OR_RETURN(auto each, dbutils::JSONEach(field.Name));
      condition = "EXISTS (SELECT 1 FROM " + each + " je WHERE je.value = {:id})";
    }
    QS_ASSIGN_OR_RETURN(auto db, app_.ConcurrentDB());
    auto query = db->Select({"id"})
                     .From(back.Name)
                     .AndWhere(sqldb::NewExp(condition))
                     .Limit(kMaxBackRelationIds)
                     .Build();
    for (const auto& record : records) {
      query.Bind("id", record->Id);
      QS_ASSIGN_OR_RETURN(auto column, query.Column());
      // Without referrers the key is not set, and expand() attaches nothing for this record.
      if (column.empty()) continue;
      Any::List ids;
      ids.reserve(column.size());
      for (const auto& v : column) ids.emplace_back(v.toText());
      record->Set(key, Any(std::move(ids)));
    }
    return ok();
  }

  App& app_;
  // A reference, so the function must outlive the expander; ExpandRecords keeps it in a local
  // declared earlier.
  const ExpandFetchFunc& fetch_;
};

}  // namespace

ExpandFetchFunc UnrestrictedExpandFetch(App& app) {
  // Holds the app by reference, so the returned function must not be used after the app is gone.
  return [&app](const CollectionConstPtr& collection, const std::vector<std::string>& ids) {
    return app.FindRecordsByIds(collection, ids);
  };
}

std::vector<std::string> normalizeExpands(const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned;
  cleaned.reserve(paths.size());
  for (const auto& path : paths) {
    std::string p;
    for (char c : path) {
      if (c != ' ') p += c;
    }
    const size_t first = p.find_first_not_of('.');
    // A path of dots alone, or an empty one, has nothing left to expand.
    if (first == std::string::npos) continue;
    const size_t last = p.find_last_not_of('.');
    cleaned.push_back(p.substr(first, last - first + 1));
  }

  std::vector<std::string> out;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    // The added dot limits the match to whole steps: "a" is contained in "a.b" but not in "ab".
    const std::string prefix = cleaned[i] + ".";
    bool contained = false;
    for (size_t j = 0; j < cleaned.size() && !contained; ++j) {
      contained = j != i && cleaned[j].starts_with(prefix);
    }
    // Equal paths do not contain each other by the prefix test, so duplicates are caught here,
    // against what was already kept.
    if (contained || std::find(out.begin(), out.end(), cleaned[i]) != out.end()) continue;
    out.push_back(cleaned[i]);
  }
  return out;
}

std::map<std::string, Error> BaseApp::ExpandRecords(const std::vector<RecordPtr>& records,
                                                    const std::vector<std::string>& expands,
                                                    const ExpandFetchFunc& fetch) {
  const ExpandFetchFunc effective = fetch ? fetch : UnrestrictedExpandFetch(*this);
  std::vector<RecordPtr> batch;
  batch.reserve(records.size());
  for (const auto& r : records) {
    // expand() reads the collection of the first record without a check, so null records and those
    // without a collection are dropped here.
    if (r && r->Collection()) batch.push_back(r);
  }

  // Keyed by the normalized path, not the caller's text: an error for "post . author" is found
  // under "post.author".
  std::map<std::string, Error> failed;
  Expander expander(*this, effective);
  for (const auto& path : normalizeExpands(expands)) {
    auto st = expander.expand(batch, path, 1);
    // Paths are independent, so an ordinary failure is noted and the next path still runs.
    if (st) continue;
    failed.insert_or_assign(path, st.error());
    if (is(st.error(), ErrTooManyExpandedRecords)) {
      // Clears the whole batch, including what earlier paths of this call attached.
      for (const auto& r : batch) r->SetExpand({});
      break;
    }
  }
  return failed;
}

std::string expandBoundMessage(const Error& err) {
  // Tested first because a bytes error also matches the records sentinel. Any other error gets the
  // records text, so call this only for an expansion past a bound.
  if (is(err, ErrTooManyExpandedBytes)) {
    return fmt::format("The expand would attach more than {} MiB of related records to the answer; ask for fewer "
                       "relations or fewer records.",
                       kMaxExpandedBytes >> 20);
  }
  return fmt::format("The expand would attach more than {} related records to the answer; ask for fewer relations or "
                     "fewer records.",
                     kMaxExpandedRecords);
}

std::map<std::string, Error> BaseApp::ExpandRecord(const RecordPtr& record, const std::vector<std::string>& expands,
                                                   const ExpandFetchFunc& fetch) {
  // A null record is filtered out by ExpandRecords, which then returns no errors.
  return ExpandRecords({record}, expands, fetch);
}

}  // namespace qs::core
