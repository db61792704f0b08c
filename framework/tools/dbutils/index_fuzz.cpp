// libFuzzer target: ParseIndex takes any bytes without crashing, and a
// valid index built and parsed again is the same index, built again the
// same text.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/tools/dbutils/index.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view input, std::string_view built) {
  std::fprintf(stderr, "FINDING: %s\nINPUT: %.*s\nBUILT: %.*s\n", what, static_cast<int>(input.size()), input.data(),
               static_cast<int>(built.size()), built.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qs::dbutils::Index parsed = qs::dbutils::ParseIndex(text);
  (void)parsed.MarshalJSON();
  const std::string built = parsed.Build();
  if (!parsed.IsValid()) {
    if (!built.empty()) finding("an index that is not valid builds", text, built);
    return 0;
  }
  const qs::dbutils::Index again = qs::dbutils::ParseIndex(built);
  if (!(again == parsed)) finding("the built statement reads back as another index", text, built);
  if (again.Build() != built) finding("the built statement builds differently", text, built);
  return 0;
}
