#pragma once

// The administration web application under /_/ and the file serving it
// shares with the UI extensions. No admin application ships with the
// program yet: its files come from the directory in QS_ADMIN_UI_DIR (one
// with an index.html); without one nothing is served at /_/.

#include <memory>
#include <string_view>

#include "framework/apis/middleware_ids.h"
#include "framework/core/serve_event.h"
#include "framework/tools/router/file_fs.h"

namespace qs::apis {

inline constexpr std::string_view kAdminUIDirEnv = "QS_ADMIN_UI_DIR";

// The assets' cache header value: 14 days, then one more while
// revalidating.
inline constexpr std::string_view kAdminCacheControl = "max-age=1209600, stale-while-revalidate=86400";
inline constexpr std::string_view kAdminContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' http://127.0.0.1:* https://tile.openstreetmap.org data: blob:; "
    "connect-src 'self' http://127.0.0.1:* https://nominatim.openstreetmap.org; "
    "script-src 'self' http://127.0.0.1:*; frame-ancestors 'none'";

// The admin application's files, or null when there are none. The one
// place that decides where they come from.
[[nodiscard]] std::shared_ptr<router::ReadFS> adminFS();

// Outside development mode a non-empty "path" parameter gets the cache
// header (the entry page never does); every response gets the
// Content-Security-Policy; neither replaces a header already set.
[[nodiscard]] Middleware adminHeaders();
// The same for the extension routes, every response cached outside
// development mode.
[[nodiscard]] Middleware extensionHeaders();

// Serves the files of `fsys` by the "path" parameter: a successful file
// request leaves no request-log entry; a path that leaves the tree or
// names nothing is 404 "File not found."; a directory without a trailing
// slash, a file with one and a path ending in "index.html" are redirected
// (301) to their canonical form.
[[nodiscard]] RouteAction staticFileHandler(std::shared_ptr<const router::ReadFS> fsys);

// Adds GET /_/{path...} (admin headers, then gzip) when the admin files
// are present; returns whether it did.
bool bindAdminUIRoute(core::ApiRouter& router);

}  // namespace qs::apis
