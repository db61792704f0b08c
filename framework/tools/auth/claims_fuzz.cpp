// libFuzzer target: the registered claims of an untrusted token (read
// before any signature check) are checked without undefined behaviour
// whatever their values and the configured leeway. The first eight bytes
// are the leeway in seconds, the rest the claims' JSON.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "framework/tools/auth/id_token.h"
#include "framework/tools/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t leeway = 0;
  std::memcpy(&leeway, data, sizeof leeway);
  const std::string_view claims(reinterpret_cast<const char*>(data) + 8, size - 8);
  auto parsed = qs::json::parseAny(claims);
  if (!parsed || !parsed->isMap()) return 0;
  qs::auth::jwk::ClaimsCheck check;
  // What the leeway setting admits (its parser bounds it to +-2^40 s).
  check.leeway = std::chrono::seconds(leeway % (int64_t{1} << 41));
  check.requireExp = (data[0] & 1) != 0;
  check.checkIat = (data[0] & 2) != 0;
  check.audience = "cid";
  (void)qs::auth::jwk::checkClaims(parsed->asMap(), check, std::chrono::system_clock::now());
  (void)qs::auth::parseIdTokenLeeway(std::string(claims).c_str());
  return 0;
}
