#pragma once

// Moving the whole content of one directory into another, all or nothing.

#include <functional>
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
//
// Both directories (and the parent of a created `dst`) are synced before
// the call returns, so the moves outlive a power cut. `afterEach`, when
// given, is called with each entry's name right after its rename.
[[nodiscard]] Status MoveDirContent(std::string_view src, std::string_view dst,
                                    std::span<const std::string> exclude = {},
                                    const std::function<void(std::string_view name)>& afterEach = {});

}  // namespace qs::osutils
