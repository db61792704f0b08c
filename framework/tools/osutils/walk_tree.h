#pragma once

// Visiting every entry of a directory tree.

#include <functional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

enum class EntryKind { File, Dir, Other };

// Visits every entry below `root` depth first, each directory after its
// entries and `root` itself last; symbolic links are not followed (they,
// devices, pipes and sockets are Other). Entries that vanish meanwhile are
// skipped. The first error of `visit`, or of reading a directory ("open
// <dir>: <reason>", "readdirent <dir>: <reason>"), ends the walk.
using VisitFunc = std::function<Status(const std::string& path, std::string_view name, EntryKind kind)>;
[[nodiscard]] Status WalkTree(std::string_view root, const VisitFunc& visit);

}  // namespace qs::osutils
