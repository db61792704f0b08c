#pragma once

// The fleet records gateway: list, view, create, update and delete of the
// control-plane collections named in the policy table, for the router and
// (narrowed to the apps on its own box) for a worker.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"
#include "framework/tools/sqldb/value.h"
#include "internal/control/policies.h"

namespace tavix::control {

// What a parsed list query gives: the record filter, the column form of
// the same terms for the count, and their parameters.
struct TavixdListQuery {
  std::string filter;       // "slug = {:v0} && ..."
  std::string countWhere;   // "[[slug]] = {:v0} AND ..."
  qs::sqldb::Params params;
  std::string sort;
  int64_t perPage = 0;
  std::map<std::string, std::string, std::less<>> equals;  // field to the value of its "=" term
};

// The error's text is the message of the 400 "invalid-query" answer.
[[nodiscard]] qs::Result<TavixdListQuery> parseTavixdListQuery(const qs::router::Values& query,
                                                               const TavixdCollectionPolicy& policy);
// The decoded value of the first "=" term on the field; empty when none.
[[nodiscard]] std::string tavixdQueryFilterValue(const TavixdListQuery& query, std::string_view field);
// A double-quoted literal with C-family escapes, or none.
[[nodiscard]] std::optional<std::string> unquoteFilterValue(std::string_view quoted);

// The fields of a record as the caller may see them.
[[nodiscard]] std::vector<std::string> tavixdProjectionFields(const qs::core::RequestEvent& e,
                                                              std::string_view collection,
                                                              const TavixdCollectionPolicy& policy);
[[nodiscard]] qs::Any projectTavixdRecord(const qs::core::Record& record, const std::vector<std::string>& fields);
// The placement read fields, for the app-slot answers.
[[nodiscard]] qs::Any projectPlacement(const qs::core::Record& slot);

[[nodiscard]] bool tavixdWorker(const qs::core::RequestEvent& e);
// A worker may see the owner's record while the owner has a live or
// reserved placement on its box; otherwise the 403 is written.
[[nodiscard]] bool requireTavixdWorkerOwner(qs::core::RequestEvent& e, std::string_view owner, qs::Status& written);

[[nodiscard]] qs::Status tavixdListRecords(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdViewRecord(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdCreateRecord(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdUpdateRecord(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdDeleteRecord(qs::core::RequestEvent& e);

// The collection of a gateway request after its policy check, or stop.
struct TavixdTarget {
  std::string name;
  const TavixdCollectionPolicy* policy = nullptr;
  qs::core::CollectionConstPtr collection;
};
// False when it refused (and wrote the refusal into `written`).
[[nodiscard]] bool tavixdPolicy(qs::core::RequestEvent& e, TavixdTarget& target, qs::Status& written);

}  // namespace tavix::control
