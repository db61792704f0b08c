/*
 * Decides whether a webhook URL may be called and posts one JSON body to it through libcurl. The
 * sender checks the URL text, builds a client, adds the headers and runs the transfer, while the
 * libcurl callbacks share one Exchange on its stack that collects the answer and records why it
 * was cut short. The text rules never resolve a name, so a host that leads into a private network
 * is caught only when the socket callback judges the address to be dialled. That callback and the
 * public address checks use one 16-byte address form and one prefix table.
 */
#include "internal/appwebhook/transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/clock_range.h"

namespace tavix::appwebhook {

namespace {

constexpr size_t kMaxURLBytes = 2048;
constexpr long kConnectTimeoutMs = 5000;
constexpr long kExchangeTimeoutMs = 15000;
// Counted from the creation of the Exchange, so name lookup, connecting and the TLS handshake use
// up part of it. It lies below kExchangeTimeoutMs, which bounds the whole transfer including the
// answer's body.
constexpr auto kHeaderWait = std::chrono::seconds(10);
constexpr long kKeepAliveSeconds = 30;

// An address as 16 bytes (IPv4 in its mapped form) and its kind.
struct Address {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Address> parseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(&a.bytes[12], &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  a.v4 = std::memcmp(a.bytes.data(), mapped, 12) == 0;
  return a;
}

struct Prefix {
  Address base;
  int bits = 0;  // of the 128-bit form
};

Prefix prefixOf(std::string_view text) {
  const size_t slash = text.find('/');
  auto a = parseAddress(text.substr(0, slash));
  int bits = 0;
  const auto n = text.substr(slash + 1);
  std::from_chars(n.data(), n.data() + n.size(), bits);
  return Prefix{*a, a->v4 ? bits + 96 : bits};
}

bool inPrefix(const Address& a, const Prefix& p) {
  // Keeps IPv4 addresses away from the IPv6 prefixes and the reverse, although both are stored in
  // the same 16 bytes.
  if (a.v4 != p.base.v4) return false;
  int bits = p.bits;
  for (size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.bytes[i] & mask) != (p.base.bytes[i] & mask)) return false;
  }
  return true;
}

const std::vector<Prefix>& blockedPrefixes() {
  // Built once on first use; the language makes the initialisation of a function-local static
  // thread-safe, and the table is only read afterwards.
  static const std::vector<Prefix> table = [] {
    std::vector<Prefix> out;
    for (const char* p : {"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                          "172.16.0.0/12", "192.0.0.0/24", "192.0.2.0/24", "192.88.99.0/24", "192.168.0.0/16",
                          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4", "240.0.0.0/4",
                          "::/128", "::1/128", "64:ff9b::/96", "64:ff9b:1::/48", "100::/64", "2001::/32",
                          "2001:2::/48", "2001:10::/28", "2001:20::/28", "2001:db8::/32", "2002::/16", "fc00::/7",
                          "fe80::/10", "fec0::/10", "ff00::/8"}) {
      out.push_back(prefixOf(p));
    }
    return out;
  }();
  return table;
}

bool isLoopback(const Address& a) {
  if (a.v4) return a.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}

// IPv6 must first have 001 as its top three bits: 0x2a & 0xe0 is 0x20 and goes on to the table,
// while 0x40 gives 0x40 and is blocked at once. Loopback counts as blocked here, so a caller that
// permits it has to ask isLoopback first.
bool blocked(const Address& a) {
  if (a.v4) {
    const unsigned char* b = &a.bytes[12];
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return true;
  } else if ((a.bytes[0] & 0xe0) != 0x20) {
    // Only 2000::/3 is global unicast; the rest of the IPv6 space is
    // reserved, local or multicast, whether or not the table names it.
    return true;
  }
  // The unspecified, loopback, multicast and link-local addresses all lie
  // inside prefixes of the table.
  for (const auto& p : blockedPrefixes()) {
    if (inPrefix(a, p)) return true;
  }
  return false;
}

// The address a socket is about to connect to; none for another family.
std::optional<Address> socketAddress(const sockaddr* address) {
  if (!address) return std::nullopt;
  Address a;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    a.v4 = true;
    a.bytes[10] = a.bytes[11] = 0xff;
    // The socket structure holds the address in network byte order, the same order as Address, so
    // the bytes are copied without swapping.
    std::memcpy(&a.bytes[12], &in->sin_addr, 4);
    return a;
  }
  if (address->sa_family != AF_INET6) return std::nullopt;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A dual-stack socket can reach IPv4 through a mapped address, so such an address is marked as
  // IPv4 and meets the IPv4 prefixes.
  a.v4 = std::memcmp(a.bytes.data(), mapped, 12) == 0;
  return a;
}

