#pragma once

// Moving the whole content of one directory into another, all or nothing.

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

struct MoveOptions {
  // Top-level names of `src` left where they are.
  std::span<const std::string> exclude;
  // When set, an entry of `dst` that stands in the way of one to move (a
  // stray something wrote there meanwhile) is first renamed into this
  // directory, which is created when missing, under its own name or, when
  // that is taken there, the name with ".1", ".2", ... appended. Without it
  // such an entry makes the move fail (or, for a file or an empty
  // directory, is replaced).
  std::string asideDir;
  // Called with each entry's name right after its rename.
  std::function<void(std::string_view name)> afterEach;
  // Called with the name and the new path of each entry set aside.
  std::function<void(std::string_view name, const std::string& asidePath)> onAside;
};

// Renames every top-level entry of `src` (in name order) into `dst` under
// the same name, except the excluded ones. A missing `dst` is created (mode
// 0755 before the umask). When a rename fails, the entries already moved
// are renamed back and a `dst` made by this call is removed again (entries
// set aside stay aside); the result is then the rename error alone, or,
// when undoing failed too, one error listing each undo failure and then
// the rename error, one per line.
//
// Both directories (the parent of a created `dst`, and the aside directory
// when used) are synced before the call returns, so the moves outlive a
// power cut.
[[nodiscard]] Status MoveDirContent(std::string_view src, std::string_view dst, const MoveOptions& opts = {});

}  // namespace qs::osutils
