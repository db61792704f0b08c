/*
 * Computes CRC-32 byte by byte through a 256-entry table built at compile time, and renders it as
 * decimal text.
 */
#include "framework/core/crc32.h"

#include <array>

namespace qs::core {

namespace {

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
  // Empty input leaves the start value unchanged, so this final inversion turns it into 0.
  return c ^ 0xFFFFFFFFu;
}

std::string crc32Checksum(std::string_view text) { return std::to_string(crc32(text)); }

}  // namespace qs::core
