/*
 * Performs one HTTP exchange per call through libcurl, with a fresh easy handle each time, so no
 * option set for one request reaches the next. During curl_easy_perform libcurl calls back with
 * header lines, body bytes and progress ticks, and the callbacks fill or consult one Exchange that
 * Do owns. An HTTP error status is still a successful result for the caller; cancellation, an
 * oversized body and a failed transfer are reported as errors.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "framework/apis/autocert/transport.h"
#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::autocert {

namespace {

// Directory, order and certificate documents are a few kilobytes; a larger
// answer is not one of them and is not kept in memory.
constexpr size_t kMaxResponseBytes = 1 << 20;
constexpr long kConnectTimeoutMs = 10'000;
constexpr const char* kUserAgent = "QuillStack-autocert/1";

struct TransportCurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Reaches the callbacks as their user pointer. The tooLarge flag lets Do tell an abort by onBody
// from other write errors.
struct Exchange {
  HTTPResponse response;
  bool tooLarge = false;
  std::stop_token stop;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Checked before the append, against the sum of all chunks: with 1,048,000 bytes held, a chunk
  // of 576 still fits exactly and one of 577 is refused.
  if (ex->response.Body.size() + n > kMaxResponseBytes) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->response.Body.append(data, n);
  return n;
}

// Gets one complete header line per call. "Replay-Nonce: abc\r\n" is cut at the first colon and
// stored as "replay-nonce" with the value "abc"; a repeated name keeps only its last value.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line (after an interim 100 response) starts a new set.
  if (line.starts_with("HTTP/")) {
    ex->response.Headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers lands here. It still has to return n, because libcurl
  // aborts the transfer on any other count.
  if (colon == std::string_view::npos) return n;
  std::string name = textfmt::toLowerAscii(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  ex->response.Headers[std::move(name)] = std::string(value);
  return n;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Do turns into
// ErrCanceled.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->stop.stop_requested() ? 1 : 0;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) { osutils::initCurlGlobal(); }

  Result<HTTPResponse> Do(const HTTPRequest& request, std::stop_token stop) override {
    if (stop.stop_requested()) return fail(ErrCanceled);
    const std::unique_ptr<CURL, TransportCurlFree> curl(curl_easy_init());
    if (!curl) return fail("acme: cannot start an HTTP request");
    CURL* h = curl.get();
    Exchange ex;
    ex.stop = stop;
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.Headers) lines.push_back(fmt::format("{}: {}", name, value));
    // libcurl would otherwise hold larger bodies back for a 100 answer.
    if (request.Method == "POST") lines.emplace_back("Expect:");
    std::unique_ptr<curl_slist, TransportCurlFree> headers;
    for (const std::string& line : lines) {
      // A failed append returns null and leaves the old list intact, so `headers` keeps owning
      // that list until the append has succeeded.
      curl_slist* list = curl_slist_append(headers.get(), line.c_str());
      if (list == nullptr) return fail("acme: out of memory");
      (void)headers.release();  // `list` is the same list, grown
      headers.reset(list);
    }
    curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not go well with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back to the caller as the 3xx answer itself, with its Location header.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(kConnectTimeoutMs, static_cast<long>(options_.Timeout.count())));
    if (!options_.CABundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.CABundle.c_str());
    if (request.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.Method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      // libcurl does not copy this buffer, so request.Body must stay unchanged until
      // curl_easy_perform returns. The explicit size above lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    } else if (request.Method != "GET") {
      return fail(fmt::format("acme: unsupported HTTP method {}", request.Method));
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    // Without this libcurl never calls onProgress, and a stop request would go unnoticed during
    // the transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) return fail(ErrCanceled);
    // Tested before rc, since the abort by onBody would otherwise show up as a plain write error.
    if (ex.tooLarge)
      return fail(
          fmt::format("acme: {} {}: response larger than {} bytes", request.Method, request.URL, kMaxResponseBytes));
    if (rc != CURLE_OK) {
      return fail(fmt::format("acme: {} {}: {}", request.Method, request.URL,
                              errorText[0] != '\0' ? errorText : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.response.Status = static_cast<int>(status);
    return std::move(ex.response);
  }

 private:
  CurlTransportOptions options_;
};

}  // namespace

// onHeader stores names in lower case. An absent header and one with an empty value look the same
// to the caller.
std::string HTTPResponse::Header(std::string_view name) const {
  const auto it = Headers.find(name);
  return it == Headers.end() ? std::string() : it->second;
}

std::unique_ptr<Transport> NewCurlTransport(CurlTransportOptions options) {
  return std::make_unique<CurlTransport>(std::move(options));
}

}  // namespace qs::apis::autocert
