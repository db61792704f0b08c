#pragma once

// An HTTP/2 connection on its I/O thread, over the nghttp2 server session:
// every stream's handler runs on the worker pool with a streaming body
// (flow control gives the window back as the handler reads), responses
// and async streams are served through deferred data providers.

#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "framework/apis/server/client_ledger.h"
#include "framework/apis/server/http2_response.h"
#include "framework/apis/server/read_buffer.h"
#include "framework/apis/server/session.h"

struct nghttp2_session;

namespace qs::apis::server {

class BodyPipe;

class H2Session final : public Session, public H2Link {
 public:
  // `input`: bytes already read (the client preface on h2c).
  H2Session(ServerShared& shared, IoThread& io, std::unique_ptr<Transport> transport, ReadBuffer input);
  ~H2Session() override;

  void start();

  void beginShutdown() override;
  void cancelBase() override;
  void forceClose() override;

  void onRead(const error_code& ec, size_t n) override;
  void onWrite(const error_code& ec, size_t n) override;

  void submit(int32_t stream, H2Out out) override;
  void resetStream(int32_t stream) override;
  void moveStreamDeadline(int32_t stream, std::optional<std::chrono::steady_clock::time_point> at) override;
  [[nodiscard]] std::shared_ptr<QueuedStream> startStream(int32_t stream, H2Head head, size_t maxQueued,
                                                          std::chrono::milliseconds timeout, bool bodyless) override;

  // Called by the nghttp2 callbacks (I/O thread).
  struct Stream;
  int onBeginHeaders(int32_t id);
  int onHeader(int32_t id, std::string_view name, std::string_view value);
  int onRequestHeadersDone(int32_t id, bool endStream);
  int onBodyEnd(int32_t id);
  int onData(int32_t id, const uint8_t* data, size_t len);
  int onStreamClose(int32_t id, uint32_t errorCode);
  // A RST_STREAM from the client.
  int onClientReset();
  int onFrameSent(int32_t id, bool endStream);
  long readBody(Stream& stream, uint8_t* buf, size_t length, uint32_t* flags);

 private:
  using Clock = std::chrono::steady_clock;

  Stream* find(int32_t id);
  void feed();
  void flush();
  void startInput();
  void afterCallbacks();
  void submitHead(Stream& st, H2Head head, bool endStream);
  // A short plain-text answer of the server's own, ending the stream.
  // `retryLater`: the answer says when to try again (a busy server).
  void answerPlain(Stream& st, int status, std::string_view detail = {}, bool retryLater = false);
  // The pipe through which a body streams to its handler.
  void openPipe(Stream& st);
  // A body that cannot be read ahead is refused (or its stream reset if
  // an answer began); its handler never runs.
  void refuseBody(Stream& st, int status, std::string_view detail);
  // A body past the read-ahead limit: its handler starts with what is
  // stored, and the rest streams to it.
  void handOverBody(Stream& st);
  // Answer bytes of a stream still waiting for the wire.
  [[nodiscard]] static uint64_t pendingOut(const Stream& st);
  void onConsumed(int32_t id);
  // Starts the window in which the body must come at the minimum rate.
  void watchBodyRate(Stream& st);
  // The interim "100" a client waits for before it sends the body.
  void sendContinue(Stream& st);
  // Gives a stream's handler to the workers, or queues it when the
  // connection has its share of them.
  void admitStream(Stream& st);
  // Gives a stream's handler to the workers.
  void dispatchStream(Stream& st);
  // A handler of this connection returned: waiting streams may start.
  void onHandlerDone();
  // How many handlers of one connection may be with the workers at once.
  [[nodiscard]] uint32_t handlerShare() const;
  void onStreamKick(int32_t id);
  // Body bytes ready for the wire; the first of a response starts its
  // write-rate window.
  void queueOut(Stream& st, std::string bytes);
  // Moves what is ready of a stream's later body parts to its output, and
  // reads the next piece of a handed-over part on the worker pool once
  // little output is left; sourceRead takes the piece in.
  void fetchSource(Stream& st);
  void sourceRead(int32_t id, std::string piece, bool failed);
  void armTimer(Clock::time_point at);
  void onTimer(uint64_t generation);
  void closeNow();

  std::unique_ptr<Transport> transport_;
  asio::steady_timer timer_;
  std::string remoteAddr_;
  std::optional<asio::ip::address> remoteIp_;  // the network is worked out from it only if needed
  ReadBuffer input_;
  nghttp2_session* ng_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  // Handlers given to the workers and not yet returned (queued or
  // running), also for streams already closed; decremented by the workers.
  std::shared_ptr<std::atomic<uint32_t>> handlersInFlight_ = std::make_shared<std::atomic<uint32_t>>(0);
  // Streams whose handlers wait for one of this connection's share of the
  // workers, oldest first; their number, for the workers to read.
  std::deque<int32_t> waiting_;
  std::shared_ptr<std::atomic<size_t>> waitingCount_ = std::make_shared<std::atomic<size_t>>(0);

  bool closed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool goingAway_ = false;
  // Streams the client reset in the current window; past the limit the
  // connection is closed and its network shut out for a while.
  uint32_t clientResets_ = 0;
  Clock::time_point resetWindowEnd_{};
  bool abusive_ = false;
  std::string out_;
  asio::const_buffer outBuffer_;
  // Answer bytes built and not yet taken by nghttp2 for the wire, counted
  // for the client network as well.
  UnsentBytes unsent_;
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point idleDeadline_ = Clock::time_point::max();
  bool timerArmed_ = false;
  Clock::time_point timerAt_;
  uint64_t timerGeneration_ = 0;

  // Work the callbacks leave for after nghttp2 returns (user callbacks
  // must not run inside the library).
  std::vector<std::shared_ptr<QueuedStream>> toEnd_;
  std::vector<std::shared_ptr<QueuedStream>> toDrain_;
};

}  // namespace qs::apis::server
