#pragma once

// Internals shared by Create and Extract.

#include <string>
#include <string_view>

#include <zip.h>

#include "framework/tools/errors/error.h"

namespace qs::archive::detail {

// Closes an archive without writing it.
struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};

// The zip library's text of an error code ("Not a zip archive").
[[nodiscard]] std::string zipCodeText(int code);
// The text of the last error of an archive or of one of its entries.
[[nodiscard]] std::string zipErrorText(zip_t* za);
[[nodiscard]] std::string zipFileErrorText(zip_file_t* zf);
// "<context>: <the last error's text>", carrying the errno of a failed
// system call beneath it (a full disk tells as such).
[[nodiscard]] Error zipError(zip_t* za, std::string_view context);

// Creates `dir` and its missing parents with `mode` (before the umask);
// "mkdir <path>: <reason>" on failure.
[[nodiscard]] Status makeDirs(const std::string& dir, unsigned mode);

}  // namespace qs::archive::detail
