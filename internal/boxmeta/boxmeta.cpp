/*
 * Decides whether a box record, and each address in it, is acceptable. Validate runs the checks in
 * a fixed order and returns the first failure, so the order decides which error a caller sees.
 * Address text is parsed into one Address form, on which small range tests work; the URL, public
 * address and DNS name checks share that parser. The origin domain is the one setting: a Validator
 * turns it into a pattern when built, and the remaining checks do not depend on it.
 */
#include "internal/boxmeta/boxmeta.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <array>
#include <cstdlib>
#include <optional>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "framework/tools/textfmt/textfmt.h"

namespace tavix::boxmeta {

// Declared in the header by name alone, which keeps RE2 out of it. It must stay outside the
// unnamed namespace to be the same type the header names.
struct OriginPattern {
  std::unique_ptr<RE2> re;
};

namespace {

// Compiled once, on first use. The length limit is in the pattern: one character, up to 61 in the
// middle and one at the end make 63, and a hyphen can stand only in the middle.
const RE2& dnsLabel() {
  static const RE2 re("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$");
  return re;
}

// An address literal: IPv4 (also when written IPv4-mapped) or IPv6.
struct Address {
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // IPv4 in the first four bytes
};

// Tries IPv4, then IPv6, and gives nullopt for anything else. The copy into a string supplies the
// terminating zero that inet_pton needs.
std::optional<Address> parseAddress(std::string_view text) {
  const std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) {
    a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), a.b.begin())) {
    std::copy(a.b.begin() + 12, a.b.end(), a.b.begin());
    std::fill(a.b.begin() + 4, a.b.end(), 0);
    a.v4 = true;
  }
  return a;
}

bool loopback(const Address& a) {
  if (a.v4) return a.b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.b[i] != 0) return false;
  }
  return a.b[15] == 1;
}

bool privateAddr(const Address& a) {
  if (a.v4) return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xf0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
  return (a.b[0] & 0xfe) == 0xfc;
}

bool linkLocalUnicast(const Address& a) {
  if (a.v4) return a.b[0] == 169 && a.b[1] == 254;
  return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
}

bool linkLocalMulticast(const Address& a) {
  if (a.v4) return a.b[0] == 224 && a.b[1] == 0 && a.b[2] == 0;
  return a.b[0] == 0xff && (a.b[1] & 0x0f) == 0x02;
}

bool multicast(const Address& a) { return a.v4 ? (a.b[0] & 0xf0) == 0xe0 : a.b[0] == 0xff; }

bool unspecified(const Address& a) {
  const size_t n = a.v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (a.b[i] != 0) return false;
  }
  return true;
}

bool broadcast(const Address& a) { return a.v4 && a.b[0] == 255 && a.b[1] == 255 && a.b[2] == 255 && a.b[3] == 255; }

bool globalUnicast(const Address& a) {
  return !unspecified(a) && !loopback(a) && !multicast(a) && !linkLocalUnicast(a) && !broadcast(a);
}

// 100.64.0.0/10, the shared address space of the fleet's mesh.
bool meshRange(const Address& a) { return a.v4 && a.b[0] == 100 && (a.b[1] & 0xc0) == 64; }

// Whether the authority's port, when there is a colon, is all digits: a
// port of another form is a parse error, not a path.
bool portDigits(std::string_view text) {
  const size_t start = text.find("://");
  if (start == std::string_view::npos) return true;
  std::string_view authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User info may hold a colon of its own, so it is cut off first: "u:p@host:80" leaves "host:80".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // The colons inside a bracketed IPv6 address are no port separators. "[::1]:8080" is cut down to
  // ":8080"; anything but a colon after the bracket is refused.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    authority.remove_prefix(close + 1);
    if (authority.empty()) return true;
    if (authority.front() != ':') return false;
  }
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return true;
  // An empty port, as in "host:", passes; ValidateAPIURL then treats it as no port.
  for (char c : authority.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string regexQuote(std::string_view s) { return RE2::QuoteMeta(s); }

qs::Status prefixed(std::string_view field, const qs::Status& st) {
  if (st) return st;
  return qs::fail(qs::Error::wrap(field, st.error()));
}

}  // namespace

Validator::Validator(std::string originDomain) : domain_(std::move(originDomain)), origin_(new OriginPattern) {
  // The number runs from 1 to 999999 without a leading zero. Quoting makes the dots of the domain
  // match dots only. The pattern is built from domain_ because the parameter has been moved from.
  origin_->re = std::make_unique<RE2>("^origin-box-[1-9][0-9]{0,5}\\." + regexQuote(domain_) + "$");
}

// Defined here because destroying origin_ needs the complete OriginPattern, which the header does
// not have.
Validator::~Validator() = default;

const Validator& defaultValidator() {
  static const Validator v([] {
    const char* env = std::getenv("TAVIX_BOX_ORIGIN_DOMAIN");
    std::string domain = env ? qs::textfmt::toLowerAscii(qs::textfmt::trimSpace(env)) : std::string();
    // A variable that is unset or blank gives the default domain.
    return domain.empty() ? std::string(kDefaultOriginDomain) : domain;
  }());
  return v;
}

