#pragma once

// Reading what a request carries: its body bound into a destination by
// content type, its uploaded files, and files served from a read-only file
// system.

#include <memory>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/router/http.h"

namespace qs::router {

class BindDestination;  // a typed form destination (request_data.h)
class ReadFS;           // a read-only file system (file_fs.h)

// The distinct error of a form without a file under the asked key.
inline constexpr Sentinel ErrMissingFile{"http: no such file"};

// Reads the body into `dst` by its content type (JSON, multipart or
// URL-encoded form, XML); a declared length of 0 leaves `dst` untouched.
[[nodiscard]] Status BindBody(Request& request, Any::Map& dst);
[[nodiscard]] Status BindBody(Request& request, BindDestination& dst);

// The files uploaded under `key`, in upload order; ErrMissingFile when
// there are none.
[[nodiscard]] Result<std::vector<filesystem::FilePtr>> FindUploadedFiles(Request& request, std::string_view key);

// Serves one file (a directory's index.html) with ranges and conditional
// requests.
[[nodiscard]] Status ServeFileFS(ResponseWriter& writer, Request& request, const ReadFS& fsys,
                                 std::string_view name);

}  // namespace qs::router
