/*
 * Turns libzip's error state into text or an Error, and creates directory chains for packing and
 * unpacking. The error helpers copy the library's text into strings of their own, so the results
 * outlive the archive or entry they describe.
 */
#include "framework/tools/archive/zip_detail.h"

#include <sys/stat.h>

#include <cerrno>

#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"

namespace qs::archive::detail {

std::string zipCodeText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The text may belong to the error object, so it is copied before zip_error_fini releases it.
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

std::string zipErrorText(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

std::string zipFileErrorText(zip_file_t* zf) { return zip_error_strerror(zip_file_get_error(zf)); }

Error zipError(zip_t* za, std::string_view context) {
  zip_error_t* err = zip_get_error(za);
  std::string text(context);
  text += ": ";
  text += zip_error_strerror(err);
  // The system code is an errno only for this error type; for others it can be a zlib code.
  if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0) {
    return Error(std::move(text), std::make_shared<const osutils::SysErrno>(zip_error_code_system(err)));
  }
  return Error(std::move(text));
}

Status makeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok();
    return fail(osutils::detail::sysError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = osutils::DirName(dir);
  // The recursion ends at the first ancestor that exists, then creates the missing levels from the
  // top down.
  if (parent != dir && parent != "." && parent != "/") QS_TRY(makeDirs(parent, mode));
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(osutils::detail::sysError("mkdir", dir, errno));
  }
  return ok();
}

}  // namespace qs::archive::detail
