/*
 * A recursive-descent parser moves one cursor over the document and builds a tree of XMLElement
 * values. That tree is then turned either into nested Any maps and lists or into flat form values
 * under dotted names. Parsing finishes before a destination is touched, so a syntax error leaves
 * it unchanged. The root's own name and text do not reach either destination.
 */
#include "framework/tools/router/xml_decode.h"

#include "framework/tools/router/http.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::router {

namespace {

// Bytes from 0x80 up pass without decoding, which lets UTF-8 names through. The colon counts as a
// name character so that a prefixed name is read in one piece.
bool isNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class XMLParser {
 public:
  // The parser keeps a view, so the document's bytes must outlive it. The cursor is not reset, so
  // one parser reads one document.
  explicit XMLParser(std::string_view s) : s_(s) {}

  Result<XMLElement> document() {
    QS_TRY(skipMisc());
    if (i_ >= s_.size()) return fail("xml: no element found");
    return element(1);
  }

 private:
  // The offset reported is the cursor's, counted from 0, so a method that fails should leave the
  // cursor at the place to blame.
  Error syntax(std::string_view what) const {
    return Error("xml: syntax error at byte " + std::to_string(i_) + ": " + std::string(what));
  }
  // Near the end substr gives a shorter piece, which simply does not match. This relies on the
  // cursor never passing the end of the text.
  bool at(std::string_view literal) const { return s_.substr(i_, literal.size()) == literal; }
  void skipBlanks() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  Status skipPast(std::string_view end, std::string_view what) {
    const size_t found = s_.find(end, i_);
    // The cursor has not moved yet, so the error points at the opening of the unterminated part.
    if (found == std::string_view::npos) return fail(syntax("unterminated " + std::string(what)));
    i_ = found + end.size();
    return ok();
  }
  Status skipMisc() {
    for (;;) {
      skipBlanks();
      if (at("<?")) {
        QS_TRY(skipPast("?>", "processing instruction"));
      } else if (at("<!--")) {
        QS_TRY(skipPast("-->", "comment"));
      } else if (at("<!")) {
        // "<!" is also the start of a comment, so this test has to come after the one for "<!--".
        return fail("xml: document type declarations are not supported");
      } else {
        return ok();
      }
    }
  }
  Result<std::string> name() {
    if (i_ >= s_.size() || !isNameStart(s_[i_])) return fail(syntax("expected a name"));
    const size_t start = i_;
    while (i_ < s_.size() && isNameChar(s_[i_])) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }
  static std::string localName(const std::string& qualified) {
    // The prefix ends at the last colon: "soap:Body" becomes "Body".
    const size_t colon = qualified.rfind(':');
    return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
  }
  // Decodes the reference at `&`; errors point at the ampersand.
  Status entity(std::string& out) {
    const size_t semi = s_.find(';', i_);
    // The distance limit leaves at most 11 characters between "&" and ";", enough for "#x10FFFF".
    // It also stops a stray ampersand from pairing with a semicolon far away in the text.
    if (semi == std::string_view::npos || semi - i_ > 12) return fail(syntax("invalid entity"));
    const std::string_view ref = s_.substr(i_ + 1, semi - i_ - 1);
    if (ref == "lt") out += '<';
    else if (ref == "gt") out += '>';
    else if (ref == "amp") out += '&';
    else if (ref == "quot") out += '"';
    else if (ref == "apos") out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      if (digits.empty()) return fail(syntax("invalid character reference"));
      uint32_t cp = 0;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return fail(syntax("invalid character reference"));
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Checking after each digit keeps the next multiplication within 32 bits, however many
        // digits follow. For "&#x41;" the value goes 4, then 4 * 16 + 1 = 65.
        if (cp > 0x10FFFF) return fail(syntax("invalid character reference"));
      }
      // Zero and the surrogate range are refused, as surrogates are not characters and have no
      // UTF-8 form.
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return fail(syntax("invalid character reference"));
      textfmt::appendUtf8(out, static_cast<char32_t>(cp));
    } else {
      return fail(syntax("unknown entity &" + std::string(ref) + ";"));
    }
    i_ = semi + 1;
    return ok();
  }
  // Reads the rest of a start tag, including its end. `selfClosing` is set only for "/>", so the
  // caller must pass it in as false.
  Status skipAttributes(bool& selfClosing) {
    for (;;) {
      skipBlanks();
      if (at("/>")) {
        i_ += 2;
        selfClosing = true;
        return ok();
      }
      if (at(">")) {
        ++i_;
        return ok();
      }
      QS_TRY(name());
      skipBlanks();
      if (!at("=")) return fail(syntax("expected = after an attribute name"));
      ++i_;
      skipBlanks();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return fail(syntax("expected a quoted value"));
      const char quote = s_[i_++];
      // Only the same quote ends the value, so the other quote or a ">" inside it does not end the
      // tag.
      const size_t end = s_.find(quote, i_);
      if (end == std::string_view::npos) return fail(syntax("unterminated attribute value"));
      i_ = end + 1;
    }
  }
  Result<XMLElement> element(size_t depth) {
    // The root is level 1. The check comes before any reading, so it bounds the recursion whatever
    // the input holds.
    if (depth > kMaxXMLDepth) return fail("xml: elements nested too deeply");
    if (!at("<")) return fail(syntax("expected an element"));
    ++i_;
    QS_ASSIGN_OR_RETURN(std::string qualified, name());
    XMLElement el;
    el.Name = localName(qualified);
    bool selfClosing = false;
    QS_TRY(skipAttributes(selfClosing));
    if (selfClosing) return el;
    for (;;) {
      // Text that runs to the end of the document leaves the loop here, since an element needs its
      // closing tag.
      if (i_ >= s_.size()) return fail("xml: unexpected end of document in <" + qualified + ">");
      if (at("</")) {
        i_ += 2;
        QS_ASSIGN_OR_RETURN(std::string closing, name());
        // The full names are compared, so <a:x> closed by </b:x> fails although both have the
        // local name "x".
        if (closing != qualified) {
          return fail("xml: element <" + qualified + "> closed by </" + closing + ">");
        }
        skipBlanks();
        if (!at(">")) return fail(syntax("expected >"));
        ++i_;
        return el;
      }
      // The longer openings are tested first; a plain "<" matches all of them and has to come
      // last.
      if (at("<!--")) {
        QS_TRY(skipPast("-->", "comment"));
      } else if (at("<![CDATA[")) {
        i_ += 9;
        const size_t end = s_.find("]]>", i_);
        if (end == std::string_view::npos) return fail(syntax("unterminated CDATA section"));
        el.Text.append(s_.substr(i_, end - i_));
        i_ = end + 3;
      } else if (at("<?")) {
        QS_TRY(skipPast("?>", "processing instruction"));
      } else if (at("<!")) {
        return fail(syntax("unexpected declaration"));
      } else if (at("<")) {
        QS_ASSIGN_OR_RETURN(XMLElement child, element(depth + 1));
        el.Children.push_back(std::move(child));
      } else if (s_[i_] == '&') {
        QS_TRY(entity(el.Text));
      } else {
        // The current byte is neither "<" nor "&", so each pass takes at least one byte. Pieces
        // around children are joined: "a<b/>c" gives the text "ac".
        const size_t end = s_.find_first_of("<&", i_);
        const size_t stop = end == std::string_view::npos ? s_.size() : end;
        el.Text.append(s_.substr(i_, stop - i_));
        i_ = stop;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

Any toAny(const XMLElement& el);

// The children as a map, repeated names gathered into lists in order.
Any::Map childrenToMap(const XMLElement& el) {
  Any::Map out;
  std::map<std::string, size_t, std::less<>> counts;
  // Counting first shows which names repeat, so a single child is stored as a plain value and a
  // repeated one goes into a list from its first occurrence.
  for (const auto& child : el.Children) ++counts[child.Name];
  for (const auto& child : el.Children) {
    if (counts[child.Name] == 1) {
      out[child.Name] = toAny(child);
      continue;
    }
    Any& slot = out[child.Name];
    if (!slot.isList()) slot = Any(Any::List{});
    slot.asList().push_back(toAny(child));
  }
  return out;
}

Any toAny(const XMLElement& el) {
  // Text that stands beside child elements is dropped here.
  if (!el.Children.empty()) return Any(childrenToMap(el));
  return inferValue(el.Text);
}

// A "city" inside "address" is stored under "address.city", and repeated elements add their texts
// to one key in document order. A dot is legal in a name, so an element called "address.city"
// shares that key.
void flatten(const XMLElement& el, const std::string& prefix, Values& out) {
  for (const auto& child : el.Children) {
    const std::string key = prefix.empty() ? child.Name : prefix + "." + child.Name;
    if (child.Children.empty()) {
      out[key].push_back(child.Text);
    } else {
      flatten(child, key, out);
    }
  }
}

}  // namespace

Result<XMLElement> ParseXMLElement(std::string_view document) { return XMLParser(document).document(); }

Status UnmarshalXMLInto(std::string_view document, Any::Map& dst) {
  QS_ASSIGN_OR_RETURN(XMLElement root, ParseXMLElement(document));
  // Keys already in `dst` stay unless the document has a child of the same name, which replaces
  // the value whole.
  for (auto& [key, value] : childrenToMap(root)) dst[key] = std::move(value);
  return ok();
}

Status UnmarshalXMLInto(std::string_view document, BindDestination& dst) {
  QS_ASSIGN_OR_RETURN(XMLElement root, ParseXMLElement(document));
  Values values;
  flatten(root, "", values);
  return UnmarshalRequestData(values, dst);
}

}  // namespace qs::router
