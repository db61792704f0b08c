/*
 * Picks a content type for a block of bytes by comparing its start with constant signature tables.
 * DetectContentType cuts the data to 512 bytes, then runs its checks in a fixed order and returns
 * at the first that fits, so an earlier table wins over a later one. When none fits, the bytes
 * count as text unless one of them is a binary control byte. The helpers only read the views they
 * are given and share no mutable state, so calls do not affect one another.
 */
#include "framework/tools/filesystem/blob/sniff.h"

#include <array>
#include <cstdint>

namespace qs::filesystem::blob {

namespace sniff_detail {

constexpr size_t kSniffLen = 512;

// Vertical tab (0x0B) is not a blank here; isTT counts it as binary instead.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// A binary data byte: no text holds it.
bool isTT(unsigned char b) {
  // The ranges leave out tab, line feed, form feed and carriage return, and also escape (0x1B), so
  // text with terminal colour codes still counts as text. Bytes from 0x80 up are not binary
  // either, which lets UTF-8 through.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

struct Exact {
  std::string_view sig;
  std::string_view type;
};

// `mask` must be as long as `pat`, because matchesMasked indexes both by the positions of `pat`.
// Where a mask byte is 0x00 the pattern byte must be 0x00 too, or the entry can never match.
struct Masked {
  std::string_view mask;
  std::string_view pat;
  std::string_view type;
  bool skipWS = false;
};

// A literal with its embedded NUL bytes kept.
template <size_t N>
constexpr std::string_view lit(const char (&s)[N]) {
  // N counts the closing NUL, hence N - 1. The length comes from the array type because a view
  // built from a plain pointer would stop at the first NUL and leave "\x00\x00\x01\x00" empty.
  return std::string_view(s, N - 1);
}

// The tags that start an HTML document, in upper case; each must be
// followed by a blank or ">".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",  "<BODY",  "<BR",     "<P",  "<!--",
};

bool matchesHtml(std::string_view data) {
  for (std::string_view tag : kHtmlTags) {
    // One byte beyond the tag is required, so data that ends right after "<html" does not match,
    // and the read of `after` below stays in range.
    if (data.size() < tag.size() + 1) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) {
      unsigned char b = static_cast<unsigned char>(data[i]);
      // Clearing bit 0x20 turns a lower-case letter into upper case: "h" is 0x68 and becomes 0x48,
      // "H". It is done only where the tag has a letter, so "<", "!" and the "1" of "<H1" must
      // match exactly.
      if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
      same = b == static_cast<unsigned char>(tag[i]);
    }
    if (!same) continue;
    // The terminator keeps short tags from matching longer ones: "<pre>" fails for "<P" because
    // "r" follows, while "<p>" and "<p class" pass.
    const char after = data[tag.size()];
    if (after == ' ' || after == '>') return true;
  }
  return false;
}

bool matchesMasked(std::string_view data, const Masked& m) {
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    // A zero mask byte makes the data byte irrelevant: whatever stands there becomes 0 and equals
    // the zero in the pattern.
    const auto b = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i]);
    if (b != static_cast<unsigned char>(m.pat[i])) return false;
  }
  return true;
}

bool matchesMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byteAt = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  // The box size is big-endian: bytes 00 00 00 18 give 24, and the brands at offsets 8, 16 and 20
  // are then compared.
  const uint32_t boxSize = (byteAt(0) << 24) | (byteAt(1) << 16) | (byteAt(2) << 8) | byteAt(3);
  // The whole box must lie inside the data, which keeps the substr calls below in range. As the
  // caller passes at most 512 bytes, a longer box is not recognised.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Before the mp4 check, in the standard's order.
