#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qs::core {

// The CRC-32 (IEEE polynomial, as zlib and PNG compute it) of the bytes.
[[nodiscard]] uint32_t crc32(std::string_view bytes);
// The CRC-32 as an unsigned decimal number without leading zeros: the
// suffix of generated collection and field ids.
[[nodiscard]] std::string crc32Checksum(std::string_view text);

}  // namespace qs::core
