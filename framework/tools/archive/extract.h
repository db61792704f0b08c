#pragma once

// Unpacking a zip file into a directory.

#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::archive {

// Extracts every entry of the zip archive `src` under `dest`, in the order
// of the archive's central directory: directories are created with their
// parents, regular files written with the entry's permission bits (before
// the umask), and entries of other types (symbolic links, devices, pipes,
// sockets) skipped. An entry whose cleaned name would land outside `dest`
// or on `dest` itself fails with "invalid file path: <target>"; a name
// beginning with "/" is taken relative to `dest`. Nothing is ever written
// through a symbolic link found under `dest`: such a path fails the same
// way. The first failure ends the extraction; entries written before it stay,
// so callers extract into a scratch directory.
[[nodiscard]] Status Extract(std::string_view src, std::string_view dest);

}  // namespace qs::archive
