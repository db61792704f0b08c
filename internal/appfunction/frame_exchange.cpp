// The exchange of frames with a runtime: one invoke frame out, capability
// calls answered one at a time in arrival order, one result frame in.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/execution.h"
#include "internal/appfunction/redaction.h"
#include "internal/appfunction/runtime_frame.h"

namespace tavix::appfunction {

namespace {

constexpr size_t kInitialReadBuffer = 65536;
constexpr size_t kMaxRuntimeResultBytes = 1048576;
constexpr size_t kMaxErrorMessageBytes = 1000;
constexpr size_t kMaxStackBytes = 16384;
constexpr int kPollSliceMs = 50;

// Writes the whole text, waiting for room while the context lasts. Sockets
// never raise SIGPIPE here (MSG_NOSIGNAL); both transports hand us sockets.
bool writeAll(const ExecContext& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (ctx.ended()) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, kPollSliceMs);
      continue;
    }
    return false;
  }
  return true;
}

struct ReaderEnd {
  bool malformed = false;  // else the stream ended or failed
};
using ReaderItem = std::variant<RuntimeFrame, ReaderEnd>;

// The one-slot hand-over between the reader thread and the exchange: the
// reader never gets more than one frame ahead, and gives up waiting once
// the exchange is over.
class HandOver {
 public:
  // False when the exchange is over (the item is dropped).
  bool put(ReaderItem item) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_ || closed_; });
    if (closed_) return false;
    slot_ = std::move(item);
    cv_.notify_all();
    return true;
  }
  // The next item, or none when the context ended first.
  std::optional<ReaderItem> take(const ExecContext& ctx) {
    std::unique_lock lock(mu_);
    while (!slot_) {
      if (ctx.ended()) return std::nullopt;
      cv_.wait_for(lock, std::chrono::milliseconds(kPollSliceMs));
    }
    auto item = std::move(*slot_);
    slot_.reset();
    cv_.notify_all();
    return item;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  [[nodiscard]] bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ReaderItem> slot_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

// Splits the stream into lines and hands each over as a frame; ends after
// a result frame, a bad line, the end of the stream, or the exchange's end.
void readFrames(int fd, HandOver& out) {
  std::string buffer;
  buffer.reserve(kInitialReadBuffer);
  size_t scanned = 0;
  char chunk[16384];
  for (;;) {
    size_t nl;
    while ((nl = buffer.find('\n', scanned)) != std::string::npos) {
      if (nl + 1 > kMaxFrameLineBytes) {
        out.put(ReaderEnd{.malformed = true});
        return;
      }
      std::string_view line(buffer.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto frame = decodeFrame(line);
      if (!frame) {
        out.put(ReaderEnd{.malformed = true});
        return;
      }
      const bool isResult = frame->Type == "result";
      if (!out.put(std::move(*frame)) || isResult) return;
      buffer.erase(0, nl + 1);
      scanned = 0;
    }
    scanned = buffer.size();
    if (buffer.size() >= kMaxFrameLineBytes) {
      out.put(ReaderEnd{.malformed = true});
      return;
    }
    if (out.closed()) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollSliceMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ready < 0 ? -1 : ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      out.put(ReaderEnd{});
      return;
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

ExecutionResult resultOf(const RuntimeFrame& frame, CapabilityHandler& broker, BoundedLogs& logs) {
  if (frame.Ok) {
    auto encoded = qs::json::marshal(frame.Response);
    if (!encoded || encoded->size() > kMaxRuntimeResultBytes) {
      return executionFailure("result-too-large", "Function result exceeded 1 MiB.", true);
    }
    ExecutionResult r;
    r.OK = true;
    r.Response = frame.Response;
    return r;
  }
  if (!frame.Error) return executionFailure("function-error", "Function failed without an error.");
  const auto secrets = broker.loadedSecrets();
  const std::string message = redact(frame.Error->Message, secrets);
  const std::string stack = redact(frame.Error->Stack, secrets);
  qs::Any::Map fields;
  const std::string_view trimmed = qs::textfmt::trimSpace(stack);
  if (!trimmed.empty()) fields.emplace("stack", qs::Any(std::string(truncate(trimmed, kMaxStackBytes))));
  logs.Add("error", message, qs::Any(std::move(fields)));
  ExecutionResult r = executionFailure(frame.Error->Code.empty() ? "function-error" : frame.Error->Code,
                              std::string(truncate(message, kMaxErrorMessageBytes)), frame.Error->Permanent);
  r.RetryAfter = std::chrono::seconds(std::max<int64_t>(frame.Error->RetryAfterSeconds, 0));
  return r;
}

}  // namespace

ExecutionResult exchangeFrames(const ExecContext& ctx, FrameStreams streams, CapabilityHandler& broker,
                               const std::function<void()>& kill, std::string_view firstFrame, BoundedLogs& logs) {
  if (!writeAll(ctx, streams.writeFd, firstFrame)) {
    return executionFailure("runtime-unavailable", "Could not submit function invocation.");
  }
  HandOver handOver;
  std::jthread reader([&handOver, fd = streams.readFd] { readFrames(fd, handOver); });
  ExecutionResult outcome;
  for (;;) {
    auto item = handOver.take(ctx);
    if (!item) {
      if (kill) kill();
      outcome = executionFailure("timeout", "Function exceeded its wall-time limit.");
      break;
    }
    if (std::holds_alternative<ReaderEnd>(*item)) {
      outcome = executionFailure("malformed-output", "Function runtime did not return a valid result.");
      break;
    }
    const auto& frame = std::get<RuntimeFrame>(*item);
    if (frame.Type == "result") {
      outcome = resultOf(frame, broker, logs);
      break;
    }
    if (frame.Type != "capability") {
      outcome = executionFailure("malformed-output", "Function runtime emitted an unexpected frame.");
      break;
    }
    const CapabilityOutcome answer = broker.Handle(ctx, frame.Op, frame.Input);
    if (!writeAll(ctx, streams.writeFd, capabilityResultFrame(frame.Id, answer))) {
      outcome = executionFailure("runtime-unavailable", "Capability response could not be delivered.");
      break;
    }
  }
  handOver.close();
  return outcome;
}

}  // namespace tavix::appfunction
