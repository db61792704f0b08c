/*
 * Serves the files of UI extensions under "/_/extensions/" and joins their main.js files into one
 * script at "/_/extensions.js". bindUIExtensions hooks into the serve event, whose handler
 * registers the routes and then continues the chain. The script is put together anew on each
 * request by calling copyExtensionMainjs for one extension after another.
 */
#include "framework/apis/ui_extensions.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/apis/admin_ui.h"
#include "framework/apis/gzip.h"
#include "framework/apis/guards.h"
#include "framework/core/serve_event.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace {

constexpr int64_t kUIExtensionsServePriority = 9999;

// A name that fits one path segment of a route pattern.
bool validExtensionName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // As a signed char, a UTF-8 byte of 0x80 or more would be negative and fail the <= 0x20 test;
    // unsigned, such names are accepted.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '/' || c == '\\' || c == '{' || c == '}' || c == '?' || c == '#' ||
        c == '%') {
      return false;
    }
  }
  return true;
}

Status extensionsScript(core::RequestEvent& e, const std::vector<core::UIExtension>& extensions) {
  std::string script;
  for (const auto& ext : extensions) {
    if (!ext.FS) continue;
    if (auto st = copyExtensionMainjs(script, ext.Name, *ext.FS); !st) {
      return fail(e.InternalServerError("An error occurred while generating the main.js extension file", st.error()));
    }
  }
  return e.Blob(200, "text/javascript", script);
}

Status bindExtensionRoutes(core::ServeEvent& se) {
  if (se.Router == nullptr) return se.Next();
  auto& group = se.Router->Group("/_");
  group.Bind(extensionHeaders()).Bind(Gzip());
  for (const auto& ext : se.UIExtensions) {
    // A bad entry is logged and skipped, so it does not keep the other extensions or the server
    // from starting.
    if (!ext.FS || !validExtensionName(ext.Name)) {
      se.App->Logger().Debug("Invalid UI extension configuration", {{"extension", ext.Name}});
      continue;
    }
    group.GET("/extensions/" + ext.Name + "/{path...}", staticFileHandler(ext.FS));
  }
  // The handler outlives the serve event, so it holds its own copy of the list. Extensions added
  // by handlers that run later in the chain are not in it.
  group.GET("/extensions.js", [extensions = se.UIExtensions](core::RequestEvent& e) {
         return extensionsScript(e, extensions);
       })
      .Bind(SkipSuccessActivityLog());
  return se.Next();
}

}  // namespace

Status copyExtensionMainjs(std::string& buffer, std::string_view name, const router::ReadFS& fsys) {
  auto file = fsys.Open("main.js");
  if (!file) {
    // main.js is optional: an extension without one adds nothing to the buffer and is no error.
    if (is(file.error(), router::ErrFSNotExist)) return ok();
    return fail(Error::wrapWithText(
        fmt::format("[UI extension {}] main.js open error: {}", textfmt::quote(name), file.error().message()),
        file.error()));
  }
  // Collected apart from `buffer`, so a read error halfway leaves no half-written script in it.
  std::string content;
  char chunk[32 * 1024];
  int64_t offset = 0;
  while (true) {
    auto n = (*file)->ReadAt(chunk, sizeof(chunk), offset);
    if (!n) {
      return fail(Error::wrapWithText(
          fmt::format("[UI extension {}] main.js copy error: {}", textfmt::quote(name), n.error().message()),
          n.error()));
    }
    if (*n == 0) break;
    content.append(chunk, *n);
    offset += static_cast<int64_t>(*n);
  }
  // Each script gets its own function scope, so equal variable names in two extensions do not
  // clash, and the await makes one finish before the next starts. For "a()" the result is "await
  // (async function(){a()})();".
  buffer += "await (async function(){";
  buffer += content;
  buffer += "})();";
  return ok();
}

void bindUIExtensions(core::App& app) {
  // Without the admin UI's files there is nothing to extend, so no routes are bound.
  if (!adminFS()) return;
  app.OnServe().Bind(hook::Handler<core::ServeEvent>{bindExtensionRoutes, "", kUIExtensionsServePriority});
}

}  // namespace qs::apis
