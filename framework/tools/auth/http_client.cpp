/*
 * Sends one HTTP request through libcurl and gathers the whole answer in memory. sendHttp turns
 * the call context into a time budget, builds the header list, sets the options and runs the
 * transfer, during which libcurl calls onBody, onHeader and onProgress. These share one Exchange
 * on sendHttp's stack, where they collect the response and note why they aborted. Those notes are
 * read before libcurl's own result code, so that cancellation and an over-long body get errors of
 * their own.
 */
#include "framework/tools/auth/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth {

namespace http_detail {

constexpr const char* kUserAgent = "Tavix-Auth/1.0";

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks of one transfer share.
struct Exchange {
  const CallContext* ctx = nullptr;
  size_t maxBody = 0;
  bool tooLarge = false;
  bool canceled = false;
  HttpResponse response;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Checked before appending, so the kept body never exceeds the limit. With a limit of 10 and 8
  // bytes held, 2 more are accepted and 3 more abort.
  if (ex->response.body.size() + n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;  // aborts the transfer
  }
  ex->response.body.append(data, n);
  return n;
}

// Header lines of every answer arrive here, those of redirects and
// interim answers included: a status line starts a new set.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->response.headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends a header block has no colon and is skipped. It still has to report n,
  // since libcurl takes any other count as a failure.
  if (colon == std::string_view::npos) return n;
  ex->response.headers.emplace_back(std::string(textfmt::trimSpace(line.substr(0, colon))),
                                    std::string(textfmt::trimSpace(line.substr(colon + 1))));
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl calls this about once a second even while no data moves, so a stop request also ends a
  // stalled transfer.
  if (ex->ctx->stop.stop_requested()) {
    ex->canceled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

// The time the request may take: what is left of the deadline, never more
// than the default limit; `byDeadline` tells whether the deadline set it.
std::chrono::milliseconds timeBudget(const CallContext& ctx, bool& byDeadline) {
  auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultRequestTimeout);
  byDeadline = false;
  if (ctx.deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.deadline - std::chrono::steady_clock::now());
    // With 5 s left the budget is 5000 ms and byDeadline true; with 45 s left it stays at 30000 ms
    // and false. A deadline already past gives a negative budget.
    if (left < budget) {
      budget = left;
      byDeadline = true;
    }
  }
  return budget;
}

}  // namespace http_detail

Status CallContext::check() const {
  if (stop.stop_requested()) return fail(ErrCanceled);
  if (deadline && std::chrono::steady_clock::now() >= *deadline) return fail(ErrDeadlineExceeded);
  return ok();
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (textfmt::equalFoldAscii(k, name)) return v;
  }
  return {};
}

Result<HttpResponse> sendHttp(const CallContext& ctx, const HttpRequest& req) {
  QS_TRY(ctx.check());
  bool byDeadline = false;
  const std::chrono::milliseconds budget = http_detail::timeBudget(ctx, byDeadline);
  // The cast to milliseconds drops fractions, so 0.4 ms left reads as 0. It must not go on to
  // CURLOPT_TIMEOUT_MS, where 0 means no limit at all.
  if (budget.count() <= 0) return fail(ErrDeadlineExceeded);

  osutils::initCurlGlobal();
  std::unique_ptr<CURL, http_detail::CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail("http: cannot start a request");
  CURL* h = handle.get();

  http_detail::Exchange ex;
  ex.ctx = &ctx;
  ex.maxBody = req.maxBodyBytes;

  std::unique_ptr<curl_slist, http_detail::SlistDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    // A header value cannot carry line breaks (they would start a header
    // of their own).
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return fail("http: invalid header " + textfmt::quote(name));
    }
    // libcurl sends a header without a value only when it is written "Name;". The form "Name:"
    // would remove the header instead.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return fail("http: out of memory");
    (void)headers.release();
    // The old pointer is released first because the appended list normally keeps its head:
    // resetting without that would free the list just extended. When appending fails, the old list
    // is still owned and gets freed.
    headers.reset(next);
  }

  // No "Expect: 100-continue" round before a body: providers answer at once.
  if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
    (void)headers.release();
    headers.reset(next);
  }

  // Starts empty, so that after a failure an untouched buffer is recognised and the generic text
  // of the result code is used.
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, http_detail::kUserAgent);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(budget, std::chrono::milliseconds(kConnectTimeout)).count()));
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // The explicit size lets a body contain zero bytes. libcurl does not copy the body, so
    // req.body must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, http_detail::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, http_detail::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  // libcurl calls the progress callback only when this is 0; without it cancellation would go
  // unnoticed during the transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, http_detail::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode rc = curl_easy_perform(h);
  if (ex.canceled) return fail(ErrCanceled);
  if (ex.tooLarge) {
    return fail("http: the answer of " + req.method + " " + req.url + " is larger than " +
                std::to_string(req.maxBodyBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    const std::string detail = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc));
    const std::string text = req.method + " " + req.url + ": " + detail;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      if (byDeadline) {
        return fail(Error::wrapWithText(text, Error(ErrDeadlineExceeded)));
      }
      return fail("http: timeout: " + text);
    }
    return fail("http: " + text);
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  // A member of a local is not moved by a plain return, so the move spares a copy of the body.
  return std::move(ex.response);
}

}  // namespace qs::auth
