/*
 * Builds a job, runs its work and writes it as JSON; MarshalJSON() is writeJSON() on a fresh
 * writer.
 */
#include "framework/tools/cron/job.h"

#include <utility>

#include "framework/tools/json/json.h"

namespace qs::cron {

// A null schedule becomes an empty one, which is never due, so Expression() can dereference
// schedule_ unchecked.
Job::Job(std::string id, std::shared_ptr<const Schedule> schedule, std::function<void()> fn)
    : id_(std::move(id)),
      schedule_(schedule ? std::move(schedule) : std::make_shared<const Schedule>()),
      fn_(std::move(fn)) {}

void Job::Run() const {
  if (fn_) fn_();
}

std::string Job::MarshalJSON() const {
  json::Writer w;
  writeJSON(w);
  return w.take();
}

void Job::writeJSON(json::Writer& w) const {
  w.beginObject();
  w.key("id");
  w.string(id_);
  w.key("expression");
  w.string(Expression());
  w.endObject();
}

}  // namespace qs::cron