bool validDNSName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.back() == '.' || parseAddress(host)) return false;
  size_t labels = 0;
  for (std::string_view rest = host;;) {
    const size_t dot = rest.find('.');
    // On the last label dot is npos and substr takes all that is left. An empty label, as in
    // "a..b", fails the pattern.
    if (!RE2::FullMatch(rest.substr(0, dot), dnsLabel())) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

qs::Status ValidateToken(std::string_view token, bool active) {
  bool clean = token.size() <= 256;
  // The bytes are read as unsigned so that those from 0x80 up are not negative, which would make
  // them count as control characters.
  for (unsigned char c : token) {
    if (c <= 0x20 || c == 0x7f) clean = false;
  }
  if (!clean) return qs::fail("token contains invalid whitespace/control characters or is too long");
  // An empty or short token is accepted for a box that is not active.
  if (active && token.size() < 32) return qs::fail(fmt::format("active box token must be at least {} characters", 32));
  return qs::ok();
}

// Accepts two forms: https with a DNS name and an optional port, or http with a literal loopback,
// private or mesh address and a required port.
qs::Status ValidateAPIURL(std::string_view text) {
  if (text.size() > 512 || qs::textfmt::trimSpace(text) != text) {
    return qs::fail("must be a bounded URL without surrounding whitespace");
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !portDigits(text) || parsed->scheme().empty() || !parsed->has_authority()) return qs::fail("must be an absolute URL");
  const auto& url = *parsed;
  // host_address() gives an IPv6 host without its brackets, the form parseAddress can read.
  std::string host = url.host_type() == boost::urls::host_type::ipv6 ? std::string(url.host_address())
                                                                       : std::string(url.encoded_host());
  if (host.empty()) return qs::fail("must be an absolute URL");
  if (url.has_userinfo() || !url.encoded_path().empty() || url.has_query() || url.has_fragment()) {
    return qs::fail("must not contain userinfo, path, query, or fragment");
  }
  const std::string scheme = qs::textfmt::toLowerAscii(url.scheme());
  if (scheme != "http" && scheme != "https") return qs::fail("scheme must be http or https");
  if (host != qs::textfmt::toLowerAscii(host)) return qs::fail("host must be lowercase");
  const std::string port(url.port());
  const bool hasPort = url.has_port() && !port.empty();
  if (hasPort) {
    // The length is tested first, which keeps std::stoi within range whatever the number of
    // digits.
    if (port.size() > 5 || url.port_number() < 1 || std::stoi(port) > 65535) return qs::fail("port is invalid");
  }
  const auto address = parseAddress(host);
  if (scheme == "https") {
    if (address) return qs::fail("https host must be a DNS name");
    if (!validDNSName(host) || host.ends_with(".local") || host == "localhost") {
      return qs::fail("https host is not a valid routable DNS name");
    }
    return qs::ok();
  }
  if (!hasPort) return qs::fail("http mesh URL requires an explicit port");
  if (!address) return qs::fail("http mesh URL host must be a literal IP");
  if (!loopback(*address) && !privateAddr(*address) && !meshRange(*address)) {
    return qs::fail("http is allowed only for loopback, RFC1918/ULA, or CGNAT mesh IPs");
  }
  return qs::ok();
}

qs::Status ValidatePublicIP(std::string_view text) {
  const auto address = text.size() <= 64 && qs::textfmt::trimSpace(text) == text ? parseAddress(text) : std::nullopt;
  if (!address) return qs::fail("must be a literal address");
  const Address& a = *address;
  // privateAddr and meshRange are the tests that narrow the result here; the other ranges are
  // already ruled out by globalUnicast.
  if (!globalUnicast(a) || privateAddr(a) || loopback(a) || linkLocalUnicast(a) || linkLocalMulticast(a) ||
      multicast(a) || unspecified(a) || meshRange(a)) {
    return qs::fail("must be a public global-unicast address");
  }
  return qs::ok();
}

// The form is checked before the name, giving two different errors. For box "box-7",
// "origin-box-07" under the domain fails the first and "origin-box-8" the second. As both must
// hold, a box with a name not of the form box-N can have no origin host.
qs::Status Validator::ValidateOriginHost(std::string_view name, std::string_view host) const {
  if (host != qs::textfmt::toLowerAscii(host) || host.size() >= 254 || !RE2::FullMatch(host, *origin_->re)) {
    return qs::fail("must match origin-box-N." + domain_);
  }
  std::string expected = "origin-";
  expected += name;
  expected += '.';
  expected += domain_;
  if (host != expected) return qs::fail("must match the box name");
  return qs::ok();
}

qs::Status Validator::Validate(const Box& box) const {
  if (box.name.size() >= 64 || !RE2::FullMatch(box.name, dnsLabel())) {
    return qs::fail("name must be a lowercase DNS label (1-63 characters)");
  }
  if (box.capacityUnits < 0 || box.capacityUnits > 1000000) {
    return qs::fail("capacityUnits must be between 0 and 1000000");
  }
  // An empty status is held to the rules of an active box.
  const std::string status = box.status.empty() ? std::string("active") : box.status;
  if (status != "active" && status != "draining" && status != "down") {
    return qs::fail("status must be active, draining, or down");
  }
  // An address that is set must be valid whatever the status; a missing one is an error just for
  // an active box, further down.
  if (!box.apiURL.empty()) QS_TRY(prefixed("apiURL", ValidateAPIURL(box.apiURL)));
  if (!box.publicIP.empty()) QS_TRY(prefixed("publicIP", ValidatePublicIP(box.publicIP)));
  if (!box.originHost.empty()) QS_TRY(prefixed("originHost", ValidateOriginHost(box.name, box.originHost)));
  const bool active = status == "active";
  QS_TRY(ValidateToken(box.token, active));
  if (active && (box.apiURL.empty() || box.publicIP.empty() || box.originHost.empty())) {
    return qs::fail("active box requires apiURL, publicIP, and originHost");
  }
  return qs::ok();
}

}  // namespace tavix::boxmeta
