#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/record_auth_oauth2.h"
#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace authflows_detail {

constexpr long kAvatarConnectSeconds = 30;
constexpr std::string_view kAvatarUserAgent = "Tavix-Avatar/1.0";

struct AvatarCurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::shared_mutex& avatarPolicyMutex() {
  static std::shared_mutex mu;
  return mu;
}
AvatarAddressPolicy& avatarPolicy() {
  static AvatarAddressPolicy policy;  // guarded by avatarPolicyMutex()
  return policy;
}

bool allowedByPolicy(std::string_view ip) {
  std::shared_lock lock(avatarPolicyMutex());
  const auto& policy = avatarPolicy();
  return policy ? policy(ip) : isAllowedAvatarAddress(ip);
}

bool inIPv4Prefix(uint32_t addr, uint32_t prefix, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (addr & mask) == (prefix & mask);
}

bool isAllowedIPv4(uint32_t a) {
  struct Range {
    uint32_t prefix;
    int bits;
  };
  // This network, loopback, the three private ranges, the carrier-grade
  // shared range, link-local, multicast (link-local multicast included)
  // and the rest of the reserved top range.
  static constexpr std::array<Range, 9> kRefused{{
      {0x00000000, 8},   // 0.0.0.0/8
      {0x7F000000, 8},   // 127.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0x64400000, 10},  // 100.64.0.0/10
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xE0000000, 4},   // 224.0.0.0/4
      {0xF0000000, 4},   // 240.0.0.0/4, broadcast included
  }};
  for (const auto& r : kRefused) {
    if (inIPv4Prefix(a, r.prefix, r.bits)) return false;
  }
  return true;
}

bool isAllowedIPv6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static constexpr std::array<uint8_t, 16> kZero{};
  if (std::memcmp(b, kZero.data(), 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  // An IPv4 address written as IPv6 counts as that IPv4 address.
  static constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMappedPrefix.data(), 12) == 0) {
    return isAllowedIPv4(uint32_t{b[12]} << 24 | uint32_t{b[13]} << 16 | uint32_t{b[14]} << 8 | b[15]);
  }
  if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7 unique local
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10 link-local
  if (b[0] == 0xFF) return false;                           // ff00::/8 multicast
  return true;
}

// The text form of a socket address, "" for other families.
std::string socketAddressText(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
  } else if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return text;
  }
  return "";
}

struct AvatarDownload {
  std::string body;
  bool tooLarge = false;
  std::optional<std::string> refusedAddress;  // the first address refused
};

// Every connection libcurl makes for the download, after each redirect
// too, opens its socket here with the resolved address in hand: an
// address the policy refuses gets no socket, so nothing is ever sent to it.
curl_socket_t openAvatarSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* download = static_cast<AvatarDownload*>(user);
  const std::string ip = socketAddressText(&address->addr);
  if (purpose != CURLSOCKTYPE_IPCXN || ip.empty() || !allowedByPolicy(ip)) {
    if (!download->refusedAddress) download->refusedAddress = ip.empty() ? std::string("unknown") : ip;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

size_t writeAvatarBody(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<AvatarDownload*>(user);
  const size_t n = size * count;
  if (download->body.size() + n > kMaxAvatarBytes) {
    download->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  download->body.append(data, n);
  return n;
}

// The URL text's last path segment: trailing "/" dropped, the rest after
// the last "/" ("/" when only slashes remain, "." for nothing at all).
std::string avatarFileName(std::string_view url) {
  if (url.empty()) return ".";
  while (url.size() > 1 && url.back() == '/') url.remove_suffix(1);
  if (url == "/") return "/";
  const size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace authflows_detail

bool isAllowedAvatarAddress(std::string_view ip) {
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return authflows_detail::isAllowedIPv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return authflows_detail::isAllowedIPv6(v6);
  return false;
}

AvatarAddressPolicy setAvatarAddressPolicy(AvatarAddressPolicy policy) {
  std::unique_lock lock(authflows_detail::avatarPolicyMutex());
  return std::exchange(authflows_detail::avatarPolicy(), std::move(policy));
}

Result<filesystem::FilePtr> safeFileFromURL(std::chrono::milliseconds timeout, std::string_view url) {
  const std::string target(url);
  osutils::initCurlGlobal();
  std::unique_ptr<CURL, authflows_detail::AvatarCurlFree> curl(curl_easy_init());
  if (!curl) return fail("avatar download: cannot start a libcurl session");
  CURL* h = curl.get();

  authflows_detail::AvatarDownload download;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxAvatarRedirects);
  // A proxy would be the dialled address instead of the avatar host, which
  // would make the address check meaningless.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(authflows_detail::kAvatarUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, authflows_detail::kAvatarConnectSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAvatarBytes));
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &authflows_detail::openAvatarSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &download);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &authflows_detail::writeAvatarBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &download);

  const CURLcode rc = curl_easy_perform(h);
  if (download.refusedAddress && rc != CURLE_OK) {
    return fail(fmt::format("address {} is invalid or resolve to disallowed IP", textfmt::quote(*download.refusedAddress)));
  }
  if (download.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return fail(fmt::format("the avatar at {} is larger than {} bytes", target, kMaxAvatarBytes));
  }
  if (rc != CURLE_OK) {
    const std::string detail = errorText[0] ? std::string(textfmt::trimSpace(errorText)) : curl_easy_strerror(rc);
    return fail("avatar download: " + detail);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 400) return fail(fmt::format("failed to download url {} ({})", target, status));
  if (download.body.empty()) return fail("cannot create an empty file");
  return filesystem::NewFileFromBytes(std::move(download.body), authflows_detail::avatarFileName(target));
}

}  // namespace qs::apis
