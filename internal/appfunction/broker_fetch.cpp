// The broker's outbound request: HTTPS on port 443 to a granted host only,
// every resolved address checked at connect time so a name that resolves
// to a private, loopback or metadata address is never dialled, no
// redirects, no proxy, bounded in time and size.

#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>

#include <boost/url/parse.hpp>

#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/router/http.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/broker.h"
#include "internal/appfunction/fetch_guard.h"
#include "internal/appwebhook/transport.h"

namespace tavix::appfunction {

namespace {

// Bounds both directions: a longer request body is refused before anything is sent, a longer
// response aborts the transfer. Exactly 1048576 bytes still pass, since both checks use a strict
// greater-than.
constexpr size_t kMaxFetchBody = 1048576;
constexpr size_t kMaxFetchHeaders = 50;
constexpr size_t kMaxFetchHeaderValue = 8192;
constexpr size_t kMaxResponseHeaderValue = 4096;
constexpr long kConnectTimeoutSeconds = 5;
constexpr long kTotalTimeoutMs = 15000;
constexpr std::string_view kUserAgent = "Tavix-Functions/1.0";

// State the three curl callbacks write while fetch() sits in curl_easy_perform. It lives on
// fetch()'s stack, so the pointer given to curl is good for that one transfer only.
struct Transfer {
  std::string body;
  bool tooLarge = false;
  bool refused = false;  // an address was dropped by the guard
  std::vector<std::pair<std::string, std::string>> headers;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The sum is checked before the append, so the buffer never grows past the limit. Returning 0
  // for a non-empty chunk makes curl abort with a write error, which is why fetch() looks at
  // tooLarge before the result code.
  if (t->body.size() + n > kMaxFetchBody) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // Splits at the first colon, so a value such as "10:20:30" stays whole. The status line and the
  // blank line that ends the headers are not stored, yet the full length is returned for them too,
  // because a smaller count would make curl fail the transfer.
  const auto colon = line.find(':');
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after an interim 1xx)
  } else if (colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(qs::textfmt::trimSpace(line.substr(0, colon))),
                            std::string(qs::textfmt::trimSpace(line.substr(colon + 1))));
  }
  return size * count;
}

// Called by curl with the address it is about to dial, after name resolution, so the check and the
// connection use the same address and a second lookup cannot change the answer. The refused flag
// matters only if the whole transfer fails: fetch() does not read it after a success through
// another address.
curl_socket_t openGuarded(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (appwebhook::blockedDestinationSocket(&address->addr)) {
    t->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype, address->protocol);
}

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

CapabilityOutcome denyURL() {
  return capabilityFailure("capability-denied", "Fetch URL must use declared public HTTPS on port 443.", true);
}

}  // namespace

