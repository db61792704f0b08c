#pragma once

// An HTTP/1 connection on its I/O thread: reads and parses requests,
// hands each to the worker pool with a streaming body, writes what the
// handler produces, and keeps the connection for the next request when it
// can. Timeouts, the 100-continue dance, draining an unread body, async
// streams and the switch to HTTP/2 on a prior-knowledge preface live here.

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "framework/apis/server/body_spool.h"
#include "framework/apis/server/http1_parser.h"
#include "framework/apis/server/http1_response.h"
#include "framework/apis/server/read_ahead.h"
#include "framework/apis/server/read_buffer.h"
#include "framework/apis/server/session.h"

namespace qs::apis::server {

class H1Session final : public Session, public H1Link {
 public:
  // `input`: bytes already read from the connection. `start`: when the
  // connection (or its TLS handshake) began, the start of the first
  // request's header time.
  H1Session(ServerShared& shared, IoThread& io, std::unique_ptr<Transport> transport, ReadBuffer input,
            std::chrono::steady_clock::time_point start);
  ~H1Session() override;

  void start();

  // Session (I/O thread).
  void beginShutdown() override;
  void cancelBase() override;
  void forceClose() override;

  // TransportUser (I/O thread).
  void onRead(const error_code& ec, size_t n) override;
  void onWrite(const error_code& ec, size_t n) override;

  // H1Link (any thread).
  void send(H1Item item) override;
  void abortConnection() override;
  void moveWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) override;
  [[nodiscard]] std::shared_ptr<QueuedStream> startStream(H1Item head, size_t maxQueued,
                                                          std::chrono::milliseconds timeout, bool bodyless,
                                                          bool chunked) override;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Phase { Header, Exchange, Linger };

  void advance();
  void advanceHeader();
  void advanceExchange();
  void startExchange();
  // A body is read whole (or, chunked, up to the read-ahead limit) on this
  // thread before a worker is given its request.
  void startReadAhead(bool expectContinue);
  void advanceReadAhead();
  void finishReadAhead();
  // A chunked body that reached the read-ahead limit: the handler starts
  // with what is stored, and the rest streams to it.
  void handOverSpool();
  // A body past its route's limit: the handler starts at once with a body
  // that fails there, and the connection closes after the answer.
  void handOverTooLong();
  // The pipe of a body that streams to its handler.
  void openPipe();
  void releaseBodySlot();
  // The body is all in: a streamed body's turn is free for the next.
  void bodyArrived();
  void dispatchExchange();
  // `retryLater`: the answer says when to try again (a busy server).
  void failRequest(int status, std::string_view detail, bool retryLater = false);
  void finishExchange();
  void nextRequest();
  void pumpBody();
  void bodyBroken(std::string_view reason);
  void onFillWanted();
  // Starts a body-rate window when a handler begins to wait for its body.
  void watchBodyRate();
  // At the end of a window: false (and the body failed) when too little came.
  [[nodiscard]] bool bodyRateKept(Clock::time_point now);
  // At the end of a write window: false when the client took too little
  // of a handler's response (the connection is then closed).
  [[nodiscard]] bool writeRateKept(Clock::time_point now);
  void feedStream();
  void queue(H1Item item);

  void startInput(bool timed);
  void gotInput();
  void inputFailed(const error_code& ec);
  void startWrite();
  // Reads the next piece of a handed-over body on the worker pool once
  // little is queued before it; sourceRead takes the piece in.
  void fetchSource();
  void sourceRead(std::string piece, bool failed);
  void armTimer(Clock::time_point at);
  void onTimer(uint64_t generation, const error_code& ec);
  void lingerClose();
  void closeNow(std::string_view reason);
  void switchToHttp2();
  // The worker thread's own write of a complete response; false when it
  // must go through this thread (the item then holds what is left).
  [[nodiscard]] bool writeDirect(H1Item& item);
  // I/O thread: takes note of a response the worker wrote itself.
  [[nodiscard]] bool absorbDirect();
  void closeDirect();

