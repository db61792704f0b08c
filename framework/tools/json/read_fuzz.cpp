// libFuzzer target: the JSON reader takes any bytes without crashing or
// recursing without bound; its three readers agree on what they accept;
// and what it reads, written by our writer, reads back to the same value
// and the same text (numbers exactly, whatever their digits).

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "framework/tools/json/json.h"

namespace {

[[noreturn]] void finding(const char* what, std::string_view text) {
  std::fprintf(stderr, "FINDING: %s\nINPUT: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = qs::json::parse(text);
  if (qs::json::valid(text) != parsed.has_value()) finding("valid() and parse() disagree", text);
  (void)qs::json::parseFirst(text);
  const bool syntax = qs::json::syntaxValid(text);
  if (!parsed) {
    if (parsed.error().message().empty()) finding("a refusal without a reason", text);
    return 0;
  }
  if (!syntax) finding("parsed but not syntaxValid", text);
  if (parsed->is_double()) {
    // A lone number reads as the correctly rounded conversion reads it.
    const std::string_view trimmed = text.substr(0, text.find_last_not_of(" \t\r\n") + 1);
    double want = 0;
    const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), want);
    if (ec == std::errc() && end == trimmed.data() + trimmed.size() &&
        std::memcmp(&want, &parsed->get_double(), sizeof want) != 0 && !(want == 0 && parsed->get_double() == 0)) {
      finding("a number reads as another double", text);
    }
  }
  if (!qs::json::parseFirst(text)) finding("parsed but parseFirst refused", text);

  auto written = qs::json::marshal(*parsed);
  if (!written) finding("a parsed value cannot be written", text);
  auto again = qs::json::parse(*written);
  if (!again) finding("written text does not read back", *written);
  auto rewritten = qs::json::marshal(*again);
  if (!rewritten || *rewritten != *written) finding("written text changes when read and written again", *written);
  if (qs::json::toAny(*again) != qs::json::toAny(*parsed)) finding("value changes through the writer", *written);
  return 0;
}
