// References to a deleted record: ids dropped from relation fields,
// referrers deleted when their cascade applies, deletes refused when a
// required reference would be left empty.

#include <algorithm>
#include <string>
#include <unordered_set>

#include "framework/core/field_relation.h"
#include "framework/core/record_hooks.h"
#include "framework/tools/inflector/inflector.h"

namespace qs::core {

namespace {

// Bounds how many referrers are held in memory at once. A batch shorter than this is taken as the
// last one.
constexpr int64_t kCascadeBatchSize = 4000;

Status deleteRefRecords(App& app, const Record& deleted, const std::vector<RecordPtr>& refs, const Field& field) {
  const auto* rel = dynamic_cast<const RelationField*>(&field);
  if (!rel) return fail("only RelationField is supported at the moment, got " + std::string(field.Type()));
  for (const auto& ref : refs) {
    auto ids = ref->GetStringSlice(rel->Name);
    // The search runs backwards, and std::next(it).base() is the forward iterator to the element
    // found: with x deleted, [a, x, b] becomes [a, b], while it.base() would have erased b.
    if (auto it = std::find(ids.rbegin(), ids.rend(), deleted.Id); it != ids.rend()) ids.erase(std::next(it).base());
    // Tested before Required, so a referrer whose field has both settings is deleted and does not
    // refuse the delete.
    if (ids.empty() && rel->CascadeDelete) {
      QS_TRY(app.Delete(ref));
      continue;
    }
    if (ids.empty() && rel->Required) {
      return fail("the record cannot be deleted because it is part of a required reference in record " + ref->Id +
                  " (" + ref->Collection()->Name + " collection)");
    }
    Any::List remaining;
    for (auto& id : ids) remaining.emplace_back(std::move(id));
    ref->Set(rel->Name, Any(std::move(remaining)));
    QS_TRY(app.SaveNoValidate(ref));
  }
  return ok();
}

}  // namespace

Status cascadeRecordDelete(App& app, const Record& record, const CollectionReferences& refs) {
  auto sorted = refs;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first->Name < b.first->Name; });

  for (const auto& [collection, fields] : sorted) {
    if (collection->IsView()) continue;
    const std::string table = inflector::Columnify(collection->Name);
    for (const auto& field : fields) {
      const std::string column = table + "." + inflector::Columnify(field->GetName());
      std::unordered_set<std::string> previousBatch;
      // No offset is needed, because handled referrers stop matching the query. 9000 of them are
      // read as 4000, 4000 and 1000; exactly 4000 take a second query, which comes back empty.
      while (true) {
        QS_ASSIGN_OR_RETURN(auto q, app.RecordQuery(collection));
        if (isMultipleField(*field)) {
          const std::string c = "[[" + column + "]]";
          // A value that is not a JSON array is wrapped into one, so json_each can walk both
          // forms: ["a","b"] gives a and b, a bare a gives a.
          const std::string each = "json_each(CASE WHEN iif(json_valid(" + c + "), json_type(" + c +
                                   ")='array', FALSE) THEN " + c + " ELSE json_array(" + c + ") END)";
          q.AndWhere(sqldb::NewExp("EXISTS (SELECT 1 FROM " + each + " {{__je__}} WHERE [[__je__.value]]={:jevalue})",
                                   {{"jevalue", record.Id}}));
        } else {
          q.AndWhere(sqldb::HashExp({{column, record.Id}}));
        }
        if (collection->Id == record.Collection()->Id) {
          // A record that points to itself is left out. Otherwise it would be handled as its own
          // referrer, and a required reference to itself would block its delete.
          q.AndWhere(sqldb::Not(sqldb::HashExp({{table + ".id", record.Id}})));
        }
        q.Limit(kCascadeBatchSize);
        QS_ASSIGN_OR_RETURN(auto rows, q.All());
        if (rows.empty()) break;
        QS_ASSIGN_OR_RETURN(auto batch, newRecordsFromRows(collection, rows));

        // The processed records no longer match; meeting one again means a
        // hook stopped its save without an error, and re-querying would
        // never end.
        for (const auto& r : batch) {
          if (previousBatch.contains(r->Id)) {
            return fail("the references of record " + record.Id + " in the " + collection->Name +
                        " collection could not be updated (record " + r->Id + " was not changed)");
          }
        }
        // Set before the batch is handled, so the next round can tell whether one of these records
        // came back.
        previousBatch.clear();
        for (const auto& r : batch) previousBatch.insert(r->Id);

        QS_TRY(deleteRefRecords(app, record, batch, *field));
        if (static_cast<int64_t>(batch.size()) < kCascadeBatchSize) break;
      }
    }
  }
  return ok();
}

}  // namespace qs::core
