/*
 * Guesses a content type by trying signatures in a fixed order and returning the first that fits.
 * Markup is looked for after leading whitespace, while binary signatures must sit at their exact
 * offset in the untouched data. When none fits, a scan for control bytes decides between plain
 * text and octets, so every input, even an empty one, gets an answer.
 */
#include "framework/apis/server/content_sniff.h"

#include <cstdint>

namespace qs::apis::server {

namespace {

bool sniffIsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A markup tag name: matches letters case-insensitively and needs a space
// or ">" right after it.
bool sniffHtmlTag(std::string_view data, std::string_view tag) {
  // One byte beyond the tag is required for the terminator, so data ending right after "<p" is no
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char want = static_cast<unsigned char>(tag[i]);
    unsigned char got = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // capital letter, so "<", "!", "-" and digits are compared exactly.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;
    if (want != got) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// A zero mask byte ignores that position, and the pattern must then hold zero there too. The mask
// must be at least as long as the pattern, since both are read with the same index.
struct SniffMasked {
  std::string_view mask;
  std::string_view pattern;
  std::string_view type;
};

bool sniffMaskedMatch(std::string_view data, const SniffMasked& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(sig.mask[i])) !=
        static_cast<unsigned char>(sig.pattern[i])) {
      return false;
    }
  }
  return true;
}

bool sniffIsMp4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole box must lie within the data, which the caller has already cut to kSniffBytes, so a
  // larger box is no match. With the multiple of four this also keeps each brand read below in
  // range: a box of 24 is read at 8, 16 and 20.
  if (box % 4 != 0 || data.size() < box) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The returned view points at a string literal, so it stays valid after data is gone.
std::string_view detectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > kSniffBytes) data = data.substr(0, kSniffBytes);

  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && sniffIsWhitespace(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view text = data.substr(firstNonWS);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--"};
  // The terminator check makes the order of the tags irrelevant: "<B" can't claim "<BODY>",
  // because an "O" follows it.
  for (std::string_view tag : kHtmlTags) {
    if (sniffHtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view prefix;
    std::string_view type;
  };
  // The sv suffix keeps the zero bytes. Without it the icon prefixes would end at their first byte
  // and be empty, and an empty prefix matches everything. The byte order marks must be tried
  // before the final scan, which would take the zero bytes of UTF-16 text for binary.
  static constexpr Exact kLeading[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& sig : kLeading) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }

  // The four zero bytes skip the length field, which differs from file to file. Formats with a
  // four-letter name use the first 12 bytes of the mask; WebP needs all 14 for the "VP" after its
  // name.
  static constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv;
  static constexpr SniffMasked kWebp{kRiffMask, "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"};
  if (sniffMaskedMatch(data, kWebp)) return kWebp.type;
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  static constexpr SniffMasked kAiff{kRiffMask.substr(0, 12), "FORM\x00\x00\x00\x00"
                                                              "AIFF"sv,
                                     "audio/aiff"};
  if (sniffMaskedMatch(data, kAiff)) return kAiff.type;
  if (data.starts_with("ID3")) return "audio/mpeg";
  if (data.starts_with("OggS\x00"sv)) return "application/ogg";
  if (data.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  static constexpr SniffMasked kAvi{kRiffMask.substr(0, 12), "RIFF\x00\x00\x00\x00"
                                                             "AVI "sv,
                                    "video/avi"};
  if (sniffMaskedMatch(data, kAvi)) return kAvi.type;
  static constexpr SniffMasked kWave{kRiffMask.substr(0, 12), "RIFF\x00\x00\x00\x00"
                                                              "WAVE"sv,
                                     "audio/wave"};
  if (sniffMaskedMatch(data, kWave)) return kWave.type;
  if (sniffIsMp4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3")) return "video/webm";
  // This signature sits at offset 34, not at the start, so the size is checked first: substr
  // throws when its offset is past the end.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";

  static constexpr Exact kTrailing[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& sig : kTrailing) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }

  // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text. Bytes from
  // 0x80 up pass too, so UTF-8 without a byte order mark stays text, while a single zero byte
  // makes the result octets.
  for (unsigned char c : text) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace qs::apis::server
