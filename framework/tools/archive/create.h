#pragma once

// Packing a directory tree into one zip file.

#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::archive {

// Writes every file under `src` into a new zip archive at `dest` (parent
// directories created, an existing file replaced), each entry named by its
// path relative to `src` with forward slashes and deflated at the fastest
// level. Directories get no entries of their own, so empty ones are not
// kept. A skip path (relative to `src`) leaves out itself and everything
// below it, but not a sibling whose name merely begins with it ("backups"
// keeps "backups2"). Symbolic links are stored with their own mode bits and
// the content of what they point to; a link to a directory fails the whole
// archive. The archive file is readable by its owner only: it usually holds
// a copy of databases and their secrets.
//
// When reading the tree fails, no file is left at `dest` and the error is
// returned (joined with a failure to remove the partial file).
[[nodiscard]] Status Create(std::string_view src, std::string_view dest,
                            const std::vector<std::string>& skipPaths = {});

}  // namespace qs::archive