// Turns "[::1]" into "::1", because inet_pton does not accept the brackets that a URL puts around
// an IPv6 host.
std::string hostOf(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one send share.
struct Exchange {
  // Set by webhookHTTPClient before the transfer starts and read by the socket callback.
  bool allowLoopback = false;
  // Sockets let through and turned away. After a failure, none allowed and at least one refused
  // means that the guard alone kept the delivery from connecting.
  int allowed = 0;
  int refused = 0;
  bool capped = false;
  bool headerTimeout = false;
  bool gotHeaders = false;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::string body;
  std::string retryAfter;
};

// Every socket the client opens passes here with the address it is about
// to connect to: the guard judges the address actually dialled.
curl_socket_t openGuardedSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  const auto a = socketAddress(&address->addr);
  // Loopback is decided first, since the prefix table blocks it too and the permission would
  // otherwise have no effect. An address of an unknown family yields none and is refused.
  const bool ok = a && (isLoopback(*a) ? ex->allowLoopback : !blocked(*a));
  if (!ok) {
    ++ex->refused;
    // Makes libcurl give up on this address; it may still try another one of the same host, which
    // comes through this callback again.
    return CURL_SOCKET_BAD;
  }
  ++ex->allowed;
  return ::socket(address->family, address->socktype, address->protocol);
}

// Keeps at most kMaxAnswerBytes. With 60000 bytes held and 16384 arriving, room is 5536: that many
// are appended, capped is set and the transfer ends. An answer of exactly 65536 bytes is not
// capped.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const size_t room = kMaxAnswerBytes - std::min(kMaxAnswerBytes, ex->body.size());
  ex->body.append(data, std::min(n, room));
  if (n > room) {
    ex->capped = true;  // the rest of the answer is not read
    // A count other than n makes libcurl stop with CURLE_WRITE_ERROR; the capped flag lets the
    // sender tell this intended stop from a real failure.
    return 0;
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // One transfer can bring several header blocks, such as an interim 1xx answer before the final
  // one. Each status line drops the advice of the block before, so only the last block's
  // Retry-After counts.
  if (line.starts_with("HTTP/")) {
    ex->gotHeaders = true;
    ex->retryAfter.clear();
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && qs::textfmt::equalFoldAscii(line.substr(0, colon), "retry-after")) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    ex->retryAfter = std::string(v);
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // Once a status line has arrived this limit no longer applies, and a slow body is bounded by the
  // overall timeout alone.
  if (!ex->gotHeaders && std::chrono::steady_clock::now() - ex->started > kHeaderWait) {
    ex->headerTimeout = true;
    // A nonzero return makes libcurl abort the transfer; headerTimeout then supplies the message
    // in place of libcurl's own.
    return 1;
  }
  return 0;
}

// For failures that sending again cannot cure, such as a forbidden URL; kNoRetry marks them as
// final.
DeliveryResult refused(std::string message) {
  DeliveryResult r;
  r.err = qs::Error(std::move(message));
  r.retryAfter = kNoRetry;
  return r;
}

// Leaves retryAfter at 0, so the failure is not marked as final, unlike one made by refused.
DeliveryResult requestFailed(const qs::Error& cause) {
  DeliveryResult r;
  r.err = qs::Error::wrap("destination request failed", cause);
  return r;
}

