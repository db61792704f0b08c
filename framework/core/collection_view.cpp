// Finding the source record behind a file shown through a view collection.

#include <fmt/format.h>

#include "framework/core/base_app.h"
#include "framework/core/view_query.h"
#include "framework/tools/inflector/inflector.h"

namespace qs::core {

namespace {

// Views over views are followed this deep at most.
constexpr int kMaxViewFileLevels = 5;

// The query field behind a view's file field, followed through views over
// views down to a collection that stores records.
Result<viewQueryField> findViewFileSource(App& app, CollectionConstPtr view, std::string fieldName) {
  // Level 1 is the view passed in, so five view queries are parsed at most and a sixth view in the
  // chain fails; this also ends a chain that loops back on itself.
  for (int level = 1;; ++level) {
    if (level > kMaxViewFileLevels) {
      return fail("reached the max recursion level of view collection file field queries");
    }
    QS_ASSIGN_OR_RETURN(auto fields, parseQueryToFields(app, view->ViewQuery));
    const viewQueryField* found = nullptr;
    for (const auto& [alias, qf] : fields) {
      // A column without a source collection or original field, such as a computed one, is passed
      // over even if its name matches, as nothing could be followed from it.
      if (qf.field && qf.field->GetName() == fieldName && qf.collection && qf.original) {
        found = &qf;
        break;
      }
    }
    if (!found) return fail("no query file field found");
    if (!found->collection->IsView()) return *found;
    // Both must move together: a field shown as doc in the outer view may be called file in the
    // inner one, and the next round searches by the inner name.
    view = found->collection;
    fieldName = found->original->GetName();
  }
}

}  // namespace

Result<RecordPtr> BaseApp::FindRecordByViewFile(const CollectionConstPtr& view, std::string_view fileFieldName,
                                                std::string_view filename) {
  if (!view || !view->IsView()) return fail("not a view collection");
  QS_ASSIGN_OR_RETURN(auto source, findViewFileSource(*this, view, std::string(fileFieldName)));

  QS_ASSIGN_OR_RETURN(auto q, RecordQuery(source.collection));
  const std::string column = inflector::Columnify(source.original->GetName());
  if (isMultipleField(*source.original)) {
    // json_each fails on text that is not JSON, so anything but an array is first wrapped into
    // one: a plain a.png gives one row, a two-name array gives two. The fourfold braces leave
    // double braces after formatting.
    q.InnerJoin(fmt::format("json_each(CASE WHEN iif(json_valid([[{0}]]), json_type([[{0}]])='array', FALSE) THEN "
                            "[[{0}]] ELSE json_array([[{0}]]) END) as {{{{_je_file}}}}",
                            column),
                sqldb::HashExp({{"_je_file.value", std::string(filename)}}));
  } else {
    q.AndWhere(sqldb::HashExp({{column, std::string(filename)}}));
  }
  q.Limit(1);
  QS_ASSIGN_OR_RETURN(auto row, q.One());
  // The record belongs to the collection that stores it, not to the view asked about.
  return newRecordFromRow(source.collection, row);
}

Result<RecordPtr> BaseApp::FindRecordByViewFile(std::string_view viewNameOrId, std::string_view fileFieldName,
                                                std::string_view filename) {
  QS_ASSIGN_OR_RETURN(auto view, resolveCollection(viewNameOrId));
  return FindRecordByViewFile(view, fileFieldName, filename);
}

}  // namespace qs::core
