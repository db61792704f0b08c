#include "framework/apis/health.h"

#include <string>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/backup.h"
#include "framework/core/settings.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/store/store.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace qs::apis {

namespace {

std::string possibleProxyHeader(core::RequestEvent& e) {
  const auto settings = e.App->Settings();
  std::vector<std::string> names = settings ? settings->trustedProxy().Headers : std::vector<std::string>{};
  for (const char* known : {"CF-Connecting-IP", "Fly-Client-IP", "X-Forwarded-For"}) names.emplace_back(known);
  for (const auto& name : names) {
    if (!e.Request->Headers.Get(name).empty()) return name;
  }
  return "";
}

}  // namespace

Status healthCheck(core::RequestEvent& e) {
  // After a failed sync of its log the data database answers no write
  // until the server starts again and recovers it from the disk: the
  // server is not healthy, so that whoever watches it restarts it.
  if (auto writer = e.App->NonconcurrentDB()) {
    if (auto db = std::dynamic_pointer_cast<sqldb::DB>(*writer)) {
      if (auto writable = db->writable(); !writable) return fail(router::NewApiError(500, "", writable.error()));
    }
  }
  // The fixed member order is written by hand; a dynamic map would sort it.
  json::Writer w;
  w.beginObject();
  w.key("message");
  w.string("API is healthy.");
  w.key("code");
  w.integer(200);
  w.key("data");
  w.beginObject();
  if (e.HasSuperuserAuth()) {
    w.key("canBackup");
    w.boolean(!e.App->Store().Has(core::kStoreKeyActiveBackup));
    w.key("realIP");
    w.string(e.RealIP());
    w.key("possibleProxyHeader");
    w.string(possibleProxyHeader(e));
    // A restore fails after its 204 was sent, perhaps with the log unable
    // to record it (or in a restored start that was put back): the last
    // failure is told here.
    if (auto failure = core::lastRestoreFailure(*e.App)) {
      w.key("lastRestoreFailure");
      w.beginObject();
      w.key("name");
      w.string(failure->name);
      w.key("error");
      w.string(failure->error);
      w.key("at");
      w.string(failure->at);
      w.endObject();
    }
  }
  w.endObject();
  w.endObject();
  return e.JSON(200, types::makeObject(types::JSONRaw(w.take())));
}

}  // namespace qs::apis
