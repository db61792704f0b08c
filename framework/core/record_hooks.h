#pragma once

// The record system hooks, bound once per application object.

#include "framework/core/app.h"

namespace qs::core {

// Binds the record bridges and the field interceptor chains under
// "__qsRecordSystemHook__".
void registerRecordHooks(App& app);

// The innermost record steps.
[[nodiscard]] Status onRecordValidate(RecordEvent& e);
[[nodiscard]] Status onRecordSaveExecute(RecordEvent& e);
[[nodiscard]] Status onRecordDeleteExecute(RecordEvent& e);

// After `record` was deleted: drops its id from every relation field that
// referred to it, deleting the referrer when its cascade applies and
// refusing when a required reference would be left empty. Runs on the
// delete's transaction.
[[nodiscard]] Status cascadeRecordDelete(App& app, const Record& record, const CollectionReferences& refs);

}  // namespace qs::core
