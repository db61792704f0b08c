#include "framework/apis/activity_logger.h"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/settings.h"
#include "framework/tools/logger/attr.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/url_path.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace {

constexpr size_t kLogURLMaxBytes = 3000;
constexpr size_t kLogMethodMaxBytes = 50;
constexpr size_t kLogHeaderMaxBytes = 2000;
// The message is indexed, so it is stored twice; the whole (cut) URL is
// in the entry's "url" already.
constexpr size_t kLogMessageURLMaxBytes = 255;
constexpr std::string_view kQueryValueMask = "***";

int64_t steadyNowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isTokenKey(std::string_view rawKey) {
  const std::string key = textfmt::unescapeQueryComponent(rawKey).value_or(std::string(rawKey));
  return textfmt::equalFoldAscii(key, "token");
}

// One storage-fault line on the console a second at most: a flood of
// failing writes must not flood the console too.
bool consoleLineDue() {
  static std::atomic<int64_t> last{0};
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t seen = last.load();
  return seen != now && last.compare_exchange_strong(seen, now);
}

}  // namespace

std::string cutText(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  std::string out(text.substr(0, n));
  out += "...";
  return out;
}

std::string maskSensitiveQuery(std::string_view requestURI) {
  const size_t q = requestURI.find('?');
  if (q == std::string_view::npos) return std::string(requestURI);
  std::string out(requestURI.substr(0, q + 1));
  std::string_view rest = requestURI.substr(q + 1);
  bool first = true;
  while (true) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = pair.find('=');
    if (isTokenKey(pair.substr(0, eq))) {
      out.append(pair.substr(0, eq));
      out.push_back('=');
      out.append(kQueryValueMask);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

void logRequest(core::RequestEvent& e, const std::optional<Error>& err) {
  const auto settings = e.App ? e.App->Settings() : nullptr;
  if (!settings) return;
  const core::LogsConfig logs = settings->logs();
  if (logs.MaxDays == 0) return;
  if (!err && !e.Get(kRequestValueSkipSuccessActivityLog).isNull()) return;

  // The ten attributes of a request without an error; one block of that
  // size still comes from the allocator's per-thread cache.
  std::vector<logger::Attr> attrs;
  attrs.reserve(10);
  attrs.emplace_back("type", "request");
  if (Any start = e.Get(kRequestValueExecStart); start.isInt() && start.asInt() != 0) {
    const double ms = static_cast<double>(steadyNowNanos() - start.asInt()) / 1e6;
    attrs.emplace_back("execTime", ms);
  }
  if (Any meta = e.Get(kRequestValueLogMeta); !meta.isNull()) attrs.emplace_back("meta", std::move(meta));

  int64_t status = e.Status();
  if (err) {
    // The status the error handler answers with: the API error's own, 404
    // for a missing row, else 400.
    if (status == 0) status = as<router::ApiError>(router::ToApiError(*err))->Status();
    if (auto apiNode = findApiErrorNode(*err)) {
      const auto* api = static_cast<const router::ApiError*>(apiNode->detail());
      const bool isItself = err->detail() == api;
      attrs.emplace_back("error", isItself ? api->Message() : err->message());
      attrs.emplace_back("details", api->RawData());
    } else {
      attrs.emplace_back("error", err->message());
    }
  }

  const std::string url = cutText(maskSensitiveQuery(e.Request->RequestURI), kLogURLMaxBytes);
  const std::string method = cutText(textfmt::toUpper(e.Request->Method), kLogMethodMaxBytes);
  attrs.emplace_back("url", url);
  attrs.emplace_back("method", method);
  attrs.emplace_back("status", Any(status));
  attrs.emplace_back("referer", cutText(e.Request->Headers.Get("Referer"), kLogHeaderMaxBytes));
  attrs.emplace_back("userAgent", cutText(e.Request->Headers.Get("User-Agent"), kLogHeaderMaxBytes));
  attrs.emplace_back("auth", e.Auth ? e.Auth->Collection()->Name : std::string());
  if (e.Auth && logs.LogAuthId) attrs.emplace_back("authId", e.Auth->Id);
  if (logs.LogIP) {
    std::string remoteIP = e.RemoteIP();
    // Where no forwarding header is trusted the client is the peer itself.
    std::string userIP = settings->trustedProxy().Headers.empty() ? remoteIP : e.RealIP();
    attrs.emplace_back("userIP", std::move(userIP));
    attrs.emplace_back("remoteIP", std::move(remoteIP));
  }

  std::string message = method;
  message.push_back(' ');
  message += cutText(router::unescapePath(url).value_or(url), kLogMessageURLMaxBytes);

  // The entry only joins the logger's buffer here; a batch it completes is
  // written by the logger's own flush thread, so the request never waits
  // on the log database.
  logger::DeferBatchWrites deferred;
  const logger::Logger log = e.App->Logger();
  // The log's own database may lie on the disk that failed: the console
  // hears of a storage fault too, at most once a second.
  if (err && router::storageFaultOf(*err) != router::StorageFault::None && consoleLineDue()) {
    routine::plainLog("[ERROR] " + message + " (" + std::to_string(status) + "): " + err->message());
  }
  if (err) {
    log.Error(message, std::move(attrs));
  } else {
    log.Info(message, std::move(attrs));
  }
}

Middleware ActivityLogger() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      e.Set(kRequestValueExecStart, Any(static_cast<long long>(steadyNowNanos())));
                      Status st = e.Next();
                      logRequest(e, st ? std::nullopt : std::optional<Error>(st.error()));
                      return st;
                    },
                    std::string(kActivityLoggerMiddlewareId), kActivityLoggerMiddlewarePriority};
}

}  // namespace qs::apis