// Checks run from cheap to costly: URL shape, host grant, then method, headers and body, and only
// then is a curl handle made. Input that breaks a rule therefore never causes a lookup or a
// connection.
CapabilityOutcome CapabilityBroker::fetch(const ExecContext& ctx, const qs::Any::Map& in) {
  const std::string url = textMember(in, "input");
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return denyURL();
  const std::string scheme = qs::textfmt::toLowerAscii(parsed->scheme());
  if (scheme != "https" || parsed->encoded_host().empty() || parsed->has_userinfo() || parsed->has_fragment() ||
      parsed->has_port()) {
    return denyURL();
  }
  std::string host = qs::textfmt::toLowerAscii(parsed->encoded_host());
  // One trailing dot is dropped for the comparison, so "api.example.com." matches a grant of
  // "api.example.com". Grants are compared exactly as stored and must be lower case without the
  // dot.
  if (host.ends_with('.')) host.pop_back();
  const auto& hosts = inv_.CapturedCapabilities.Fetch;
  if (!hosts || std::find(hosts->begin(), hosts->end(), host) == hosts->end()) {
    return capabilityFailure("capability-denied", "Fetch host is not declared for this function.", true);
  }

  std::string method = "GET";
  std::unique_ptr<curl_slist, SlistFree> headerList;
  std::optional<std::string> body;
  if (const qs::Any* init = member(in, "init"); init && init->isMap()) {
    const auto& o = init->asMap();
    const std::string m = qs::textfmt::toUpper(textMember(o, "method"));
    if (!m.empty()) {
      if (m != "GET" && m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE") return invalidInput();
      method = m;
    }
    if (const qs::Any* headers = member(o, "headers"); headers && headers->isMap()) {
      if (headers->asMap().size() > kMaxFetchHeaders) return invalidInput();
      for (const auto& [name, value] : headers->asMap()) {
        // One bad header refuses the whole request. A line break inside a value would end the
        // header early and let the rest be sent as a header of its own.
        if (!value.isString() || value.asString().size() > kMaxFetchHeaderValue || !safeOutboundHeader(name) ||
            value.asString().find_first_of("\r\n") != std::string::npos) {
          return invalidInput();
        }
        const std::string canonical = qs::router::CanonicalHeaderKey(name);
        // Dropped without an error. A User-Agent in the header list would take precedence over the
        // fixed one set below.
        if (qs::textfmt::toLowerAscii(canonical) == "user-agent") continue;
        headerList.reset(curl_slist_append(headerList.release(), (canonical + ": " + value.asString()).c_str()));
      }
    }
    if (const qs::Any* b = member(o, "body"); b && b->isString()) {
      if (b->asString().size() > kMaxFetchBody) return invalidInput();
      body = b->asString();
    }
  }
  // No Accept-Encoding, no Expect: the body goes as given, answers come
  // back as received.
  headerList.reset(curl_slist_append(headerList.release(), "Expect:"));

  qs::osutils::initCurlGlobal();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return capabilityFailure("fetch-failed", "Outbound request failed.", false);
  CURL* h = curl.get();
  Transfer t;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  // The nearer of the total limit and the time left to the caller's deadline: 4 s left gives about
  // 4000, 60 s gives 15000. The floor is 1 because curl reads a timeout of 0 as no limit at all.
  const long timeout = std::max<long>(1, std::min<long>(kTotalTimeoutMs, left.count() > 0 ? left.count() : 1));
  const std::string target = parsed->buffer();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
  // Curl keeps this pointer instead of copying the list. headerList is declared before the handle,
  // so it is destroyed after it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Has to come before the body options: setting POSTFIELDS switches the handle to sending a body,
  // and HTTPGET after it would switch that off again. The verb on the wire is the CUSTOMREQUEST
  // value either way.
  if (method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (body) {
    // The bytes are not copied, so body must stay unchanged until the transfer ends. The explicit
    // size lets a body contain NUL bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openGuarded);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  const CURLcode rc = curl_easy_perform(h);
  if (t.tooLarge) return capabilityFailure("fetch-response-too-large", "Outbound response exceeds 1 MiB.", true);
  if (rc != CURLE_OK) {
    // A request that failed after the guard dropped an address says so,
    // so a function author can tell a refused destination from one that
    // is down; the outcome stays the retryable failure of any request.
    if (t.refused) return capabilityFailure("fetch-failed", "Outbound destination is not a public address.", false);
    return capabilityFailure("fetch-failed", "Outbound request failed.", false);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are never followed; one ends the request.
  if (status >= 300 && status < 400) {
    // A Location header is needed for the failure, so a 304 without one is handed to the caller
    // like any other answer.
    for (const auto& [name, value] : t.headers) {
      if (qs::textfmt::toLowerAscii(name) == "location") return capabilityFailure("fetch-failed", "Outbound request failed.", false);
    }
  }
  qs::Any::Map headers;
  for (const auto& [name, value] : t.headers) {
    const std::string lower = qs::textfmt::toLowerAscii(name);
    if (lower == "set-cookie" || lower == "www-authenticate") continue;
    // Names that differ only in case share one canonical key, and emplace keeps the first value.
    // An overlong value is cut here, whereas an overlong request header is refused.
    headers.emplace(qs::router::CanonicalHeaderKey(name), qs::Any(std::string(truncate(value, kMaxResponseHeaderValue))));
  }
  // Any completed exchange counts as success, a 404 or 500 included; the function reads the status
  // itself.
  return CapabilityOutcome{qs::Any(qs::Any::Map{{"status", qs::Any(static_cast<int64_t>(status))},
                                                {"headers", qs::Any(std::move(headers))},
                                                {"body", qs::Any(std::move(t.body))}}),
                           std::nullopt};
}

}  // namespace tavix::appfunction
