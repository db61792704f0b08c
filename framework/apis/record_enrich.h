#pragma once

// Preparing records for an answer: the OnRecordEnrich hooks run for each
// record, the requester's rights decide which hidden fields and e-mail
// addresses the export shows, and the relations named in the "expand"
// query are loaded under the related collections' view rules. Also the
// check that keeps rule-only identifiers out of clients' filters.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/events.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/core/request_info.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

// The most comparisons one access rule may compile to, wherever a rule is
// applied to a client's query (record handlers, expansions, manage checks).
inline constexpr int kRuleMaxExpressions = 200;

// EnrichRecords for one record.
[[nodiscard]] Status EnrichRecord(core::RequestEvent& e, const core::RecordPtr& record);

// Runs the enrich hooks for the records and then the default enrichment
// with the request's "expand" paths. Fails only when the request info
// cannot be built or an enrich hook fails; a failed default enrichment is
// logged (warning "failed to apply default enriching") and the records go
// out without the expansions it could not make. An expand past the bound
// of what one answer may attach (core::kMaxExpandedRecords) fails a read
// with 400; a write, already saved, goes out without its expand data.
[[nodiscard]] Status EnrichRecords(core::RequestEvent& e, const std::vector<core::RecordPtr>& records);

// Fires OnRecordEnrich for each record in turn, the next record's chain
// nested in the closing step of the previous one, and runs `finalizer`
// (when given) after the last. A handler that does not call Next ends the
// enrichment of every later record and skips the finalizer. One event is
// shared by all records; the first error is returned.
[[nodiscard]] Status triggerRecordEnrichHooks(const core::AppPtr& app,
                                              const std::shared_ptr<core::RequestInfo>& info,
                                              const std::vector<core::RecordPtr>& records,
                                              const std::function<Status()>& finalizer = nullptr);

// Sets the records' visibility flags for the requester and expands the
// relation paths, each related collection under its view rule for the
// requester (context "expand"); expanded records pass the enrich hooks and
// get their own flags. The paths that could not be expanded fail it as
// one joined error; the rest are expanded all the same.
[[nodiscard]] Status defaultEnrichRecords(const core::AppPtr& app, const std::shared_ptr<core::RequestInfo>& info,
                                          const std::vector<core::RecordPtr>& records,
                                          const std::vector<std::string>& expands);

// The visibility flags of records of one collection (the first record's)
// for the requester: a superuser sees every field and e-mail; in an auth
// collection the requester's own record and the records the manage rule
// grants show their e-mail.
[[nodiscard]] Status autoResolveRecordsFlags(core::App& app, const std::vector<core::RecordPtr>& records,
                                             const core::RequestInfo& info);

// A 403 when a non-superuser's "filter" or "sort" query value contains
// "@collection." or "@request." (a plain text search, so a quoted value
// counts too).
[[nodiscard]] Status checkForSuperuserOnlyRuleFields(const core::RequestInfo& info);

}  // namespace qs::apis