// The client of one delivery: every connection passes the address guard
// (loopback only when not hosted and the URL names a loopback host), no
// proxy, no redirects followed (the caller refuses a 3xx), no connection
// reused, TLS 1.2 or later with the peer verified.
qs::Result<std::unique_ptr<CURL, CurlDeleter>> webhookHTTPClient(std::string_view url, bool hosted, Exchange& ex) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return qs::fail("destination URL is invalid");
  qs::osutils::initCurlGlobal();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return qs::fail("could not create delivery request");
  ex.allowLoopback = !hosted && isExplicitLoopbackHost(parsed->host());
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy string also overrides the proxy environment variables. Through a proxy the
  // socket guard would judge the proxy's address instead of the destination's.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Keeps libcurl from using signals for its timeouts, which is needed when transfers run on
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // With the next option, makes each delivery open its own connection, so none can skip the socket
  // callback by riding on an earlier one.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tavix-Webhooks/1.0");
  // An empty string offers every encoding libcurl supports and decodes the answer, so the size cap
  // in onBody counts decoded bytes.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kExchangeTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openGuardedSocket);
  // The handle keeps a bare pointer, so the Exchange must outlive it.
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  return handle;
}

// Other 3xx codes, such as 304, pass as ordinary answers with their status.
bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Tries the three date forms of HTTP in turn and reads the result as UTC through timegm. The whole
// text must be used up; only the second form may end in a zone word made of letters.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(const std::string& value) {
  struct Form {
    const char* format;
    bool zoneWord;
  };
  for (const Form f : {Form{"%a, %d %b %Y %H:%M:%S GMT", false}, Form{"%A, %d-%b-%y %H:%M:%S ", true},
                       Form{"%a %b %e %H:%M:%S %Y", false}}) {
    // Fresh for each form, because a failed strptime may already have filled some fields.
    std::tm tm{};
    const char* end = strptime(value.c_str(), f.format, &tm);
    if (!end) continue;
    std::string_view rest(end);
    if (f.zoneWord) {
      if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) continue;
    } else if (!rest.empty()) {
      continue;
    }
    // A date past the clock's range (year 9999) waits as long as the clock
    // allows instead of overflowing it.
    return qs::types::clampedClockTime(std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm))));
  }
  return std::nullopt;
}

}  // namespace

std::string DeliveryResult::ErrorMessage() const {
  if (err) return err->message();
  return fmt::format("Destination returned HTTP {}.", status);
}

// Judges the spelling only and looks nothing up. "LOCALHOST", "api.localhost." and "[::1]"
// qualify; "mylocalhost" does not, as the suffix must follow a dot.
bool isExplicitLoopbackHost(std::string_view host) {
  std::string h = qs::textfmt::toLowerAscii(hostOf(host));
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  auto a = parseAddress(h);
  return a && isLoopback(*a);
}

bool blockedDestinationIP(std::string_view address) {
  auto a = parseAddress(hostOf(address));
  // Text that is no address, a host name included, counts as blocked.
  return !a || blocked(*a);
}

bool blockedDestinationSocket(const sockaddr* address) {
  const auto a = socketAddress(address);
  return !a || blocked(*a);
}

qs::Status validateDestinationURL(std::string_view url, bool hosted) {
  if (url.empty() || url.size() > kMaxURLBytes) return qs::fail("destination URL must contain 1-2048 characters");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->scheme().empty() || parsed->host().empty()) return qs::fail("destination URL is invalid");
  if (parsed->has_userinfo() || (parsed->has_fragment() && !parsed->fragment().empty())) {
    return qs::fail("destination URL cannot contain credentials or a fragment");
  }
  const std::string scheme = qs::textfmt::toLowerAscii(parsed->scheme());
  const std::string host = parsed->host();
  if (scheme == "http") {
    if (!hosted && isExplicitLoopbackHost(host)) return qs::ok();
    return qs::fail("HTTP destinations are allowed only on loopback in local development");
  }
  if (scheme == "https") {
    if (hosted && isExplicitLoopbackHost(host)) return qs::fail("cloud destinations cannot use loopback addresses");
    return qs::ok();
  }
  return qs::fail("destination URL must use HTTPS");
}

