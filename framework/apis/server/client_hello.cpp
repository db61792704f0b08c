/*
 * Joins the payloads of the leading TLS records into one handshake message and, once that is
 * whole, walks its fields for the server name and the ALPN list. No state is kept between calls:
 * after NeedMore the caller passes the connection's bytes again from the start, with more added.
 * Each nested field is cut out as a reader of its own, so a wrong inner length cannot reach past
 * the field that holds it.
 */
#include "framework/apis/server/client_hello.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qs::apis::server {

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
// 16384 + 2048 = 18432 bytes.
constexpr size_t kMaxRecordPayload = (1 << 14) + 2048;
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtAlpn = 16;

// A bounds-checked reader over the hello's bytes.
class HelloReader {
 public:
  explicit HelloReader(std::string_view data) : data_(data) {}
  [[nodiscard]] bool empty() const { return data_.empty(); }
  [[nodiscard]] size_t size() const { return data_.size(); }
  // Reads big-endian, so 0x01 0x02 gives 258. The result holds at most four bytes, and when too
  // few are left nothing is consumed.
  std::optional<uint32_t> number(size_t bytes) {
    if (data_.size() < bytes) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(bytes);
    return v;
  }
  std::optional<std::string_view> bytes(size_t n) {
    if (data_.size() < n) return std::nullopt;
    std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  // A vector with a length prefix of `lengthBytes`.
  std::optional<HelloReader> vec(size_t lengthBytes) {
    auto n = number(lengthBytes);
    if (!n) return std::nullopt;
    // On failure the length prefix is already gone, so a caller must give up rather than try
    // again.
    auto b = bytes(*n);
    if (!b) return std::nullopt;
    return HelloReader(*b);
  }

 private:
  std::string_view data_;
};

bool helloParseServerName(HelloReader ext, std::string& out) {
  auto list = ext.vec(2);
  // Bytes after the list count as malformed, as does an empty list.
  if (!list || !ext.empty() || list->empty()) return false;
  while (!list->empty()) {
    auto type = list->number(1);
    auto name = list->vec(2);
    if (!type || !name) return false;
    // The entry was consumed above, so other name types, and names after the first one kept, are
    // stepped over.
    if (*type != 0 || !out.empty()) continue;
    auto text = name->bytes(name->size());
    if (!text || text->empty()) return false;
    std::string lowered;
    lowered.reserve(text->size());
    for (char c : *text) {
      unsigned char u = static_cast<unsigned char>(c);
      // Only 0x21 to 0x7e pass: no spaces, control bytes or raw non-ASCII names.
      if (u <= 0x20 || u >= 0x7f) return false;
      lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (!lowered.empty() && lowered.back() == '.') lowered.pop_back();
    out = std::move(lowered);
  }
  return true;
}

bool helloParseAlpn(HelloReader ext, std::vector<std::string>& out) {
  auto list = ext.vec(2);
  if (!list || !ext.empty() || list->empty()) return false;
  while (!list->empty()) {
    auto proto = list->vec(1);
    if (!proto || proto->empty()) return false;
    auto text = proto->bytes(proto->size());
    // The dereference holds because exactly the bytes left in proto were asked for.
    out.emplace_back(*text);
  }
  return true;
}

bool helloParseBody(HelloReader body, ClientHello& hello) {
  if (!body.number(2) || !body.bytes(32)) return false;  // version, random
  auto session = body.vec(1);
  if (!session || session->size() > 32) return false;
  auto suites = body.vec(2);
  if (!suites || suites->empty() || suites->size() % 2 != 0) return false;
  auto compression = body.vec(1);
  if (!compression || compression->empty()) return false;
  if (body.empty()) return true;  // no extensions
  auto extensions = body.vec(2);
  if (!extensions || !body.empty()) return false;
  bool seenName = false;
  bool seenAlpn = false;
  while (!extensions->empty()) {
    auto type = extensions->number(2);
    auto data = extensions->vec(2);
    if (!type || !data) return false;
    if (*type == kExtServerName) {
      // A second extension of the same type makes the hello malformed, so two names can never
      // compete. Other types were consumed with their data above and are ignored.
      if (seenName || !helloParseServerName(*data, hello.ServerName)) return false;
      seenName = true;
    } else if (*type == kExtAlpn) {
      if (seenAlpn || !helloParseAlpn(*data, hello.ALPNProtocols)) return false;
      seenAlpn = true;
    }
  }
  return true;
}

}  // namespace

HelloParse parseClientHello(std::string_view data) {
  HelloParse result;
  std::string handshake;
  size_t pos = 0;
  for (;;) {
    // pos moves only past records that are fully there, so the subtraction cannot wrap.
    if (data.size() - pos < 5) return result;  // NeedMore
    auto type = static_cast<uint8_t>(data[pos]);
    auto major = static_cast<uint8_t>(data[pos + 1]);
    size_t length = (static_cast<size_t>(static_cast<uint8_t>(data[pos + 3])) << 8) |
                    static_cast<uint8_t>(data[pos + 4]);
    if (type != kRecordHandshake || major != 3 || length == 0 || length > kMaxRecordPayload) {
      result.status = HelloStatus::Malformed;
      return result;
    }
    if (data.size() - pos - 5 < length) {
      // A record that would end past the limit is refused now instead of waiting for bytes that
      // could not help.
      if (pos + 5 + length > kMaxClientHelloBytes) result.status = HelloStatus::Malformed;
      return result;
    }
    handshake.append(data.substr(pos + 5, length));
    pos += 5 + length;
    // Records may cut the message anywhere, even inside its four-byte header of type and 24-bit
    // length.
    if (handshake.size() < 4) continue;
    if (static_cast<uint8_t>(handshake[0]) != kHandshakeClientHello) {
      result.status = HelloStatus::Malformed;
      return result;
    }
    size_t bodyLength = (static_cast<size_t>(static_cast<uint8_t>(handshake[1])) << 16) |
                        (static_cast<size_t>(static_cast<uint8_t>(handshake[2])) << 8) |
                        static_cast<uint8_t>(handshake[3]);
    if (bodyLength + 4 > kMaxClientHelloBytes) {
      result.status = HelloStatus::Malformed;
      return result;
    }
    if (handshake.size() < bodyLength + 4) continue;
    // Takes just the announced length; handshake bytes after it are not looked at.
    if (!helloParseBody(HelloReader(std::string_view(handshake).substr(4, bodyLength)), result.hello)) {
      result.status = HelloStatus::Malformed;
      // Parsing may have stored a name before it failed, and a malformed result must not carry it.
      result.hello = {};
      return result;
    }
    result.status = HelloStatus::Complete;
    return result;
  }
}

}  // namespace qs::apis::server
