#pragma once

// One scheduled job: an id, a parsed schedule and the work. Immutable, so a
// job is shared between the scheduler, listings and runs without a lock.

#include <functional>
#include <memory>
#include <string>

#include "framework/tools/cron/schedule.h"

namespace qs::json {
class Writer;
}

namespace qs::cron {

class Job {
 public:
  Job(std::string id, std::shared_ptr<const Schedule> schedule, std::function<void()> fn);

  [[nodiscard]] const std::string& Id() const { return id_; }
  // The schedule's expression, macros expanded.
  [[nodiscard]] const std::string& Expression() const { return schedule_->rawExpr(); }
  [[nodiscard]] const Schedule& schedule() const { return *schedule_; }
  // Calls the work; a job without work does nothing.
  void Run() const;

  // {"id":..,"expression":..}
  [[nodiscard]] std::string MarshalJSON() const;
  // The same object, written into a larger document.
  void writeJSON(json::Writer& w) const;

 private:
  std::string id_;
  std::shared_ptr<const Schedule> schedule_;  // never null
  std::function<void()> fn_;
};

}  // namespace qs::cron
