#pragma once

// The superusers' backups API under /api/backups: listing, creating,
// uploading, downloading (with a superuser's file token), deleting and
// restoring backups of the data directory.
//
// Every name taken from a client (an upload's file name, the {key} of a
// download, delete or restore) must be a plain archive name, so storage
// keys never leave the backups root.

#include <chrono>
#include <string_view>

#include "framework/core/events.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// Binds the group "/backups" of `api`:
//   GET    ""               [{"modified","key","size"}]      superusers
//   POST   ""               {"name"} -> 204                  superusers
//   POST   "/upload"        multipart "file" -> 204          superusers, no body limit
//   GET    "/{key}"         the archive; ?token= a superuser's file token
//   DELETE "/{key}"         204                              superusers
//   POST   "/{key}/restore" 204, then the restore and a restart in the background
void bindBackupApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api);

// Whether a client-given name may name a backup: "^[a-z0-9_-]+\.zip$",
// optionally after the prefix of the automatic backups.
[[nodiscard]] bool isValidBackupKey(std::string_view key);

// How long a restore waits after its 204 before it begins (1 s), so that
// the answer is written first; tests shorten it. Returns the previous one.
std::chrono::milliseconds setBackupRestoreDelay(std::chrono::milliseconds delay);

}  // namespace qs::apis
