#pragma once

// The content type of a response whose handler set none, guessed from its
// first bytes the way browsers sniff: markup, a few document, image,
// audio, video, font and archive signatures, else plain text or octets.

#include <string_view>

namespace qs::apis::server {

// How many leading bytes the guess looks at.
inline constexpr size_t kSniffBytes = 512;

[[nodiscard]] std::string_view detectContentType(std::string_view data);

}  // namespace qs::apis::server
