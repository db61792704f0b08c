// The ClientHello reader on hand-built records.

#include "framework/apis/server/client_hello.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qs::apis::server {
namespace {

// High byte first, as the reader expects: 258 becomes 0x01 0x02.
std::string helloU16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string helloU24(size_t v) {
  return {static_cast<char>(v >> 16), static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}

std::string helloExtension(int type, const std::string& data) { return helloU16(type) + helloU16(data.size()) + data; }

std::string helloSni(const std::string& name) {
  // The leading zero is the entry's name type, the one type the parser keeps. For "a.test" the
  // entry is 1 + 2 + 6 = 9 bytes, and the extension data 11 with the list length.
  std::string entry = std::string(1, '\0') + helloU16(name.size()) + name;
  return helloExtension(0, helloU16(entry.size()) + entry);
}

std::string helloAlpn(const std::vector<std::string>& protocols) {
  std::string list;
  // One length byte for each name, so a protocol must stay within 255 bytes.
  for (const auto& p : protocols) list += std::string(1, static_cast<char>(p.size())) + p;
  return helloExtension(16, helloU16(list.size()) + list);
}

// A handshake message holding a ClientHello with the given extensions
// (none at all when `extensions` is null).
std::string helloMessage(const std::string* extensions) {
  std::string body = "\x03\x03" + std::string(32, 'r');
  body += std::string(1, '\0');                     // session id
  body += helloU16(2) + std::string("\x13\x01", 2);  // one cipher suite
  // The explicit length keeps the zero byte, which would otherwise end the literal.
  body += std::string("\x01\x00", 2);                // null compression
  // Null leaves out even the length field, so the body ends right after compression, at 41 bytes.
  if (extensions != nullptr) body += helloU16(extensions->size()) + *extensions;
  return "\x01" + helloU24(body.size()) + body;
}

// The message cut into records of at most `fragment` bytes.
std::string helloRecords(const std::string& message, size_t fragment) {
  std::string out;
  // Each piece gets its own record header; fragment must be above zero or the loop would not
  // advance.
  for (size_t pos = 0; pos < message.size(); pos += fragment) {
    std::string piece = message.substr(pos, fragment);
    out += "\x16\x03\x01" + helloU16(piece.size()) + piece;
  }
  return out;
}

TEST(ClientHelloTest, ReadsServerNameAndProtocols) {
  std::string ext = helloSni("Example.COM.") + helloAlpn({"h2", "http/1.1", "acme-tls/1"});
  // The large size keeps the message in one record. With 7, the first record holds the four-byte
  // header and three body bytes, so the parser has to join many records.
  for (size_t fragment : {size_t{16384}, size_t{7}}) {
    SCOPED_TRACE(fragment);
    HelloParse parsed = parseClientHello(helloRecords(helloMessage(&ext), fragment));
    ASSERT_EQ(parsed.status, HelloStatus::Complete);
    EXPECT_EQ(parsed.hello.ServerName, "example.com");
    EXPECT_EQ(parsed.hello.ALPNProtocols, (std::vector<std::string>{"h2", "http/1.1", "acme-tls/1"}));
  }
}

TEST(ClientHelloTest, HelloWithoutExtensions) {
  HelloParse parsed = parseClientHello(helloRecords(helloMessage(nullptr), 16384));
  ASSERT_EQ(parsed.status, HelloStatus::Complete);
  EXPECT_TRUE(parsed.hello.ServerName.empty());
  EXPECT_TRUE(parsed.hello.ALPNProtocols.empty());
}

TEST(ClientHelloTest, IncompleteAndMalformedInput) {
  std::string ext = helloSni("a.test");
  std::string good = helloRecords(helloMessage(&ext), 16384);
  std::string badSniLength = helloSni("a.test");
  // Bytes 0 to 3 are the extension's type and length, 4 and 5 the list length. The low byte goes
  // from 9 to 127 while the extension still says 11, so only the inner check can fail.
  badSniLength[5] = 0x7f;  // the name list claims more than the extension holds
  // Two whole extensions, not two entries in one list; the parser accepts the latter and keeps the
  // first.
  std::string twoNames = helloSni("a.test") + helloSni("b.test");
  std::string emptyProtocol = helloExtension(16, helloU16(1) + std::string(1, '\0'));
  struct Case {
    const char* name;
    std::string data;
    HelloStatus want;
  };
  // The NeedMore cases are all prefixes of a good hello. The last two need only a record header:
  // length 0 and length 65535 are refused without waiting for a payload. Plain HTTP fails on its
  // first byte, since "G" is 71 and a handshake record starts with 22.
  const Case cases[] = {
      {"nothing yet", "", HelloStatus::NeedMore},
      {"half a record header", good.substr(0, 3), HelloStatus::NeedMore},
      {"one byte short", good.substr(0, good.size() - 1), HelloStatus::NeedMore},
      {"not a handshake record", "\x17" + good.substr(1), HelloStatus::Malformed},
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", HelloStatus::Malformed},
      {"not a ClientHello", helloRecords("\x02" + helloMessage(&ext).substr(1), 16384), HelloStatus::Malformed},
      {"bad name list length", helloRecords(helloMessage(&badSniLength), 16384), HelloStatus::Malformed},
      {"the name given twice", helloRecords(helloMessage(&twoNames), 16384), HelloStatus::Malformed},
      {"an empty protocol", helloRecords(helloMessage(&emptyProtocol), 16384), HelloStatus::Malformed},
      {"empty record", std::string("\x16\x03\x01\x00\x00", 5), HelloStatus::Malformed},
      {"record over the limit", std::string("\x16\x03\x01\xff\xff", 5), HelloStatus::Malformed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(parseClientHello(tc.data).status, tc.want);
  }
}

}  // namespace
}  // namespace qs::apis::server
