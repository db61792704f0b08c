// The reader the composer's tests use, with the helpers it is made of.
#include "framework/tools/mailer/mime_test_reader.h"

#include <gtest/gtest.h>

#include <cctype>

#include "framework/tools/security/base64.h"

namespace qs::mailer::testing {

// Copies plain characters and resolves each "=": before CR LF it is a soft break and vanishes,
// before two hex digits it becomes that byte. Any other "=" is kept as written, so malformed input
// shows up in a comparison instead of failing here.
std::string decodeQuotedPrintable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (text.substr(i + 1, 2) == "\r\n") {
      // Skips the CR LF; the loop's own step moves past the "=".
      i += 2;
      continue;
    }
    if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
      continue;
    }
    out += '=';
  }
  return out;
}

// Line breaks are removed before decoding because the composer wraps base64 into lines. Input that
// does not decode gives a marker text, which a test can tell from an empty body.
std::string decodeBase64Lines(std::string_view text) {
  std::string joined;
  for (char c : text) {
    if (c != '\r' && c != '\n') joined += c;
  }
  auto got = security::base64Decode(joined, security::Base64::Std);
  return got ? *got : std::string("<bad base64>");
}

std::string parameterOf(std::string_view value, std::string_view key) {
  const std::string needle = std::string(key) + "=";
  // The "; " in front of the key keeps "name" from matching inside "filename". It also means that
  // a parameter is found only with exactly one such separator before it.
  size_t at = value.find("; " + needle);
  if (at == std::string_view::npos) return {};
  std::string_view rest = value.substr(at + 2 + needle.size());
  if (!rest.empty() && rest.front() == '"') {
    std::string out;
    for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
      // A backslash makes the next character literal, so an escaped quote does not end the value.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      out += rest[i];
    }
    return out;
  }
  return std::string(rest.substr(0, rest.find(';')));
}

std::string Part::decoded() const {
  const std::string encoding = header("content-transfer-encoding");
  if (encoding == "quoted-printable") return decodeQuotedPrintable(body);
  if (encoding == "base64") return decodeBase64Lines(body);
  return body;
}

// Splits the headers from the body at the first empty line, then reads a multipart body by calling
// itself for each part. At the first problem it sets error and returns what it has read so far.
Part readMime(std::string_view text) {
  Part part;
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    part.error = "no end of headers";
    return part;
  }
  // Keeps the CR LF of the last header line, so each line in the loop below ends with one and the
  // search for it succeeds.
  std::string_view head = text.substr(0, end + 2);
  part.body = std::string(text.substr(end + 4));
  std::string name;
  while (!head.empty()) {
    const size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (name.empty()) {
        part.error = "continuation without header";
        return part;
      }
      // The blank that marks the continuation is dropped: a value "a" followed by the line " b"
      // becomes "ab".
      part.headers[name] += std::string(line.substr(1));
      continue;
    }
    const size_t colon = line.find(": ");
    if (colon == std::string_view::npos) {
      part.error = "bad header line: " + std::string(line);
      return part;
    }
    name.clear();
    for (char c : line.substr(0, colon)) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Names are compared in lower case, so "To" and "TO" count as the same header. Refusing the
    // second one matters because the map could hold only one of them.
    if (part.headers.count(name)) {
      part.error = "duplicate header " + name;
      return part;
    }
    part.headerOrder.emplace_back(line.substr(0, colon));
    part.headers[name] = std::string(line.substr(colon + 2));
  }

  const std::string type = part.header("content-type");
  // Anything but a multipart is a leaf, whose body stays raw until decoded() is called.
  if (type.rfind("multipart/", 0) != 0) return part;
  const std::string boundary = parameterOf(type, "boundary");
  const std::string open = "--" + boundary + "\r\n";
  const std::string close = "--" + boundary + "--";
  std::string_view body = part.body;
  if (body.rfind(open, 0) != 0) {
    part.error = "body does not start with its boundary";
    return part;
  }
  body.remove_prefix(open.size());
  for (;;) {
    // The CR LF before a delimiter belongs to the delimiter, so the part's text ends in front of
    // it.
    const size_t next = body.find("\r\n--" + boundary);
    if (next == std::string_view::npos) {
      part.error = "unterminated part";
      return part;
    }
    part.parts.push_back(readMime(body.substr(0, next)));
    // Leaves the rest starting at "--", where the closing delimiter can be matched from the front.
    body.remove_prefix(next + 2);
    if (body.rfind(close, 0) == 0) break;
    body.remove_prefix(open.size());
  }
  return part;
}

namespace {

// Follows a soft break and an escape through a part: "x=3Dy=" and "z" on the next line give
// "x=yz". The second part's "aGk=" decodes to "hi".
TEST(MimeTestReaderTest, ReadsNestedParts) {
  const std::string text =
      "A: 1\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nx=3Dy=\r\nz\r\n"
      "--b1\r\nContent-Type: a/b\r\nContent-Transfer-Encoding: base64\r\n\r\naGk=\r\n"
      "--b1--\r\n";
  Part p = readMime(text);
  ASSERT_EQ(p.error, "");
  ASSERT_EQ(p.parts.size(), 2u);
  EXPECT_EQ(p.parts[0].decoded(), "x=yz");
  EXPECT_EQ(p.parts[1].decoded(), "hi");
}

}  // namespace
}  // namespace qs::mailer::testing