  std::unique_ptr<Transport> transport_;
  asio::steady_timer timer_;
  std::string remoteAddr_;
  ReadBuffer input_;
  // Where the pending read puts its bytes: a waiting read (idle between
  // requests, or watching the socket while a handler runs) uses the small
  // buffer inside the session so that an idle connection holds no more;
  // reads that continue a request go straight into input_, which nothing
  // else touches until they complete.
  enum class ReadInto { Small, Input };
  ReadInto readInto_ = ReadInto::Small;
  std::array<char, 1024> small_{};

  Phase phase_ = Phase::Header;
  bool closed_ = false;
  bool reading_ = false;
  bool readTimed_ = false;
  bool writing_ = false;
  bool peerClosed_ = false;
  bool peerCloseSeen_ = false;
  bool firstRequest_ = true;
  bool requestStarted_ = true;
  bool shutdownRequested_ = false;
  Clock::time_point requestStart_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  Clock::time_point lingerDeadline_ = Clock::time_point::max();
  bool timerArmed_ = false;
  Clock::time_point timerAt_;
  uint64_t timerGeneration_ = 0;

  // The request being parsed or served.
  std::unique_ptr<router::Request> pending_;
  std::unique_ptr<RequestParser> parser_;
  std::shared_ptr<H1Response> exchange_;
  std::shared_ptr<BodyPipe> pipe_;
  bool bodyDone_ = true;
  bool bodyAbandoned_ = false;
  bool fillWanted_ = false;
  bool needInput_ = false;
  bool continuePending_ = false;
  // The body being read before the handler starts (or streaming to it),
  // with its client network's body slot.
  std::unique_ptr<ReadAhead> readAhead_;
  bool readingAhead_ = false;
  std::string clientNetwork_;
  // The client network the current request counts under: the
  // connection's, or behind a trusted proxy the client's it names.
  std::string requestNetwork_;
  // The body rate while a handler waits for its body: bytes read in the
  // body phase, and where the current window began.
  uint64_t bodyBytesRead_ = 0;
  uint64_t rateWindowBytes_ = 0;
  Clock::time_point rateWindowEnd_ = Clock::time_point::max();
  // The same floor for a response its client does not read: bytes
  // written, and where the current window began.
  uint64_t bytesWritten_ = 0;
  uint64_t writeWindowBytes_ = 0;
  Clock::time_point writeWindowEnd_ = Clock::time_point::max();
  bool lingerAfterAnswer_ = false;  // an error answer: linger rather than close
  H1RequestInfo pendingInfo_;       // until the handler starts
  bool draining_ = false;
  uint64_t drainLeft_ = 0;
  std::string scratch_;

  // Writes. A list, not a deque: elements must stay put while a write
  // points into them, and an idle connection should hold no node.
  std::list<H1Item> writes_;
  std::vector<asio::const_buffer> writeBuffers_;
  size_t writingItems_ = 0;
  bool sourceReading_ = false;  // a piece of a handed-over body is being read
  bool lastWritten_ = false;
  bool closeAfter_ = false;

  // A complete response may be written by the worker straight into the
  // socket (plain connections, nothing else being written) instead of
  // waking this thread for it; this thread learns of it when the next
  // request arrives, or from its timer.
  std::mutex directMu_;
  bool directOpen_ = false;            // guarded by directMu_
  bool directDone_ = false;            // guarded by directMu_
  Clock::time_point directDoneAt_;     // guarded by directMu_
  Clock::time_point responseEnd_;      // when the last response went out, if known
  bool responseEndKnown_ = false;

  std::shared_ptr<QueuedStream> stream_;
  bool streamChunked_ = false;
  bool streamEnding_ = false;
  bool streamWrote_ = false;

  // Answer bytes queued for the client and not yet written, counted for
  // its network too.
  UnsentBytes unsent_;
};

}  // namespace qs::apis::server
