/*
 * Serves a directory of static files under /_/ and supplies the header middlewares for it and for
 * the UI extension routes. bindAdminUIRoute asks adminFS for the tree once and registers the route
 * only if there is one. On a request the middleware sets its headers first, then staticFileHandler
 * maps the path parameter to a name in the tree and answers with a file, a redirect or a 404.
 * Since the headers are set before the handler runs, redirects and errors carry them too.
 */
#include "framework/apis/admin_ui.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "framework/apis/gzip.h"
#include "framework/apis/safe_redirect.h"
#include "framework/core/app.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/url_path.h"

namespace qs::apis {

namespace {

void setAdminCSP(router::Header& header) {
  if (header.Get("Content-Security-Policy").empty()) {
    header.Set("Content-Security-Policy", std::string(kAdminContentSecurityPolicy));
  }
}

void setAdminCache(router::Header& header) {
  if (header.Get("Cache-Control").empty()) header.Set("Cache-Control", std::string(kAdminCacheControl));
}

// safeRedirectPath reduces a leading run of slashes to one, so //host/x cannot send the browser to
// another host. It has to see the raw characters, so escaping comes after it.
Status redirectStatic(core::RequestEvent& e, std::string_view path) {
  return e.Redirect(301, router::escapePath(safeRedirectPath(path)));
}

}  // namespace

std::shared_ptr<router::ReadFS> adminFS() {
  // The constant is a string_view, which promises no terminating zero, so getenv gets a
  // std::string copy that lives until the call ends.
  const char* dir = std::getenv(std::string(kAdminUIDirEnv).c_str());
  if (dir == nullptr || *dir == '\0') return nullptr;
  auto fsys = router::NewDirFS(dir);
  // Opened only as a probe: a directory that lacks index.html, or has a directory of that name,
  // counts as no admin tree.
  auto index = fsys->Open("index.html");
  if (!index) return nullptr;
  auto info = (*index)->Stat();
  if (!info || info->IsDir) return nullptr;
  return fsys;
}

Middleware adminHeaders() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      auto& header = e.Response->ResponseHeader();
                      // An empty path is the entry page; with the header a browser could reuse it
                      // for 14 days without asking again.
                      if (!e.App->IsDev() && !e.Request->PathValue("path").empty()) setAdminCache(header);
                      setAdminCSP(header);
                      return e.Next();
                    },
                    std::string(), 0};
}

Middleware extensionHeaders() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      auto& header = e.Response->ResponseHeader();
                      if (!e.App->IsDev()) setAdminCache(header);
                      setAdminCSP(header);
                      return e.Next();
                    },
                    std::string(), 0};
}

RouteAction staticFileHandler(std::shared_ptr<const router::ReadFS> fsys) {
  return [fsys = std::move(fsys)](core::RequestEvent& e) -> Status {
    // Set before the lookup, yet a 404 is still logged, because logRequest heeds the mark only
    // when the chain returned no error.
    e.Set(kRequestValueSkipSuccessActivityLog, Any(true));

    std::string raw = e.Request->PathValue("path");
    if (!raw.empty() && raw.front() == '/') raw.erase(0, 1);
    // "." for an empty path: the tree's root.
    const std::string name = router::cleanSlashPath(raw);
    // Cleaning resolves inner dot segments, so a path that climbs out of the tree shows it at the
    // front: a/../../x becomes ../x.
    if (name.starts_with("../") || name.starts_with("..\\")) return fail(router::ErrFileNotFound());

    auto file = fsys->Open(name);
    if (!file) return fail(router::ErrFileNotFound());
    auto info = (*file)->Stat();
    if (!info) return fail(router::ErrFileNotFound());
    // The handle served only for Stat; it is released before FileFS, which gets the tree and the
    // name, does its own work.
    file->reset();

    const std::string& urlPath = e.Request->Path;
    if (info->IsDir) {
      if (!urlPath.ends_with('/')) return redirectStatic(e, urlPath + "/");
    } else {
      if (urlPath.ends_with('/')) {
        std::string_view trimmed = urlPath;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        // /_/assets/app.js/ goes to /_/assets/app.js. A path of nothing but slashes trims to empty
        // and is not redirected.
        if (!trimmed.empty()) return redirectStatic(e, trimmed);
      } else if (urlPath.ends_with("index.html")) {
        // 10 is the length of "index.html", so /_/index.html becomes /_/ with its slash kept.
        return redirectStatic(e, std::string_view(urlPath).substr(0, urlPath.size() - 10));
      }
    }
    return e.FileFS(*fsys, name);
  };
}

// The environment is read at this call, so a later change of the directory variable does not
// affect a bound route.
bool bindAdminUIRoute(core::ApiRouter& router) {
  auto fsys = adminFS();
  if (!fsys) return false;
  router.GET("/_/{path...}", staticFileHandler(std::move(fsys))).Bind(adminHeaders()).Bind(Gzip());
  return true;
}

}  // namespace qs::apis
