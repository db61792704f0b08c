/*
 * Converts between bytes and base64 text, with one alphabet and one reverse table for each form.
 * Encoding takes three bytes at a time and then the remainder. Decoding collects six bits per
 * character in an accumulator, writes a byte whenever eight are ready, and ends with checks on
 * length and leftover bits that make the accepted text unique.
 */
#include "framework/tools/security/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qs::security {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;

// Inverts an alphabet at compile time. Bytes outside it map to -1, which is why the entries are
// signed. The index is cast to unsigned char because a negative char would fall outside the array.
constexpr DecodeTable makeTable(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr DecodeTable kStdTable = makeTable(kStdAlphabet);
constexpr DecodeTable kURLTable = makeTable(kURLAlphabet);

Error illegalAt(size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

}  // namespace

std::string base64Encode(std::string_view data, Base64 form) {
  const std::string_view alphabet = form == Base64::Std ? kStdAlphabet : kURLAlphabet;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The unpadded
  // form may use fewer.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const size_t rest = data.size() - i;
  // One left byte fills two characters and two fill three; the missing low bits are zero. "f" is
  // 0x66, giving indexes 25 and 32, so "Zg".
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (rest == 2) out.push_back(alphabet[v >> 6 & 63]);
    if (form == Base64::Std) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64 form) {
  const DecodeTable& table = form == Base64::Std ? kStdTable : kURLTable;
  const size_t n = text.size();
  std::string out;
  out.reserve(n / 4 * 3 + 2);
  // Old bits simply shift out at the top; at most the low 12 are ever needed.
  uint32_t acc = 0;
  // Bits in acc not yet written: 6, 4, 2 and 0 after the first to fourth character of a group.
  // Whatever remains at the end must be zero, so "Zh" fails: h is 33, and its low four bits are
  // 0001.
  int bits = 0;
  // Length without padding; the closing checks count only these characters.
  size_t dataLen = n;
  bool padded = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '=' && form == Base64::Std) {
      // Padding completes the last group of four: "xx==" or "xxx=".
      const bool complete = (i % 4 == 2 && i + 2 == n && text[i + 1] == '=') || (i % 4 == 3 && i + 1 == n);
      if (!complete) return fail(illegalAt(i));
      dataLen = i;
      padded = true;
      break;
    }
    // In the unpadded form "=" arrives here too and is refused like any other foreign character.
    const int8_t v = table[static_cast<unsigned char>(c)];
    if (v < 0) return fail(illegalAt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // The text ends too early: a missing padding, or a last group of one
  // character, which carries no whole byte.
  if ((form == Base64::Std && !padded && dataLen % 4 != 0) || dataLen % 4 == 1) return fail(illegalAt(n));
  // The unused low bits of the last character must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(illegalAt(dataLen - 1));
  return out;
}

}  // namespace qs::security
