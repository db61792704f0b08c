#pragma once

// One page of a list query from the parameters page, perPage, sort, filter
// and skipTotal. The filters and sort fields are compiled through a field
// resolver onto a copy of the caller's select query; the page query and,
// unless skipped, a count query run at the same time on two threads.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/search/field_resolver.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/search/sort.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::search {

inline constexpr int64_t kDefaultPerPage = 30;
inline constexpr int64_t kMaxPerPage = 1000;
inline constexpr size_t kMaxSortFieldLength = 255;  // bytes of one sort name
inline constexpr int kDefaultMaxSortExpressions = 8;

// One page of a list. Written as JSON with the keys "items", "page",
// "perPage", "totalItems", "totalPages" in that order; both totals are -1
// when the total was skipped.
struct Result {
  std::vector<Any> Items;
  int64_t Page = 0;
  int64_t PerPage = 0;
  int64_t TotalItems = 0;
  int64_t TotalPages = 0;

  [[nodiscard]] qs::Result<std::string> MarshalJSON() const;
  // The same shape as a dynamic value (a map; its keys sort into the order
  // above).
  [[nodiscard]] Any toAny() const;
};

// Turns the rows of the page query into the answer's items. It runs on the
// page query's thread, beside the count query; a caller that needs its own
// typed values (records) fills them here and returns what the answer shows.
using ItemsFunc = std::function<qs::Result<std::vector<Any>>(std::vector<sqldb::Row> rows)>;

// Each row as a map from column name to its value.
[[nodiscard]] qs::Result<std::vector<Any>> RowsAsMaps(std::vector<sqldb::Row> rows);

class Provider {
 public:
  // The resolver must outlive the provider.
  explicit Provider(FieldResolver& resolver);

  Provider& Query(sqldb::SelectQuery query);
  // The column counted for the total ("id" by default).
  Provider& CountCol(std::string column);
  // The total may be answered from the same count read before, while the
  // database has not changed since: for a query over tables only (no view,
  // whose own text may read the clock). A count that calls a function of
  // the clock or of chance runs every time anyway.
  Provider& ReuseTotal(bool reuse);
  Provider& Page(int64_t page);
  Provider& PerPage(int64_t perPage);
  Provider& SkipTotal(bool skip);
  Provider& Sort(std::vector<SortField> sort);
  Provider& AddSort(SortField field);
  Provider& Filter(std::vector<FilterData> filter);
  Provider& AddFilter(FilterData filter);
  Provider& MaxFilterExprLimit(int limit);
  Provider& MaxSortExprLimit(int limit);

  [[nodiscard]] int64_t page() const { return page_; }
  [[nodiscard]] int64_t perPage() const { return perPage_; }
  [[nodiscard]] bool skipTotal() const { return skipTotal_; }
  [[nodiscard]] const std::vector<SortField>& sort() const { return sort_; }
  [[nodiscard]] const std::vector<FilterData>& filter() const { return filter_; }

  // Reads "page", "perPage", "sort", "filter" and "skipTotal" from a URL
  // query text (the first value of each; an empty value changes nothing;
  // other keys are ignored). Fails for text that does not decode, a
  // skipTotal that is no boolean and a page or perPage that is no integer.
  [[nodiscard]] Status Parse(std::string_view urlQuery);

  // Builds and runs the queries; writes the normalised page and page size
  // back into the provider. The caller's query is never changed.
  [[nodiscard]] qs::Result<Result> Exec(const ItemsFunc& toItems = RowsAsMaps);

  [[nodiscard]] qs::Result<Result> ParseAndExec(std::string_view urlQuery, const ItemsFunc& toItems = RowsAsMaps);

 private:
  FieldResolver* resolver_;
  std::optional<sqldb::SelectQuery> query_;
  std::string countCol_ = "id";
  std::vector<SortField> sort_;
  std::vector<FilterData> filter_;
  int64_t page_ = 1;
  int64_t perPage_ = kDefaultPerPage;
  bool skipTotal_ = false;
  bool reuseTotal_ = false;
  int maxFilterExprLimit_ = kDefaultMaxFilterExpressions;
  int maxSortExprLimit_ = kDefaultMaxSortExpressions;
};

[[nodiscard]] inline Provider NewProvider(FieldResolver& resolver) { return Provider(resolver); }

}  // namespace qs::search
