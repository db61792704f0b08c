// The application's logs: the batching logger over _logs and its queries.

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/core/log.h"

namespace qs::core {

Any::Map Log::Columns() const { return {}; }
Status Log::ScanRow(const sqldb::Row&) { return ok(); }

Status BaseApp::initLogger() { return ok(); }
Result<sqldb::SelectQuery> BaseApp::LogQuery() { return fail("logs are not available yet"); }
Result<std::shared_ptr<Log>> BaseApp::FindLogById(const std::string&) { return fail("logs are not available yet"); }
Result<std::vector<LogsStatsItem>> BaseApp::LogsStats(sqldb::ExprPtr) { return fail("logs are not available yet"); }
Status BaseApp::DeleteOldLogs(std::chrono::system_clock::time_point) { return fail("logs are not available yet"); }

}  // namespace qs::core
