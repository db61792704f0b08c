/*
 * Creates the collection that stores the app's cron job rows. Small helpers build one configured
 * field each, and ensureCollection hands them to a new base collection, adds an index and saves
 * it. It returns early once the name is found, so it can run at every bootstrap.
 */
#include "internal/appcron/collection.h"

#include "framework/core/field_autodate.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_date.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_text.h"
#include "internal/appcron/job.h"

namespace tavix::appcron {

namespace {

template <class F>
std::shared_ptr<F> field(std::string name) {
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  return f;
}

std::shared_ptr<qs::core::TextField> text(std::string name, bool required = false) {
  auto f = field<qs::core::TextField>(std::move(name));
  f->Required = required;
  return f;
}

std::shared_ptr<qs::core::NumberField> integer(std::string name) {
  auto f = field<qs::core::NumberField>(std::move(name));
  f->OnlyInt = true;
  return f;
}

// Sets the date on creation in either case; `onUpdate` decides whether later updates refresh it,
// so "created" passes false and "updated" passes true.
std::shared_ptr<qs::core::AutodateField> autodate(std::string name, bool onUpdate) {
  auto f = field<qs::core::AutodateField>(std::move(name));
  f->OnCreate = true;
  f->OnUpdate = onUpdate;
  return f;
}

}  // namespace

qs::Status ensureCollection(qs::core::App& app) {
  // A field added to the list below does not reach a collection that already exists, because this
  // return skips it.
  if (app.FindCollectionByNameOrId(kCronsCollection)) return qs::ok();
  // No API rules: only superusers reach the rows through the record API.
  auto c = qs::core::NewBaseCollection(kCronsCollection);
  // jobFromRecord and loadEnabledJobs look up fields by these exact names, so a rename has to be
  // made there too.
  c->Fields.Add(text("jobId", true), text("name"), text("collection", true), field<qs::core::BoolField>("enabled"),
                text("schedule", true), integer("jitterMinutes"), field<qs::core::JSONField>("action"),
                field<qs::core::JSONField>("compiled"), text("specHash"), field<qs::core::DateField>("lastRunAt"),
                integer("lastRunAffected"), autodate("created", false), autodate("updated", true));
  c->AddIndex("idx_qs_crons_jobId", true, "jobId", "");
  // A table left from before a full `migrate down` keeps its rows.
  c->AdoptExistingTable(true);
  return app.Save(c);
}

}  // namespace tavix::appcron
