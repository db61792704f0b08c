// libFuzzer target: the HTTP/1 request parser fed hostile bytes the way a
// connection feeds it (in pieces, what was not consumed fed again with what
// came after it, and once more at the end of the stream), pipelined
// requests one after another. It must never crash, never consume more than
// it was given, and never buffer a chunk line or trailer past its limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "framework/apis/server/http1_parser.h"

namespace {

constexpr size_t kHeaderLimit = 8 * 1024;
// What a connection may hold unconsumed: the header limit, or a chunk line.
constexpr size_t kMaxPending = kHeaderLimit + 4096 + 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;  // how the bytes arrive
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string pending;
  std::string body;
  auto request = std::make_unique<qs::router::Request>();
  auto parser = std::make_unique<qs::apis::server::RequestParser>(*request, kHeaderLimit);
  auto pump = [&]() -> bool {
    for (;;) {
      if (parser->headerDone()) parser->setBodyOut(&body);
      size_t used = 0;
      auto result = parser->feed(pending, used);
      if (used > pending.size()) std::abort();
      pending.erase(0, used);
      if (result == qs::apis::server::ParseResult::Malformed ||
          result == qs::apis::server::ParseResult::HeaderTooLarge) {
        return false;
      }
      if (parser->headerDone() && parser->done()) {
        // The next pipelined request.
        body.clear();
        request = std::make_unique<qs::router::Request>();
        parser = std::make_unique<qs::apis::server::RequestParser>(*request, kHeaderLimit);
        if (pending.empty()) return true;
        continue;
      }
      if (pending.size() > kMaxPending) std::abort();  // a limit did not hold
      if (used == 0) return true;                       // it waits for more
    }
  };
  while (!rest.empty()) {
    size_t n = std::min(piece, rest.size());
    pending.append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (!pump()) return 0;
  }
  // The end of the stream: what is left is fed once more, as a drain would.
  (void)pump();
  return 0;
}
