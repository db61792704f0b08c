#pragma once

#include <curl/curl.h>

#include <mutex>

namespace qs::osutils {

// libcurl's process-wide set-up is not safe to race with the first handles,
// and every package that makes transfers needs it before its first one.
// Inline so one flag serves the whole program without a link dependency on
// this package: each caller already links libcurl itself.
inline void initCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace qs::osutils
