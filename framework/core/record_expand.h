#pragma once

// Relation expansion (App::ExpandRecords / ExpandRecord) loads the records
// that a list of records points to, or that point back to them, into each
// record's expand data. The fetch function decides which related records
// may be attached.
//
// Access: expansion itself checks no rule. Code that answers a client must
// pass a fetch function that applies the related collection's view rule
// for that client's request (for example FindRecordsByIds with a filter
// built from the view rule through a RecordFieldResolver over the request),
// so that a client never sees a related record it could not view directly.
// The unrestricted fetch below, which a null fetch function also means, is
// for server-side code only.

#include "framework/core/app.h"

namespace qs::core {

// Every existing related record, with no access rule: FindRecordsByIds of
// the related collection. For server-side code only (never for an answer
// to a client).
[[nodiscard]] ExpandFetchFunc UnrestrictedExpandFetch(App& app);

// The paths as expansion runs them: blanks removed, surrounding dots
// trimmed, empty paths dropped, a path that a longer one contains dropped
// ("a" beside "a.b"), duplicates removed, first-seen order kept.
[[nodiscard]] std::vector<std::string> normalizeExpands(const std::vector<std::string>& paths);

// The related records one expansion may attach, counted as they are
// written out: a record reached along several paths (or several times
// along one) counts every time. The answer grows with the product of the
// relations' fan-outs, so a few steps over popular relations would
// otherwise build gigabytes for one request.
inline constexpr int64_t kMaxExpandedRecords = 10000;
// The bytes those related records may take written out, counted the same
// way: a few thousand records of large fields would otherwise build an
// answer of hundreds of megabytes.
inline constexpr int64_t kMaxExpandedBytes = int64_t{32} << 20;

// A path that would take the expansion past kMaxExpandedRecords or
// kMaxExpandedBytes. The records then carry no expand data at all (not a
// part of it that looks whole), and no further path is expanded.
inline constexpr Sentinel ErrTooManyExpandedRecords{"the expand would attach too many related records"};

// Carried besides ErrTooManyExpandedRecords when it was the bytes.
inline constexpr Sentinel ErrTooManyExpandedBytes{"the expand would attach too many bytes of related records"};

// What a client is told for an expansion past a bound, naming the bound.
[[nodiscard]] std::string expandBoundMessage(const Error& err);

}  // namespace qs::core
