// libFuzzer target: the S3 date readers take any bytes without undefined
// behaviour (UBSan aborts on an overflowing conversion), and a date they
// read lies on the clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/tools/filesystem/s3/wire_time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& t : {qs::filesystem::s3::parseRFC3339(text), qs::filesystem::s3::parseRFC1123(text)}) {
    // Every date read is between 1677 and 2262 or the unknown time.
    if (t && (*t == std::chrono::system_clock::time_point::min() || *t == std::chrono::system_clock::time_point::max()))
      std::abort();
  }
  return 0;
}
