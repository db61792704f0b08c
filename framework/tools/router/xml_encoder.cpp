/*
 * An Any value becomes XML text through two functions that call each other: encodeElement checks
 * the name and writes the tags, and encodeContent fills in what stands between them. Both append
 * to one string owned by MarshalXML, which returns it only when the whole value was encoded. The
 * output starts directly with the root element, without an XML declaration.
 */
#include "framework/tools/router/xml_encoder.h"

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::router {

namespace {

// Far beyond what decoded JSON holds; bounds the recursion over
// hand-built values.
constexpr int kMaxDepth = 1000;

// A colon is not accepted, so a key such as "a:b" is refused as an element name.
bool isNameStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool isNameByte(unsigned char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool validName(std::string_view name) {
  if (name.empty() || !isNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name)
    if (!isNameByte(c)) return false;
  // A non-ASCII name must at least be well-formed UTF-8.
  for (size_t i = 0; i < name.size();) {
    bool valid = true;
    textfmt::decodeUtf8(name, i, &valid);
    if (!valid) return false;
  }
  return true;
}

// These are the characters XML 1.0 allows; most control characters, the surrogates, U+FFFE and
// U+FFFF have no place in a document, even as references.
bool inCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

void appendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        // Tabs and line ends are written as references because an XML reader may normalize the raw
        // bytes, turning a carriage return into a newline. "a<b" and a newline become
        // "a&lt;b&#xA;".
        case '\t': out += "&#x9;"; break;
        case '\n': out += "&#xA;"; break;
        case '\r': out += "&#xD;"; break;
        default:
          if (inCharacterRange(c)) out.push_back(static_cast<char>(c));
          else textfmt::appendUtf8(out, 0xFFFD);
      }
      continue;
    }
    const size_t start = i;
    bool valid = true;
    const char32_t r = textfmt::decodeUtf8(s, i, &valid);
    if (!valid || !inCharacterRange(r)) {
      textfmt::appendUtf8(out, 0xFFFD);
    } else {
      // A valid sequence is copied as its original bytes, with no need to encode it again.
      out.append(s.substr(start, i - start));
    }
  }
}

Status encodeElement(std::string& out, const Any& v, std::string_view name, int depth);

// What goes between the element's tags.
Status encodeContent(std::string& out, const Any& v, int depth) {
  if (depth > kMaxDepth) return fail("xml: value nested too deeply");
  switch (v.kind()) {
    // Null adds nothing, which leaves an empty element, as an empty string does.
    case Any::Kind::Null: break;
    case Any::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Any::Kind::Int: out += std::to_string(v.asInt()); break;
    case Any::Kind::Double: out += textfmt::formatFloat(v.asDouble()); break;
    case Any::Kind::String: appendEscaped(out, v.asString()); break;
    case Any::Kind::List:
      // List entries have no name of their own: [1, 2] under "tags" gives
      // <tags><item>1</item><item>2</item></tags>.
      for (const auto& item : v.asList()) QS_TRY(encodeElement(out, item, "item", depth + 1));
      break;
    case Any::Kind::Map:
      // Each key becomes an element name, so one invalid key fails the whole document.
      for (const auto& [key, item] : v.asMap()) QS_TRY(encodeElement(out, item, key, depth + 1));
      break;
    case Any::Kind::Object:
      // An object adds no tags, but it still counts as a level, so a chain of objects that convert
      // to further objects ends at the limit.
      if (v.asObject()) QS_TRY(encodeContent(out, v.asObject()->toAny(), depth + 1));
      break;
  }
  return ok();
}

Status encodeElement(std::string& out, const Any& v, std::string_view name, int depth) {
  // The name is checked before it is written, as it goes into the tags unescaped.
  if (!validName(name)) return fail(fmt::format("xml: invalid element name {}", textfmt::quote(name)));
  out.push_back('<');
  out.append(name);
  out.push_back('>');
  QS_TRY(encodeContent(out, v, depth));
  out += "</";
  out.append(name);
  out.push_back('>');
  return ok();
}

}  // namespace

Result<std::string> MarshalXML(const Any& value, std::string_view root) {
  std::string out;
  // An error deep in the value leaves unclosed tags in `out`; returning here discards them.
  QS_TRY(encodeElement(out, value, root, 0));
  return out;
}

}  // namespace qs::router
