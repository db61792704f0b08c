/*
 * Reads a small subset of XML into a tree of XMLNode and escapes text for the documents sent.
 * Parser walks the text once with a single position: document() skips the prolog, element() calls
 * itself for children, and attributes() and text() consume what lies between the tags. The first
 * error ends the parse and carries its line number. Attributes are checked for form but not kept,
 * and declarations such as DOCTYPE are refused, so the built-in entities and numeric references
 * are the only ones known.
 */
#include "framework/tools/filesystem/s3/xml.h"

#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::s3 {

namespace xml_detail {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Wider than the XML standard's rule for names: whatever is not a delimiter counts, so colons and
// bytes of multi-byte characters pass unexamined.
bool isNameChar(char c) {
  return !isBlank(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' && c != '&';
}

class Parser {
 public:
  explicit Parser(std::string_view doc) : s_(doc) {}

  Result<XMLNode> document() {
    // Skips a UTF-8 byte order mark, which would otherwise be reported as text before the first
    // element.
    if (s_.substr(pos_, 3) == "\xEF\xBB\xBF") pos_ += 3;
    for (;;) {
      skipBlanks();
      // "Empty" is kept for a document without a single byte; one of blanks or comments alone has
      // moved pos_ and gets the other message.
      if (pos_ >= s_.size()) return fail(pos_ == 0 ? "XML document is empty" : "XML document has no element");
      if (startsWith("<?")) {
        QS_TRY(skipPast("?>"));
      } else if (startsWith("<!--")) {
        QS_TRY(skipPast("-->"));
      } else if (startsWith("<!")) {
        return error("DOCTYPE and other declarations are not supported");
      } else if (s_[pos_] == '<') {
        ++pos_;
        // The document's result is this first element; reading stops at its end tag, and what
        // follows is not looked at.
        return element(1);
      } else {
        return error("text before the first element");
      }
    }
  }

 private:
  Result<XMLNode> element(size_t depth) {
    // Bounds the recursion, so a deeply nested document gives an error instead of exhausting the
    // stack.
    if (depth > kMaxXMLDepth) return error("elements nested too deeply");
    XMLNode node;
    QS_ASSIGN_OR_RETURN(std::string name, readName());
    // The node keeps the name without its prefix, while the end tag is compared with the full
    // name: "a:Key" is stored as "Key" but must be closed by "a:Key".
    node.Name = localName(name);
    QS_ASSIGN_OR_RETURN(bool empty, attributes());
    if (empty) return node;
    for (;;) {
      if (pos_ >= s_.size()) return error("unexpected end of document inside <" + name + ">");
      if (startsWith("</")) {
        pos_ += 2;
        QS_ASSIGN_OR_RETURN(std::string end, readName());
        skipBlanks();
        if (pos_ >= s_.size() || s_[pos_] != '>') return error("malformed end tag </" + end + ">");
        ++pos_;
        if (end != name) return error(fmt::format("element <{}> closed by </{}>", name, end));
        return node;
      }
      // The longer openings are tested before the bare "<!", which would match them as well and
      // refuse them.
      if (startsWith("<![CDATA[")) {
        pos_ += 9;
        const size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return error("unterminated CDATA section");
        // Taken as it stands, with no entities decoded, and joined to the character data around
        // it.
        node.Text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (startsWith("<!--")) {
        QS_TRY(skipPast("-->"));
      } else if (startsWith("<?")) {
        QS_TRY(skipPast("?>"));
      } else if (startsWith("<!")) {
        return error("declarations are not allowed inside elements");
      } else if (s_[pos_] == '<') {
        ++pos_;
        QS_ASSIGN_OR_RETURN(XMLNode child, element(depth + 1));
        node.Children.push_back(std::move(child));
      } else {
        // Text before, between and after the children gathers in the one string, blanks and line
        // breaks included.
        QS_TRY(text(node.Text));
      }
    }
  }

  // Reads past the attributes; true for a self-closed element.
  Result<bool> attributes() {
    for (;;) {
      skipBlanks();
      if (pos_ >= s_.size()) return error("unexpected end of document in a start tag");
      if (startsWith("/>")) {
        pos_ += 2;
        return true;
      }
      if (s_[pos_] == '>') {
        ++pos_;
        return false;
      }
      QS_ASSIGN_OR_RETURN(std::string attr, readName());
      skipBlanks();
      if (pos_ >= s_.size() || s_[pos_] != '=') return error("attribute " + attr + " without a value");
      ++pos_;
      skipBlanks();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return error("unquoted attribute value");
      const char quote = s_[pos_++];
      // Only the same kind of quote ends the value, so the other kind may stand inside it.
      const size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return error("unterminated attribute value");
      if (s_.substr(pos_, end - pos_).find('<') != std::string_view::npos) return error("'<' in an attribute value");
      pos_ = end + 1;
    }
  }

  // Character data up to the next "<", entities decoded.
  Status text(std::string& out) {
    while (pos_ < s_.size() && s_[pos_] != '<') {
      if (s_[pos_] != '&') {
        out.push_back(s_[pos_++]);
        continue;
      }
      const size_t semi = s_.find(';', pos_);
      // Limits how far the semicolon may lie from the "&". The longest references needed, such as
      // "&#x10FFFF;", have it 9 bytes on, so a few leading zeros still fit; a stray "&" is caught
      // here.
      if (semi == std::string_view::npos || semi - pos_ > 12) return error("malformed character reference");
      const std::string_view ref = s_.substr(pos_ + 1, semi - pos_ - 1);
      pos_ = semi + 1;
      if (ref == "lt") out.push_back('<');
      else if (ref == "gt") out.push_back('>');
      else if (ref == "amp") out.push_back('&');
      else if (ref == "quot") out.push_back('"');
      else if (ref == "apos") out.push_back('\'');
      else if (ref.size() > 1 && ref[0] == '#') {
        QS_ASSIGN_OR_RETURN(char32_t cp, codePoint(ref.substr(1)));
        textfmt::appendUtf8(out, cp);
      } else {
        return error("unknown entity &" + std::string(ref) + ";");
      }
    }
    return ok();
  }

  Result<char32_t> codePoint(std::string_view digits) {
    int base = 10;
    if (!digits.empty() && digits[0] == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return error("malformed character reference");
    uint32_t v = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return error("malformed character reference");
      v = v * base + d;
      // Checked after each digit, so v is at most 0x10FFFF before the next multiplication by 10 or
      // 16 and cannot overflow 32 bits.
      if (v > 0x10FFFF) return error("character reference out of range");
    }
    // Zero and the surrogate range D800 to DFFF are not characters and have no valid UTF-8 form.
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return error("invalid character reference");
    return static_cast<char32_t>(v);
  }

  Result<std::string> readName() {
    const size_t start = pos_;
    while (pos_ < s_.size() && isNameChar(s_[pos_])) ++pos_;
    if (pos_ == start) return error("expected a name");
    return std::string(s_.substr(start, pos_ - start));
  }

  static std::string localName(const std::string& name) {
    const size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
  }

  Status skipPast(std::string_view end) {
    // The search starts behind the two opening bytes, so the "?" of "<?>" does not serve as part
    // of its own end.
    const size_t at = s_.find(end, pos_ + 2);
    if (at == std::string_view::npos) return error("unterminated markup");
    pos_ = at + end.size();
    return ok();
  }

  void skipBlanks() {
    while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
  }

  // substr throws when pos_ lies past the end, so pos_ may equal the size of the text but must not
  // exceed it.
  bool startsWith(std::string_view p) const { return s_.substr(pos_, p.size()) == p; }

  std::unexpected<Error> error(const std::string& what) const {
    size_t line = 1;
    // Counts line breaks up to pos_ only when an error is made, which spares the parser from
    // tracking lines as it goes.
    for (size_t i = 0; i < pos_ && i < s_.size(); ++i) line += s_[i] == '\n';
    return fail(fmt::format("XML syntax error on line {}: {}", line, what));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool allowedInXML(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace xml_detail

// The first child of that name in document order; repeated elements have to be read from Children.
// The pointer leads into that vector and is good only while the vector is unchanged.
const XMLNode* XMLNode::Child(std::string_view name) const {
  for (const XMLNode& c : Children) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// A missing child and an empty one both give "", so use Child() where the difference matters.
std::string XMLNode::ChildText(std::string_view name) const {
  const XMLNode* c = Child(name);
  return c ? c->Text : std::string();
}

Result<XMLNode> parseXML(std::string_view document) { return xml_detail::Parser(document).document(); }

Result<XMLNode> parseXMLRoot(std::string_view document, std::string_view root) {
  QS_ASSIGN_OR_RETURN(XMLNode node, parseXML(document));
  // Compared without the namespace prefix, since Name holds the local part.
  if (node.Name != root) return fail(fmt::format("expected element type <{}> but have <{}>", root, node.Name));
  return node;
}

std::string xmlEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool valid = true;
    // Moves i past the bytes it decoded; the loop header has no step of its own.
    const char32_t r = textfmt::decodeUtf8(text, i, &valid);
    switch (r) {
      case '"': out += "&#34;"; continue;
      // Here continue goes on with the for loop and so skips the append after the switch; a break
      // would write the character a second time, unescaped.
      case '\'': out += "&#39;"; continue;
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '\t': out += "&#x9;"; continue;
      case '\n': out += "&#xA;"; continue;
      case '\r': out += "&#xD;"; continue;
      default: break;
    }
    // Malformed UTF-8 and characters that XML 1.0 forbids, such as 0x01, become U+FFFD, so the
    // output stays well-formed at the price of losing the original byte.
    textfmt::appendUtf8(out, valid && xml_detail::allowedInXML(r) ? r : U'\uFFFD');
  }
  return out;
}

}  // namespace qs::filesystem::s3