// Takes seconds or an HTTP date and never returns a negative wait, so its result cannot be
// mistaken for kNoRetry. Unreadable values, negative numbers and past dates give 0.
std::chrono::nanoseconds parseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::chrono::nanoseconds(0);
  std::string_view t = qs::textfmt::trimSpace(value);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (negative) return std::chrono::nanoseconds(0);
    // About 9.2 billion seconds, the most that fits in 64-bit nanoseconds; anything larger becomes
    // the maximum instead of overflowing in the conversion.
    constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc::result_out_of_range || n > maxSeconds) return std::chrono::nanoseconds::max();
    (void)p;
    return std::chrono::seconds(n);
  }
  auto at = parseHTTPDate(std::string(value));
  if (!at || *at <= now) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now);
}

DeliveryResult sendWebhook(std::string_view url, std::string_view body, const HeaderPairs& headers) {
  const char* cloud = std::getenv("TAVIX_CLOUD");
  // Only the exact value "1" selects the hosted rules; unset or anything else means local
  // development.
  return sendWebhookWith(url, body, headers, SendOptions{cloud && std::string_view(cloud) == "1", {}});
}

DeliveryResult sendWebhookWith(std::string_view url, std::string_view body, const HeaderPairs& headers,
                               const SendOptions& options) {
  if (auto st = validateDestinationURL(url, options.hosted); !st) return refused(st.error().message());
  // Declared before the client so that it is destroyed after it, as the handle points into it.
  Exchange ex;
  auto client = webhookHTTPClient(url, options.hosted, ex);
  if (!client) return refused(client.error().message());
  CURL* h = client->get();

  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto append = [&](const std::string& line) {
    if (curl_slist* next = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      // The new head already contains the old nodes, so the old pointer had to be released first;
      // a plain reset would free nodes still in use. When appending fails, the old list stays
      // owned.
      list.reset(next);
      return true;
    }
    return false;
  };
  // "Expect:" with no value removes the header libcurl may add to larger posts, so the body goes
  // out without waiting for a 100 answer.
  bool built = append("Content-Type: application/json") && append("Expect:");
  for (const auto& [name, value] : headers) {
    // A line break would let a value add header lines of its own, and a colon would shift where
    // the name ends. One such pair stops the whole send.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      built = false;
      break;
    }
    // libcurl takes "Name:" as an order to drop the header; "Name;" sends it with an empty value.
    built = built && append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!built) return refused("could not create delivery request");
  // A string_view need not be terminated, but CURLOPT_URL expects a C string.
  const std::string target(url);
  std::unique_ptr<curl_slist, SlistDeleter> pins;
  for (const auto& pin : options.pinnedAddresses) {
    if (curl_slist* next = curl_slist_append(pins.get(), pin.c_str())) {
      (void)pins.release();
      pins.reset(next);
    }
  }

  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy this data, so the body must stay valid until the transfer ends. The
  // explicit size on the next line lets it hold zero bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_WRITE_ERROR && ex.capped) {
    // A long answer is read up to the cap; what came is the answer.
  } else if (rc != CURLE_OK) {
    const std::string detail = errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(rc));
    // Tested before the connection error, because libcurl can report a refused socket as a failed
    // connect. If some address was allowed, the ordinary error is reported instead.
    if (ex.allowed == 0 && ex.refused > 0) {
      return requestFailed(qs::Error("destination resolves only to a private or unsafe address"));
    }
    if (rc == CURLE_COULDNT_RESOLVE_HOST) {
      return requestFailed(qs::Error::wrap("destination DNS lookup failed", qs::Error(detail)));
    }
    if (rc == CURLE_COULDNT_CONNECT) {
      return requestFailed(qs::Error::wrap("destination connection failed", qs::Error(detail)));
    }
    if (ex.headerTimeout) return requestFailed(qs::Error("timeout awaiting response headers"));
    return requestFailed(qs::Error(detail));
  }
  if (isRedirect(status)) return requestFailed(qs::Error("webhook redirects are not followed"));
  DeliveryResult r;
  // Error statuses such as 503 also come back this way, with err unset; the caller has to look at
  // status.
  r.status = static_cast<int>(status);
  r.body = std::move(ex.body);
  r.retryAfter = parseRetryAfter(ex.retryAfter, std::chrono::system_clock::now());
  return r;
}

}  // namespace tavix::appwebhook
