#pragma once

// UI extensions: file trees that OnServe handlers register, served under
// /_/extensions/<name>/ beside the admin application, with one script at
// /_/extensions.js that runs every extension's main.js.

#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/router/file_fs.h"

namespace qs::apis {

// Appends the extension's "main.js" wrapped in "await (async function(){"
// and "})();"; a tree without one adds nothing. Other failures:
// "[UI extension %q] main.js open error: %w" and "... copy error: %w".
[[nodiscard]] Status copyExtensionMainjs(std::string& buffer, std::string_view name, const router::ReadFS& fsys);

// When the admin application is present, binds at OnServe (priority 9999,
// after the handlers that register extensions) the group "/_" with the
// extension headers and gzip, one route per valid extension and
// /_/extensions.js. Without it, no extension route exists.
void bindUIExtensions(core::App& app);

}  // namespace qs::apis
