#pragma once

// Making file contents and directory entries survive a power cut: the
// data of a file is synced before a rename puts it in place, and the
// directory after the rename, so a name never points at content that was
// lost and a rename never comes undone.

#include <functional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

// Syncs the data of an open file: "sync <path>: <reason>".
[[nodiscard]] Status SyncFile(int fd, std::string_view path);

// Syncs a directory, so the creations, renames and removals of its entries
// are durable: "sync <dir>: <reason>".
[[nodiscard]] Status SyncDir(std::string_view dir);

// Syncs every regular file and every directory under `root` (root
// included, each directory after its entries, symbolic links not
// followed); the first failure is returned.
[[nodiscard]] Status SyncTree(std::string_view root);

// Renames a file or directory whose content is already durable to `to`
// (replacing what is there) and syncs the directory of `to`, and that of
// `from` when it is another one: "rename <from> <to>: <reason>".
[[nodiscard]] Status RenameDurably(const std::string& from, const std::string& to);

// A rename of one entry, traced like the syncs; no directory is synced.
[[nodiscard]] Status RenameEntry(const std::string& from, const std::string& to);

// Test seam: sees every sync ("sync" with the file, "syncdir" with the
// directory) and every rename ("rename" with "<from> <to>") of the helpers
// above, in order, on the calling thread. Returns the previous function.
using DurableTraceFunc = std::function<void(std::string_view op, std::string_view target)>;
DurableTraceFunc setDurableTraceFunc(DurableTraceFunc fn);

}  // namespace qs::osutils
