#pragma once

// For the tests: a small reader of the MIME texts the composer writes, so
// that tests check structure and decoded content rather than bytes.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qs::mailer::testing {

struct Part {
  // Header names lower-cased; folded lines joined.
  std::map<std::string, std::string> headers;
  std::vector<std::string> headerOrder;  // as written, original case
  std::string body;                      // raw, as written
  std::vector<Part> parts;               // of a multipart body
  std::string error;                     // what did not parse

  [[nodiscard]] std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  // The body with its transfer encoding undone.
  [[nodiscard]] std::string decoded() const;
};

[[nodiscard]] Part readMime(std::string_view text);
[[nodiscard]] std::string decodeQuotedPrintable(std::string_view text);
[[nodiscard]] std::string decodeBase64Lines(std::string_view text);
// The value of a parameter of a header value ("boundary", "name").
[[nodiscard]] std::string parameterOf(std::string_view value, std::string_view key);

}  // namespace qs::mailer::testing
