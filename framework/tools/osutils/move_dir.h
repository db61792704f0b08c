#pragma once

// Moving the whole content of one directory into another, all or nothing.

#include <span>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

// Renames every top-level entry of `src` (in name order) into `dst` under
// the same name, except the entries named in `exclude`. A missing `dst` is
// created (mode 0755 before the umask). When a rename fails, the entries
// already moved are renamed back and a `dst` made by this call is removed
// again; the result is then the rename error alone, or, when undoing
// failed too, one error listing each undo failure and then the rename
// error, one per line.
[[nodiscard]] Status MoveDirContent(std::string_view src, std::string_view dst,
                                    std::span<const std::string> exclude = {});

}  // namespace qs::osutils
