/*
 * Cuts a URL into views of the caller's text, which must outlive them. Fragment and query come off
 * first, so a "://" or "/" inside them is not taken for the scheme's or the path's.
 */
#include "framework/tools/filesystem/s3/url.h"

namespace qs::filesystem::s3 {

URLParts splitURL(std::string_view url) {
  URLParts out;
  if (const size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  if (const size_t q = url.find('?'); q != std::string_view::npos) {
    out.RawQuery = url.substr(q + 1);
    url = url.substr(0, q);
  }
  if (const size_t sep = url.find("://"); sep != std::string_view::npos) {
    out.Scheme = url.substr(0, sep);
    url = url.substr(sep + 3);
  }
  const size_t slash = url.find('/');
  // Without a slash, npos makes this the whole rest.
  out.Host = url.substr(0, slash);
  if (slash != std::string_view::npos) out.Path = url.substr(slash);
  return out;
}

}  // namespace qs::filesystem::s3
