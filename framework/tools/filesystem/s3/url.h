#pragma once

// The pieces of an absolute URL as the client writes them:
// "scheme://host[:port]/path?query#fragment". Nothing is decoded.

#include <string_view>

namespace qs::filesystem::s3 {

struct URLParts {
  std::string_view Scheme;
  std::string_view Host;      // with its port, when one is written
  std::string_view Path;      // from the first "/" after the host, "" when none
  std::string_view RawQuery;  // after "?", without the fragment
};

[[nodiscard]] URLParts splitURL(std::string_view url);

}  // namespace qs::filesystem::s3