constexpr std::array<Masked, 6> kLeadingMasked = {{
    {lit("\xFF\xFF\xFF\xFF\xFF"), lit("<?xml"), lit("text/xml; charset=utf-8"), true},
    {lit("\xFF\xFF\xFF\xFF\xFF"), lit("%PDF-"), lit("application/pdf")},
    {lit("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), lit("%!PS-Adobe-"), lit("application/postscript")},
    {lit("\xFF\xFF\x00\x00"), lit("\xFE\xFF\x00\x00"), lit("text/plain; charset=utf-16be")},
    {lit("\xFF\xFF\x00\x00"), lit("\xFF\xFE\x00\x00"), lit("text/plain; charset=utf-16le")},
    {lit("\xFF\xFF\xFF\x00"), lit("\xEF\xBB\xBF\x00"), lit("text/plain; charset=utf-8")},
}};

constexpr std::array<Exact, 7> kImages = {{
    {lit("\x00\x00\x01\x00"), lit("image/x-icon")},
    {lit("\x00\x00\x02\x00"), lit("image/x-icon")},
    {lit("BM"), lit("image/bmp")},
    {lit("GIF87a"), lit("image/gif")},
    {lit("GIF89a"), lit("image/gif")},
    {lit("\x89PNG\x0D\x0A\x1A\x0A"), lit("image/png")},
    {lit("\xFF\xD8\xFF"), lit("image/jpeg")},
}};

constexpr Masked kWebp = {lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"),
                          lit("RIFF\x00\x00\x00\x00WEBPVP"), lit("image/webp")};

// The RIFF and FORM entries ignore the four length bytes and tell formats apart by bytes 8 to 11.
// The literals are split before "AIFF" and "AVI " because "A" is a hexadecimal digit and would
// otherwise be read as part of the \x00 escape.
constexpr std::array<Masked, 7> kMedia = {{
    {lit("\xFF\xFF\xFF\xFF"), lit(".snd"), lit("audio/basic")},
    {lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), lit("FORM\x00\x00\x00\x00" "AIFF"), lit("audio/aiff")},
    {lit("\xFF\xFF\xFF"), lit("ID3"), lit("audio/mpeg")},
    {lit("\xFF\xFF\xFF\xFF\xFF"), lit("OggS\x00"), lit("application/ogg")},
    {lit("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), lit("MThd\x00\x00\x00\x06"), lit("audio/midi")},
    {lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), lit("RIFF\x00\x00\x00\x00" "AVI "), lit("video/avi")},
    {lit("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), lit("RIFF\x00\x00\x00\x00" "WAVE"), lit("audio/wave")},
}};

constexpr Exact kWebm = {lit("\x1A\x45\xDF\xA3"), lit("video/webm")};

// After the font object check.
constexpr std::array<Exact, 10> kTrailing = {{
    {lit("\x00\x01\x00\x00"), lit("font/ttf")},
    {lit("OTTO"), lit("font/otf")},
    {lit("ttcf"), lit("font/collection")},
    {lit("wOFF"), lit("font/woff")},
    {lit("wOF2"), lit("font/woff2")},
    {lit("\x1F\x8B\x08"), lit("application/x-gzip")},
    {lit("PK\x03\x04"), lit("application/zip")},
    {lit("Rar!\x1A\x07\x00"), lit("application/x-rar-compressed")},
    {lit("Rar!\x1A\x07\x01\x00"), lit("application/x-rar-compressed")},
    {lit("\x00\x61\x73\x6D"), lit("application/wasm")},
}};

// 34 bytes of anything, then "LP".
bool matchesFontObject(std::string_view data) { return data.size() >= 36 && data.substr(34, 2) == "LP"; }

}  // namespace sniff_detail

std::string DetectContentType(std::string_view data) {
  namespace d = sniff_detail;
  if (data.size() > d::kSniffLen) data = data.substr(0, d::kSniffLen);
  // If the data is blank throughout, firstNonWS reaches data.size() and `trimmed` is empty, which
  // substr allows.
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && d::isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  const std::string_view trimmed = data.substr(firstNonWS);

  if (d::matchesHtml(trimmed)) return "text/html; charset=utf-8";
  for (const auto& m : d::kLeadingMasked) {
    // Only the XML entry tolerates leading blanks; the others must start at byte 0.
    if (d::matchesMasked(m.skipWS ? trimmed : data, m)) return std::string(m.type);
  }
  for (const auto& e : d::kImages) {
    if (data.starts_with(e.sig)) return std::string(e.type);
  }
  if (d::matchesMasked(data, d::kWebp)) return std::string(d::kWebp.type);
  for (const auto& m : d::kMedia) {
    if (d::matchesMasked(data, m)) return std::string(m.type);
  }
  if (d::matchesMp4(data)) return "video/mp4";
  if (data.starts_with(d::kWebm.sig)) return std::string(d::kWebm.type);
  if (d::matchesFontObject(data)) return "application/vnd.ms-fontobject";
  for (const auto& e : d::kTrailing) {
    if (data.starts_with(e.sig)) return std::string(e.type);
  }
  // Empty or blank input has nothing to scan and comes out as text/plain. Scanning `trimmed`
  // instead of `data` loses nothing, since no blank is a binary byte.
  bool binary = false;
  for (char c : trimmed) binary = binary || d::isTT(static_cast<unsigned char>(c));
  if (!binary) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace qs::filesystem::blob
