// The two product migrations that act in app processes: the sample
// collection of a locally run app, and its lock-down (with the hosted
// settings) in hosted processes.

#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

qs::Status todosDemoUp(App& app) {
  if (!control::localAppRole()) return qs::ok();
  return createIfAbsent(app, "todos",
                        {{"title", R"("type":"text","required":true,"max":500)"},
                         {"done", kBool},
                         {"created", kCreated},
                         {"updated", kUpdated}},
                        [](Collection& c) { control::setRecordRules(c, std::string()); });
}

qs::Status todosDemoDown(App& app) {
  if (!control::localAppRole()) return qs::ok();
  return deleteWhenFound(app, {"todos"});
}

qs::Status cloudLockTodosUp(App& app) {
  if (!control::controlRole() && !control::cloudRole()) return qs::ok();
  QS_TRY(control::lockSampleCollection(app));
  if (!control::cloudRole()) return qs::ok();
  return control::applyHostedAppSettings(app);
}

[[maybe_unused]] const bool todosDemo =
    qs::migrations::Register(todosDemoUp, todosDemoDown, "1700000000_todos_demo").has_value();
[[maybe_unused]] const bool cloudLockTodos =
    qs::migrations::Register(cloudLockTodosUp, nullptr, "1700002200_cloud_lock_todos").has_value();

}  // namespace
}  // namespace tavix::migrations
