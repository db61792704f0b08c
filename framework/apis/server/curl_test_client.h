#pragma once

// A small libcurl client for the server's tests: one request with the
// protocol version, TLS and name resolution the test asks for.

#include <curl/curl.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::server::testing {

struct CurlRequest {
  std::string url{};
  std::string method = "GET";
  std::optional<std::string> body{};
  std::vector<std::string> headers{};
  long httpVersion = CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  // "host:port:address" entries, so a TLS name reaches the test server.
  std::vector<std::string> resolve{};
  bool insecure = false;
  // The local address the request leaves from ("127.0.0.2"), or the default.
  std::string from{};
  // Called with each piece of the body as it arrives; returning false
  // stops the transfer.
  std::function<bool(std::string_view)> onData{};
};

struct CurlResponse {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline CurlResponse curlPerform(const CurlRequest& request) {
  struct Sink {
    CurlResponse* response;
    const CurlRequest* request;
  };
  CurlResponse response;
  Sink sink{&response, &request};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, request.httpVersion);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (!request.from.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + request.from).c_str());
  // With its default 16 KiB receive buffer this libcurl now and then
  // stops an HTTP/2 download after the last frame arrived; the command
  // line tool's 100 KiB never does.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 102400L);
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_slist* resolve = nullptr;
  for (const auto& r : request.resolve) resolve = curl_slist_append(resolve, r.c_str());
  if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  if (request.insecure) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    std::string_view piece(data, size * n);
    s->response->body.append(piece);
    if (s->request->onData && !s->request->onData(piece)) return 0;
    return size * n;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* user) -> size_t {
    auto* r = static_cast<CurlResponse*>(user);
    std::string_view line(data, size * n);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      r->headers.emplace(textfmt::toLowerAscii(line.substr(0, colon)),
                         std::string(textfmt::trimSpace(line.substr(colon + 1))));
    }
    return size * n;
  });
  response.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &response.version);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  return response;
}

}  // namespace qs::apis::server::testing
