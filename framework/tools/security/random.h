#pragma once

// Random strings. The Random* functions draw from the operating system's
// cryptographic source (a failing source ends the process: nothing can be
// trusted after it); the Pseudorandom* ones from a fast generator seeded
// randomly at start, for ids that need no secrecy (hook ids).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::security {

inline constexpr std::string_view kDefaultAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

[[nodiscard]] std::string RandomString(size_t length);
[[nodiscard]] std::string RandomStringWithAlphabet(size_t length, std::string_view alphabet);
[[nodiscard]] std::string PseudorandomString(size_t length);
[[nodiscard]] std::string PseudorandomStringWithAlphabet(size_t length, std::string_view alphabet);

// Fills `out` with cryptographically secure random bytes; false on failure.
[[nodiscard]] bool fillRandom(void* out, size_t n);
// The same, with the source's failure as an error ("getrandom: ...").
[[nodiscard]] Status readRandom(void* out, size_t n);
// A uniform integer in [0, bound) from the cryptographic source; bound > 0.
// Ends the process when the source fails.
[[nodiscard]] uint64_t secureUniform(uint64_t bound);
// The same for callers that report a failing source instead of stopping.
[[nodiscard]] Result<uint64_t> trySecureUniform(uint64_t bound);

}  // namespace qs::security
