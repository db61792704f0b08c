/*
 * Drives one HTTP/1 connection through the phases Header, Exchange and Linger. Reads, writes,
 * timers and posted calls end up in advance(), which looks at the current state and starts
 * whatever is possible next, so it may be called at any time on the I/O thread. A complete header
 * leads to startExchange, which reads the body ahead or pipes it, then dispatches the handler to a
 * worker. The handler's H1Response sends items back into writes_, and once the last is written
 * finishExchange drains, goes on to the next request, or closes. Workers touch session state
 * directly just in the direct-write path, under directMu_.
 */
#include "framework/apis/server/http1_session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "framework/apis/server/client_network.h"
#include "framework/apis/server/http2_session.h"
#include "framework/apis/server/memory_return.h"
#include "framework/apis/server/request_target.h"
#include "framework/apis/server/response_head.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::server {

namespace {

// The 24 bytes with which an HTTP/2 client opens a connection when it skips negotiation.
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A body waits in its pipe up to this much while the handler reads it.
constexpr size_t kH1PipeCapacity = 64 * 1024;
// Room for a chunk header beyond what the pipe takes, so a feed always
// makes progress.
constexpr size_t kH1ChunkSlack = 256;
// Pipelined bytes read while a request is served; past it reading stops.
constexpr size_t kH1PipelinedLimit = 64 * 1024;
constexpr size_t kH1InitialBuffer = 4 * 1024;
constexpr size_t kH1BodyBuffer = 64 * 1024;
// Items joined into one write; with head, body and chunk tail that is at most 48 buffers.
constexpr size_t kH1MaxGather = 16;
// How long a connection closed under an unread request keeps reading, so
// that the client sees the answer rather than a reset.
constexpr std::chrono::milliseconds kH1LingerTime{500};

// Whether a request line the parser refused names an HTTP version other
// than 1.x ("GET / HTTP/2.0"), which deserves a 505 rather than a 400.
bool h1OtherVersion(std::string_view input) {
  std::string_view line = input.substr(0, input.find("\r\n"));
  // Searches from the right because the version ends the line, while the target before it may hold
  // the same text.
  size_t at = line.rfind(" HTTP/");
  if (at == std::string_view::npos) return false;
  std::string_view version = line.substr(at + 6);
  // "GET / HTTP/2.0" leaves "2.0" and answers true. "1.1" is refused for its major version and "2"
  // for its size, so both stay a 400.
  return version.size() == 3 && version[1] == '.' && version[0] >= '0' && version[0] <= '9' && version[0] != '1' &&
         version[2] >= '0' && version[2] <= '9';
}

}  // namespace

H1Session::H1Session(ServerShared& shared, IoThread& io, std::unique_ptr<Transport> transport, ReadBuffer input,
                     std::chrono::steady_clock::time_point start)
    : Session(shared, io),
      transport_(std::move(transport)),
      timer_(io.ctx),
      input_(std::move(input)),
      requestStart_(start),
      unsent_(shared.clients) {
  // The error_code overload keeps a peer that is already gone from throwing here; the address is
  // then not filled in.
  error_code ec;
  auto peer = transport_->socket().remote_endpoint(ec);
  if (!ec) {
    remoteAddr_ = formatEndpoint(peer);
  }
  clientNetwork_ = transport_->clientNetwork;
  // Until a header is read, the connection's own network stands for the request's. startExchange
  // replaces it, since behind a proxy the two can differ.
  requestNetwork_ = clientNetwork_;
}

H1Session::~H1Session() {
  // The socket closes with the transport, after this body.
  if (stream_) stream_->disableDirect();
}

void H1Session::start() {
  enroll();
  // Counted from the start time given to the constructor, not from now, so time spent before this
  // session existed uses up part of the header limit.
  readDeadline_ = shared_.headerDeadline(requestStart_);
  advance();
}

// --- events ---------------------------------------------------------------

void H1Session::advance() {
  // Callbacks of reads, writes and posts can still arrive after the close, so this test has to
  // come before anything else.
  if (closed_) return;
  switch (phase_) {
    case Phase::Header: advanceHeader(); break;
    case Phase::Exchange:
      if (readingAhead_) {
        advanceReadAhead();
      } else {
        advanceExchange();
      }
      break;
    case Phase::Linger:
      // A read under way writes into input_'s own memory, so the buffer must not be touched until
      // it returns. A read into small_ leaves input_ free.
      if (reading_ && readInto_ == ReadInto::Input) break;
      input_.consume(input_.size());
      if (peerClosed_) {
        closeNow("");
      } else if (!reading_) {
        startInput(true);
      }
      break;
  }
}

// Collects input until the parser has the whole header. An incomplete header stays in input_ and
// is fed again from its start, together with what arrives later.
void H1Session::advanceHeader() {
  if (reading_ && readInto_ == ReadInto::Input) return;  // it comes back here when done
  if (!input_.empty()) {
    if (firstRequest_ && !parser_ && shared_.h2c && !transport_->isTLS()) {
      std::string_view have = input_.view().substr(0, kH2Preface.size());
      // A short input is compared with the same length of the preface: "P" could still become
      // either protocol and waits for more, while "PO" of a POST fails and goes to the parser.
      // Once parser_ exists the question is settled.
      if (kH2Preface.starts_with(have)) {
        if (have.size() == kH2Preface.size()) return switchToHttp2();
        if (peerClosed_) return closeNow("");
        if (!reading_) startInput(true);
        return;
      }
    }
    if (!parser_) {
      pending_ = std::make_unique<router::Request>();
      parser_ = std::make_unique<RequestParser>(*pending_, shared_.maxHeaderBytes);
    }
    size_t used = 0;
    ParseResult result = parser_->feed(input_.view(), used);
    // Asked before the consume below, because the refused request line has to be still in input_.
    if (result == ParseResult::Malformed && h1OtherVersion(input_.view())) {
      return failRequest(505, "unsupported protocol version");
    }
    input_.consume(used);
    if (result == ParseResult::HeaderTooLarge) return failRequest(431, "");
    if (result == ParseResult::Malformed) return failRequest(400, "");
    if (parser_->headerDone()) return startExchange();
  }
  if (peerClosed_) return closeNow("");
  if (!reading_) startInput(true);
}

// One pass over a request being served: take in body bytes, watch for the client leaving, feed a
// stream, write, and finish. The order matters, as each step may queue items that startWrite then
// gathers, and the end is tested last.
void H1Session::advanceExchange() {
  (void)absorbDirect();
  const bool bodyOpen = pipe_ && !bodyDone_ && !bodyAbandoned_;
  if (bodyOpen && (fillWanted_ || draining_)) {
    // The interim answer waits until the handler first asks for body bytes, so a handler that
    // refuses by the header alone spares the client the upload. Draining sends none.
    if (continuePending_ && !draining_) {
      continuePending_ = false;
      H1Item item;
      item.head = "HTTP/1.1 100 Continue\r\n\r\n";
      writes_.push_back(std::move(item));
    }
    pumpBody();
    if (closed_) return;
    if (!bodyDone_ && !bodyAbandoned_ && (fillWanted_ || draining_) && needInput_) {
      if (peerClosed_) {
        bodyBroken("unexpected EOF");
      } else {
        if (fillWanted_) watchBodyRate();
        if (!reading_) startInput(true);
      }
    }
  }
  if (!bodyOpen && (!lastWritten_ || stream_)) {
    // Watching the socket while the handler runs or a stream lasts tells
    // at once when the client goes away.
    if (!reading_ && !peerClosed_ && input_.size() < kH1PipelinedLimit) startInput(false);
  }
  if (!reading_ || !input_.empty() || peerClosed_) {
    // Without a pending read (or with a pipelined request waiting) no
    // event would tell this thread of a response the worker wrote itself.
    closeDirect();
    (void)absorbDirect();
  }
  if (peerClosed_ && !peerCloseSeen_) {
    // The reaction to a closed peer must happen once, though later passes still find peerClosed_
    // set.
    peerCloseSeen_ = true;
    closeAfter_ = true;
    if (exchange_) exchange_->cancel();
    if (pipe_ && !bodyDone_ && !bodyAbandoned_) bodyBroken("unexpected EOF");
    if (stream_) return closeNow("");
  }
  if (stream_) feedStream();
  if (closed_) return;
  startWrite();
  // Besides the last item being written, the queue has to be empty and no write in flight, or the
  // next request would start among leftovers of this one.
  if (lastWritten_ && !writing_ && writes_.empty()) finishExchange();
}

// Opens a window in which at least minBodyBytes must arrive. A rateWindowEnd_ of max() means that
// no window is open, and an open one is not restarted, so repeated calls do not extend it.
void H1Session::watchBodyRate() {
  if (shared_.minBodyBytes == 0 || rateWindowEnd_ != Clock::time_point::max()) return;
  rateWindowEnd_ = deadlineAfter(Clock::now(), shared_.minBodyWindow);
  rateWindowBytes_ = bodyBytesRead_;
  armTimer(rateWindowEnd_);
}

// Judges a window that has run out. With a floor of 1000 and a counter that went from 5000 to
// 5600, the 600 new bytes are too few. While reading ahead the client gets a 408; with a handler
// already running, the body fails under it instead.
bool H1Session::bodyRateKept(Clock::time_point now) {
  if (rateWindowEnd_ == Clock::time_point::max() || now < rateWindowEnd_) return true;
  rateWindowEnd_ = Clock::time_point::max();
  if (readingAhead_) {
    if (bodyBytesRead_ - rateWindowBytes_ < shared_.minBodyBytes) {
      failRequest(408, "http: request body too slow");
      return false;
    }
    watchBodyRate();
    return true;
  }
  bool waiting = phase_ == Phase::Exchange && pipe_ && !bodyDone_ && !bodyAbandoned_ && fillWanted_ && !draining_;
  // The window is dropped without a verdict here; advanceExchange opens a new one when the handler
  // asks for bytes and input is lacking.
  if (!waiting) return true;  // the handler is busy with what it has
  if (bodyBytesRead_ - rateWindowBytes_ < shared_.minBodyBytes) {
    bodyBroken("http: request body too slow");
    return false;
  }
  watchBodyRate();
  return true;
}

// The counterpart for answers: a client that takes fewer than minBodyBytes per window loses the
// connection. If no write is pending the window lapses, and startWrite opens the next.
bool H1Session::writeRateKept(Clock::time_point now) {
  if (writeWindowEnd_ == Clock::time_point::max() || now < writeWindowEnd_) return true;
  writeWindowEnd_ = Clock::time_point::max();
  // Streams have their own write timeout; only a handler's response
  // holds a worker.
  if (!writing_ || stream_ || !exchange_) return true;
  // The counter moves when a whole write completes, which is why the window is kWriteWindowFactor
  // times as long as the one for bodies.
  if (bytesWritten_ - writeWindowBytes_ < shared_.minBodyBytes) {
    closeNow("http: client reads too slowly");
    return false;
  }
  writeWindowEnd_ = deadlineAfter(now, kWriteWindowFactor * shared_.minBodyWindow);
  writeWindowBytes_ = bytesWritten_;
  return true;
}

void H1Session::onFillWanted() {
  // This was posted by the pipe's wake, so by now the request may have ended or its body may be
  // finished or given up.
  if (closed_ || phase_ != Phase::Exchange || !pipe_ || bodyDone_ || bodyAbandoned_ || draining_) return;
  fillWanted_ = pipe_->beginFill();
  if (fillWanted_) advance();
}

// --- requests --------------------------------------------------------------

void H1Session::startExchange() {
  // Checks the finished header, fills in the request and picks the way its body takes. The
  // refusals come before the exchange state is set up, and failRequest sets the phase itself.
  router::Request& req = *pending_;
  int version = parser_->version();
  if (version != 10 && version != 11) return failRequest(505, "unsupported protocol version");
  req.Proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";

  std::string host;
  if (const auto* hosts = req.Headers.Values("Host")) {
    if (hosts->size() > 1) return failRequest(400, "too many Host headers");
    host = hosts->front();
    // The host lives on in req.Host, so handlers do not find it among the header fields.
    req.Headers.Del("Host");
  } else if (version >= 11) {
    return failRequest(400, "missing required Host header");
  }
  if (!validHostHeader(host)) return failRequest(400, "malformed Host header");
  auto target = parseRequestTarget(req.RequestURI, req.Method == "CONNECT");
  if (!target) return failRequest(400, target.error().message());
  req.Path = std::move(target->path);
  req.RawQuery = std::move(target->rawQuery);
  // A host in the request target wins over the Host header.
  req.Host = target->host.empty() ? std::move(host) : std::move(target->host);

  if (const auto* te = req.Headers.Values("Transfer-Encoding")) {
    // A sole "chunked" is accepted; with another coding before it the body could not be decoded
    // here.
    if (te->size() != 1 || !textfmt::equalFoldAscii(te->front(), "chunked")) {
      return failRequest(501, "unsupported transfer encoding");
    }
  }
  bool expectContinue = false;
  if (const auto* expect = req.Headers.Values("Expect")) {
    if (expect->size() == 1 && textfmt::equalFoldAscii(expect->front(), "100-continue")) {
      // An HTTP/1.0 client gets no interim answer, yet its field is removed all the same.
      expectContinue = version >= 11;
      req.Headers.Del("Expect");
    } else {
      return failRequest(417, "");
    }
  }

  int64_t length = 0;
  if (parser_->chunked()) {
    // -1 stands for a length not known beforehand, as opposed to 0 for no body.
    // H1Response::decideClose relies on it.
    length = -1;
  } else if (auto declared = parser_->contentLength()) {
    // ContentLength is signed: 9223372036854775808 would wrap to a negative number, so it is
    // refused.
    if (*declared > static_cast<uint64_t>(INT64_MAX)) return failRequest(400, "bad Content-Length");
    length = static_cast<int64_t>(*declared);
  }
  req.ContentLength = length;
  req.RemoteAddr = remoteAddr_;
  req.TLS = transport_->isTLS();
  requestNetwork_ = shared_.requestNetwork(transport_->viaProxy, clientNetwork_, req);

  H1RequestInfo info;
  info.version = version;
  info.keepAlive = parser_->keepAlive();
  info.contentLength = length;
  bodyDone_ = parser_->done();
  bodyAbandoned_ = false;
  draining_ = false;
  fillWanted_ = false;
  continuePending_ = false;

  // The read timeout covers header and body together, hence the start of the request rather than
  // the present moment.
  readDeadline_ = deadlineAfter(requestStart_, shared_.readTimeout);
  phase_ = Phase::Exchange;
  lastWritten_ = false;
  closeAfter_ = false;
  pendingInfo_ = std::move(info);
  if (bodyDone_) return dispatchExchange();

  readAhead_ = std::make_unique<ReadAhead>(shared_, requestNetwork_);
  // Four ways follow: refuse at once, answer without reading a body that is too long, store the
  // body before the handler runs, or stream it through a pipe.
  const ReadAhead::Start how = readAhead_->begin(req, length);
  if (how.way == ReadAhead::Way::Refuse) return failRequest(how.status, how.detail);
  if (how.way == ReadAhead::Way::TooLong) return handOverTooLong();
  if (how.way == ReadAhead::Way::Store) return startReadAhead(expectContinue);
  openPipe();
  pendingInfo_.expectContinue = expectContinue;
  continuePending_ = expectContinue;
  // What came with the header goes into the pipe now.
  pumpBody();
  if (closed_) return;
  dispatchExchange();
}

void H1Session::openPipe() {
  pipe_ = std::make_shared<BodyPipe>(kH1PipeCapacity);
  // The handler may keep the body, and with it the pipe, longer than the connection lasts. A weak
  // pointer lets the session go, and a late wake then does nothing.
  std::weak_ptr<H1Session> weak = self<H1Session>();
  pipe_->wake = [weak, &ctx = io_.ctx] {
    // The wake can come from the worker reading the body, so the refill is moved to the I/O
    // thread.
    asio::post(ctx, [weak] {
      if (auto s = weak.lock()) s->onFillWanted();
    });
  };
  pending_->Body = std::make_shared<PipeBody>(pipe_);
  pendingInfo_.pipe = pipe_;
}

void H1Session::startReadAhead(bool expectContinue) {
  readingAhead_ = true;
  if (expectContinue) {
    // No handler can ask for the body before it is here: the client is
    // told to send it at once.
    H1Item item;
    item.head = "HTTP/1.1 100 Continue\r\n\r\n";
    writes_.push_back(std::move(item));
  }
  // The floor counts from the start of the body.
  watchBodyRate();
  advanceReadAhead();
}

void H1Session::advanceReadAhead() {
  // With a read into input_ under way its buffer is left alone, but the queued 100 Continue below
  // still has to go out.
  if (!(reading_ && readInto_ == ReadInto::Input)) {
    while (!input_.empty()) {
      scratch_.clear();
      parser_->setBodyOut(&scratch_);
      std::string_view in = input_.view();
      if (in.size() > kH1BodyBuffer + kH1ChunkSlack) in = in.substr(0, kH1BodyBuffer + kH1ChunkSlack);
      size_t used = 0;
      ParseResult result = parser_->feed(in, used);
      // A chunk line or trailer cut off by the slice looks incomplete although its rest is already
      // here. Feeding the whole input tells this apart from bytes that have yet to arrive.
      if (result == ParseResult::NeedMore && used == 0 && in.size() < input_.size()) {
        result = parser_->feed(input_.view(), used);
      }
      input_.consume(used);
      if (!scratch_.empty()) {
        if (auto refused = readAhead_->append(scratch_)) return failRequest(refused->status, refused->detail);
      }
      if (result == ParseResult::Malformed || result == ParseResult::HeaderTooLarge) {
        return failRequest(400, "malformed request body");
      }
      // Asked before the two limits, so a body that ends with these bytes is finished normally
      // rather than handed over.
      if (parser_->done()) return finishReadAhead();
      if (readAhead_->pastLimit()) return handOverTooLong();
      if (readAhead_->full()) return handOverSpool();
      if (result == ParseResult::NeedMore && used == 0) break;
    }
    // The client went away before its body was whole: nobody to answer.
    if (peerClosed_) return closeNow("unexpected EOF");
    if (!reading_) startInput(true);
  }
  startWrite();
}

void H1Session::finishReadAhead() {
  readingAhead_ = false;
  // Marks the connection's input as free of body bytes, which also allows the worker to write the
  // answer directly.
  bodyDone_ = true;
  rateWindowEnd_ = Clock::time_point::max();
  pending_->Body = readAhead_->finish();
  dispatchExchange();
}

// Changes from storing to streaming when the read-ahead is full: the handler starts now, and its
// body combines what was stored with what the pipe still brings.
void H1Session::handOverSpool() {
  readingAhead_ = false;
  rateWindowEnd_ = Clock::time_point::max();
  openPipe();
  auto body = readAhead_->handOver(pipe_);
  if (!body) {
    pipe_.reset();
    return failRequest(503, "too many large request bodies at once");
  }
  // Replaces the plain pipe body set by openPipe, which would lack the stored beginning.
  pending_->Body = std::move(body);
  // Bytes still in input_ go into the pipe before the handler starts, as no further read event
  // would announce them.
  pumpBody();
  if (closed_) return;
  dispatchExchange();
}

void H1Session::handOverTooLong() {
  readingAhead_ = false;
  rateWindowEnd_ = Clock::time_point::max();
  pending_->Body = readAhead_->tooLong();
  // The rest of the body is never read: no next request can follow it.
  closeAfter_ = true;
  lingerAfterAnswer_ = true;
  dispatchExchange();
}

// Reached from several endings of a request, and twice for some, such as a refused request that
// later lingers. It must come before readAhead_ is reset, because the turn is found through it.
void H1Session::releaseBodySlot() {
  if (!readAhead_) return;
  bodyArrived();
  readAhead_->leave();
}

void H1Session::bodyArrived() {
  if (readAhead_ && readAhead_->turn()) readAhead_->turn()->release();
}

// Admits the request, builds its H1Response and queues the handler on a worker. From here on the
// answer arrives through send, startStream or the direct write.
void H1Session::dispatchExchange() {
  if (unsent_.networkPast(requestNetwork_)) {
    // The client's network has as many answers waiting for it as it may:
    // no more are built until it reads them.
    return failRequest(429, "too many answer bytes not yet read by one address");
  }
  if (!pipe_ && !shared_.workers->admits(requestNetwork_)) {
    // The client's network has as many requests waiting for the workers
    // as it may while others are served. (A body streamed to its handler
    // is always taken: it is already on its way.)
    return failRequest(429, "too many requests of one address waiting for the server", true);
  }
  router::Request& req = *pending_;
  auto now = Clock::now();
  writeDeadline_ = deadlineAfter(now, shared_.writeTimeout);
  if (readAhead_) pendingInfo_.turn = readAhead_->turn();
  // The exchange holds this session as its link and the session holds the exchange. The cycle is
  // broken where exchange_ is reset, in finishExchange, lingerClose and closeNow, so each way out
  // of an exchange has to pass one of them.
  exchange_ = std::make_shared<H1Response>(shared_, std::move(req), std::move(pendingInfo_), self<H1Session>());
  pendingInfo_ = {};
  responseEndKnown_ = false;
  // The worker may write to the socket itself only when nothing else can: TLS state stays on this
  // thread, and an unfinished body or a queued item could put other bytes before the answer.
  bool direct = !transport_->isTLS() && bodyDone_ && writes_.empty() && !writing_;
  {
    std::lock_guard lock(directMu_);
    directOpen_ = direct;
    directDone_ = false;
  }
  // A response written by the worker is noticed by the next request at
  // the latest; without one the timer looks in after an idle period.
  if (direct) armTimer(deadlineAfter(now, shared_.idleLimit()));
  if (pipe_) bodyHandlerStarted();
  std::shared_ptr<StreamedTurn> turn = readAhead_ ? readAhead_->turn() : nullptr;
  io_.dispatch(*shared_.workers, requestNetwork_,
               [exchange = exchange_, pipe = pipe_, turn = std::move(turn), &shared = shared_] {
    exchange->serve(shared.handler);
    // Covers handlers that return without an end having released the turn, as after an abort.
    if (turn) turn->release();
    if (pipe) bodyHandlerDone(pipe->received());
  });
  advanceExchange();
}

// Answers without a handler and ends the connection. The answer carries no length, so the close
// marks its end. Marking the body done and the slot released keeps advanceExchange from pumping a
// body for a request nobody serves.
void H1Session::failRequest(int status, std::string_view detail, bool retryLater) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  H1Item item;
  appendStatusLine(item.head, status);
  if (retryLater) item.head += "Retry-After: 1\r\n";
  item.head += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  item.body = std::move(text);
  item.last = true;
  item.close = true;
  phase_ = Phase::Exchange;
  readingAhead_ = false;
  rateWindowEnd_ = Clock::time_point::max();
  releaseBodySlot();
  bodyDone_ = true;
  lastWritten_ = false;
  closeAfter_ = true;
  writeDeadline_ = deadlineAfter(Clock::now(), shared_.writeTimeout);
  writes_.push_back(std::move(item));
  // Whatever else was sent is not a request this connection will serve;
  // reading it off for a while after the answer keeps the close from
  // turning into a reset that could destroy the answer.
  input_.consume(input_.size());
  lingerAfterAnswer_ = true;
  startWrite();
}

// Runs once the last item is written, and again after each read while the rest of the body is
// drained. It ends in nextRequest, a lingering close or a plain close.
void H1Session::finishExchange() {
  if (stream_) {
    auto stream = std::move(stream_);
    stream->end();
    if (closed_) return;
  }
  exchange_.reset();
  bool bodyOpen = pipe_ && !bodyDone_;
  bool closing = closeAfter_ || peerClosed_ || shutdownRequested_ ||
                 shared_.shuttingDown.load(std::memory_order_relaxed);
  // Reading on is worthwhile just when the connection is to be reused. If the client still waits
  // for its 100 Continue, it may not have sent a body at all, so that case closes.
  if (bodyOpen && !closing && !bodyAbandoned_ && !continuePending_) {
    if (!draining_) {
      draining_ = true;
      drainLeft_ = kDrainLimit;
      fillWanted_ = false;
      // A handler's leftover copy of the body gets an error from now on instead of waiting for
      // bytes that are being thrown away.
      pipe_->failWith(Error("http: invalid Read on closed Body"));
    }
    pumpBody();
    if (closed_) return;
    if (!bodyDone_) {
      // Either the body broke or more than the 256 KiB drain limit remained.
      if (bodyAbandoned_ || drainLeft_ == 0) return lingerClose();
      if (!reading_) startInput(true);
      return;
    }
    bodyOpen = false;
  }
  if (closing || bodyOpen) {
    // Closing a socket with unread input can make the system send a reset, and the client could
    // lose the answer. Without such input a direct close is enough.
    if (bodyOpen || !input_.empty() || lingerAfterAnswer_) return lingerClose();
    transport_->shutdownSend();
    return closeNow("");
  }
  nextRequest();
}

// Clears what belonged to the finished request. Flags added to the exchange need a reset here, or
// they leak into the next request on the connection.
void H1Session::nextRequest() {
  parser_.reset();
  pending_.reset();
  pipe_.reset();
  releaseBodySlot();
  readAhead_.reset();
  bodyDone_ = true;
  bodyAbandoned_ = draining_ = fillWanted_ = continuePending_ = readingAhead_ = lingerAfterAnswer_ = false;
  rateWindowEnd_ = Clock::time_point::max();
  lastWritten_ = closeAfter_ = false;
  streamEnding_ = streamWrote_ = false;
  phase_ = Phase::Header;
  firstRequest_ = false;
  auto now = Clock::now();
  writeDeadline_ = Clock::time_point::max();
  // Pipelined bytes mean that the next request has begun, so its header clock starts now.
  // Otherwise the idle limit applies, counted from the moment the worker wrote the answer if that
  // is known, since this thread may notice it later.
  if (!input_.empty()) {
    requestStarted_ = true;
    requestStart_ = now;
    readDeadline_ = shared_.headerDeadline(now);
  } else {
    if (shutdownRequested_) return closeNow("");
    requestStarted_ = false;
    readDeadline_ = deadlineAfter(responseEndKnown_ ? responseEnd_ : now, shared_.idleLimit());
    input_.release();
  }
  if (reading_) {
    // The watch kept during the request now waits for the next one.
    readTimed_ = true;
    armTimer(readDeadline_);
  }
  advanceHeader();
}

// --- request bodies --------------------------------------------------------

void H1Session::pumpBody() {
  // Moves decoded body bytes from input_ to the pipe, or to nowhere when draining, until the body
  // ends, the room is used up or input runs out. needInput_ tells the caller that the last was the
  // reason.
  needInput_ = false;
  if (reading_ && readInto_ == ReadInto::Input) {
    // The read under way lands in input_; the pump resumes after it.
    needInput_ = true;
    return;
  }
  while (!bodyDone_ && !bodyAbandoned_) {
    if (input_.empty()) {
      needInput_ = true;
      break;
    }
    size_t room = draining_ ? static_cast<size_t>(drainLeft_) : pipe_->space();
    if (room == 0) {
      if (draining_) break;
      // The handler may have emptied the pipe since space() was asked. If endFill answers false
      // the filling goes on, and the loop looks at the space again.
      if (!fillWanted_ || pipe_->endFill()) {
        fillWanted_ = false;
        break;
      }
      continue;
    }
    scratch_.clear();
    parser_->setBodyOut(draining_ ? nullptr : &scratch_);
    std::string_view in = input_.view();
    // Room for 1000 bytes gives the parser at most 1256. The retry below with the whole input
    // serves a chunk line or trailer longer than that slice.
    if (in.size() > room + kH1ChunkSlack) in = in.substr(0, room + kH1ChunkSlack);
    size_t used = 0;
    ParseResult result = parser_->feed(in, used);
    if (result == ParseResult::NeedMore && used == 0 && in.size() < input_.size()) {
      result = parser_->feed(input_.view(), used);
    }
    input_.consume(used);
    // Counts raw bytes, chunk framing included. The slack can make used larger than the rest: with
    // 100 left and 300 used, 100 is subtracted and the count stops at 0 instead of wrapping.
    if (draining_) drainLeft_ -= std::min<uint64_t>(drainLeft_, used);
    if (!scratch_.empty()) pipe_->push(scratch_.data(), scratch_.size());
    if (result == ParseResult::Malformed || result == ParseResult::HeaderTooLarge) {
      bodyBroken("http: malformed request body");
      return;
    }
    if (parser_->done()) {
      bodyDone_ = true;
      pipe_->finish();
      bodyArrived();
      break;
    }
    if (result == ParseResult::NeedMore && used == 0) {
      needInput_ = true;
      break;
    }
  }
}

// Gives up on the body but not on the answer: the handler sees the error when it reads and may
// still respond, after which the connection closes because the next request's start cannot be
// found.
void H1Session::bodyBroken(std::string_view reason) {
  bodyAbandoned_ = true;
  fillWanted_ = false;
  closeAfter_ = true;
  if (pipe_) pipe_->failWith(Error(std::string(reason)));
}

// --- responses -------------------------------------------------------------

void H1Session::send(H1Item item) {
  // Called by the worker. The direct way is for an answer that ends here, keeps the connection,
  // waits for no flow control and is not held back. If the socket takes just a part, writeDirect
  // has cut the item down and the rest is posted.
  if (item.last && !item.close && item.counted == 0 && item.notBefore <= Clock::now()) {
    if (writeDirect(item)) return;
  } else {
    // Whatever follows must queue behind this.
    closeDirect();
  }
  asio::post(io_.ctx, [s = self<H1Session>(), item = std::move(item)]() mutable { s->queue(std::move(item)); });
}

void H1Session::queue(H1Item item) {
  if (closed_ || phase_ != Phase::Exchange || !exchange_) return;
  // The final head is on its way: an interim answer can no longer go
  // before it.
  continuePending_ = false;
  // These bytes count against the client's network until onWrite or closeNow takes them off;
  // dispatchExchange refuses new requests of a network that is past its share.
  item.unsent = item.head.size() + item.body.size();
  item.network = requestNetwork_;
  unsent_.add(item.network, item.unsent);
  writes_.push_back(std::move(item));
  advanceExchange();
}

void H1Session::abortConnection() {
  asio::post(io_.ctx, [s = self<H1Session>()] { s->closeNow("http: connection aborted"); });
}

void H1Session::moveWriteDeadline(std::optional<std::chrono::steady_clock::time_point> at) {
  asio::post(io_.ctx, [s = self<H1Session>(), at] {
    if (s->closed_ || s->phase_ != Phase::Exchange) return;
    // No time point means no deadline. A deadline moved further out needs no new timer: the old
    // one fires, finds nothing due, and onTimer sets the next.
    s->writeDeadline_ = at.value_or(Clock::time_point::max());
    if (s->writing_) s->armTimer(s->writeDeadline_);
  });
}

std::shared_ptr<QueuedStream> H1Session::startStream(H1Item head, size_t maxQueued, std::chrono::milliseconds timeout,
                                                     bool bodyless, bool chunked) {
  std::weak_ptr<H1Session> weak = self<H1Session>();
  auto stream = std::make_shared<QueuedStream>(maxQueued, timeout, [weak, &io = io_] {
    io.runSoon([weak] {
      if (auto s = weak.lock()) s->advance();
    });
  });
  if (bodyless) stream->Close();
  // The head must not be overtaken, so direct writes of the plain kind are shut off before it is
  // posted.
  closeDirect();
  asio::post(io_.ctx, [s = self<H1Session>(), head = std::move(head), stream, chunked]() mutable {
    // The connection may have ended between the worker's call and this one. Ending the stream
    // tells its holder, who already has the pointer.
    if (s->closed_ || s->phase_ != Phase::Exchange || !s->exchange_) {
      stream->end();
      return;
    }
    // The close decided with the head is due after the stream, so it is kept in closeAfter_ and
    // taken off the head.
    s->closeAfter_ = s->closeAfter_ || head.close;
    s->continuePending_ = false;
    head.close = false;
    s->writes_.push_back(std::move(head));
    if (!s->transport_->isTLS()) {
      // Only while the stream lives, and never after closeNow has taken
      // it back: the socket closes after that.
      stream->enableDirect(
          [fd = s->transport_->socket().native_handle()](std::string_view bytes) -> long {
            return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          },
          chunked);
    }
    s->stream_ = std::move(stream);
    s->streamChunked_ = chunked;
    s->advanceExchange();
  });
  return stream;
}

// Takes the next batch from the stream once the previous one is written, so messages that arrive
// meanwhile go out together in the next write.
void H1Session::feedStream() {
  if (streamEnding_ || writing_ || !writes_.empty()) return;
  auto taken = stream_->take();
  const bool any = !taken.raw.empty() || !taken.bytes.empty();
  if (!taken.raw.empty()) {
    // The rest of a direct write, framed already.
    H1Item item;
    item.body = std::move(taken.raw);
    writes_.push_back(std::move(item));
  }
  if (!taken.bytes.empty()) writes_.push_back(h1BodyItem(std::move(taken.bytes), streamChunked_));
  if (any) {
    writeDeadline_ = deadlineAfter(Clock::now(), stream_->writeTimeout());
    streamWrote_ = true;
  } else {
    if (streamWrote_) {
      streamWrote_ = false;
      stream_->drained();
      // The stream may be gone or the session closed after drained(), so both are tested before
      // stream_ is used again.
      if (closed_ || !stream_) return;
    }
    // Nothing of the stream in flight: the next message may be written by
    // its sender.
    if (!taken.closing) stream_->markIdle();
  }
  // An unchunked stream gets an end item without bytes; its last mark is still what lets onWrite
  // finish the exchange.
  if (taken.closing && (any || writes_.empty())) {
    streamEnding_ = true;
    H1Item end;
    if (streamChunked_) end.head = kLastChunk;
    end.last = true;
    writes_.push_back(std::move(end));
    if (writeDeadline_ == Clock::time_point::max()) {
      writeDeadline_ = deadlineAfter(Clock::now(), stream_->writeTimeout());
    }
  }
}

// --- I/O -------------------------------------------------------------------

void H1Session::startInput(bool timed) {
  // At most one read is under way. timed is false for the watch kept while a handler runs, which
  // may last as long as the handler does.
  if (reading_ || closed_ || peerClosed_) return;
  reading_ = true;
  readTimed_ = timed;
  if (timed) armTimer(phase_ == Phase::Linger ? lingerDeadline_ : readDeadline_);
  // A connection merely waiting, for a request or for news of the client, reads into the fixed
  // small_ array; input_ gets room once more of a header or body is expected.
  bool continuing = (phase_ == Phase::Header && (parser_ || !input_.empty())) ||
                    (phase_ == Phase::Exchange && (readingAhead_ || (pipe_ && !bodyDone_ && !bodyAbandoned_)));
  if (!continuing) {
    readInto_ = ReadInto::Small;
    transport_->read(asio::buffer(small_), self<H1Session>());
    return;
  }
  readInto_ = ReadInto::Input;
  size_t want = phase_ == Phase::Exchange ? kH1BodyBuffer : kH1InitialBuffer;
  auto [p, room] = input_.prepare(1024, want);
  transport_->read(asio::buffer(p, room), self<H1Session>());
}

void H1Session::onRead(const error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  // Bytes that come together with an error are used first; the next read reports the error again.
  if (ec && n == 0) return inputFailed(ec);
  if (phase_ == Phase::Exchange) bodyBytesRead_ += n;
  if (readInto_ == ReadInto::Input) {
    input_.commit(n);
  } else {
    input_.append(std::string_view(small_.data(), n));
  }
  gotInput();
}

void H1Session::gotInput() {
  // The first bytes end the idle period and start the header clock, so a client cannot stretch its
  // header over the idle limit.
  if (phase_ == Phase::Header && !requestStarted_) {
    requestStarted_ = true;
    requestStart_ = Clock::now();
    readDeadline_ = shared_.headerDeadline(requestStart_);
  }
  advance();
}

void H1Session::inputFailed(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec.category() != asio::error::get_system_category()) {
    // The peer closed (a TLS peer may skip its close_notify).
    peerClosed_ = true;
    // During an exchange even a reset goes through advance, which cancels the handler and fails
    // its body. An end of file also does, so that input received before it is still looked at.
    if (ec != asio::error::eof && phase_ != Phase::Exchange) return closeNow("");
    advance();
    return;
  }
  closeNow("unexpected EOF");
}

// Gathers queued items into one write, up to the first that has a source. The buffers point into
// the strings of those items, so they have to stay in writes_ until onWrite removes them.
void H1Session::startWrite() {
  if (writing_ || closed_ || writes_.empty()) return;
  if (auto at = writes_.front().notBefore; at > Clock::now()) {
    // A response held back by its handler: the timer starts the write.
    return armTimer(at);
  }
  fetchSource();
  writeBuffers_.clear();
  writingItems_ = 0;
  for (const auto& item : writes_) {
    if (writingItems_ == kH1MaxGather || item.source) break;
    if (!item.head.empty()) writeBuffers_.emplace_back(asio::buffer(item.head));
    if (!item.body.empty()) writeBuffers_.emplace_back(asio::buffer(item.body));
    if (item.chunkTail) writeBuffers_.emplace_back(asio::buffer(kChunkTail.data(), kChunkTail.size()));
    ++writingItems_;
  }
  // The next piece of a handed-over body is on its way.
  if (writingItems_ == 0) return;
  writing_ = true;
  armTimer(writeDeadline_);
  if (shared_.minBodyBytes > 0 && writeWindowEnd_ == Clock::time_point::max() && exchange_ && !stream_) {
    writeWindowEnd_ = deadlineAfter(Clock::now(), kWriteWindowFactor * shared_.minBodyWindow);
    writeWindowBytes_ = bytesWritten_;
    armTimer(writeWindowEnd_);
  }
  transport_->write(writeBuffers_, self<H1Session>());
}

// Reads one piece of a handed-over body on the worker pool, ahead of need but bounded: if
// kSourcePiece or more bytes are queued before the source, the next read waits.
void H1Session::fetchSource() {
  if (sourceReading_) return;
  size_t ahead = 0;
  for (const auto& item : writes_) {
    if (!item.source) {
      ahead += item.head.size() + item.body.size();
      continue;
    }
    if (ahead >= kSourcePiece) return;
    sourceReading_ = true;
    readSourcePiece(io_, *shared_.workers, item.network, item.source, item.sourceLeft,
                    [s = self<H1Session>()](std::string piece, bool failed) {
                      s->sourceRead(std::move(piece), failed);
                    });
    return;
  }
}

void H1Session::sourceRead(std::string piece, bool failed) {
  sourceReading_ = false;
  if (closed_) return;
  // One source read runs at a time and the first source in the queue is the one read, so the first
  // found here is the one this piece belongs to.
  auto at = std::find_if(writes_.begin(), writes_.end(), [](const H1Item& item) { return item.source != nullptr; });
  if (at == writes_.end()) return;
  // A content shorter than it said cannot finish its framing.
  if (failed) return closeNow("http: the response body ended before its length");
  // The piece goes in front of its source, which keeps the order. With 100 bytes left, a piece of
  // 60 leaves the source with 40, and a further piece of 40 removes it.
  at->sourceLeft -= static_cast<int64_t>(piece.size());
  H1Item item = h1BodyItem(std::move(piece), at->sourceChunked);
  item.unsent = item.body.size();
  item.network = requestNetwork_;
  unsent_.add(item.network, item.unsent);
  writes_.insert(at, std::move(item));
  if (at->sourceLeft <= 0) writes_.erase(at);
  // While a write runs, the following piece is fetched already, so it can be ready when the socket
  // is.
  if (writing_) return fetchSource();
  startWrite();
}

void H1Session::onWrite(const error_code& ec, size_t n) {
  writing_ = false;
  bytesWritten_ += n;
  // closeNow leaves the items alone while a write still uses their memory; they are freed here.
  if (closed_) {
    writes_.clear();
    return;
  }
  if (ec) return closeNow("http: write failed");
  for (size_t i = 0; i < writingItems_ && !writes_.empty(); ++i) {
    H1Item& item = writes_.front();
    unsent_.remove(item.network, item.unsent);
    // Gives the bytes back to the response's window, on which a handler in sendPiece may be
    // waiting.
    if (item.counted > 0 && exchange_) exchange_->written(item.counted);
    if (item.last) {
      lastWritten_ = true;
      closeAfter_ = closeAfter_ || item.close;
    }
    writes_.pop_front();
  }
  writingItems_ = 0;
  advance();
}

// One timer serves the different deadlines and is moved to an earlier time, not to a later one:
// armed for 10 s, a request for 30 s changes nothing and one for 5 s rearms it. The generation
// number makes the replaced wait harmless.
void H1Session::armTimer(Clock::time_point at) {
  if (at == Clock::time_point::max() || closed_) return;
  if (timerArmed_ && timerAt_ <= at) return;
  timerArmed_ = true;
  timerAt_ = at;
  uint64_t generation = ++timerGeneration_;
  timer_.expires_at(at);
  timer_.async_wait([s = self<H1Session>(), generation](const error_code& ec) { s->onTimer(generation, ec); });
}

void H1Session::onTimer(uint64_t generation, const error_code&) {
  if (closed_ || generation != timerGeneration_) return;
  timerArmed_ = false;
  // A direct answer is taken in before the deadlines are judged, or a request already answered
  // would be measured as if still running.
  if (phase_ == Phase::Exchange && absorbDirect()) {
    advance();
    if (closed_) return;
  }
  auto now = Clock::now();
  auto readLimit = phase_ == Phase::Linger ? lingerDeadline_ : readDeadline_;
  if (reading_ && readTimed_ && now >= readLimit) return closeNow("i/o timeout");
  if (writing_ && now >= writeDeadline_) return closeNow("i/o timeout");
  if (phase_ == Phase::Linger && now >= lingerDeadline_) return closeNow("");
  if (!writeRateKept(now)) return;
  if (!bodyRateKept(now)) {
    // The handler hears of it through its body; the answer closes.
    advance();
    if (closed_) return;
  }
  if (!writing_ && !writes_.empty()) {
    startWrite();
    if (closed_) return;
  }
  // Since armTimer dropped the later times it was asked for, the nearest one is worked out anew
  // from the present state. Deadlines that do not matter now are left at max(), which arms
  // nothing.
  auto next = Clock::time_point::max();
  if (reading_ && readTimed_) next = std::min(next, readLimit);
  if (writing_) next = std::min(next, writeDeadline_);
  if (phase_ == Phase::Linger) next = std::min(next, lingerDeadline_);
  next = std::min(next, rateWindowEnd_);
  next = std::min(next, writeWindowEnd_);
  if (!writing_ && !writes_.empty()) next = std::min(next, writes_.front().notBefore);
  if (phase_ == Phase::Exchange) {
    std::lock_guard lock(directMu_);
    if (directOpen_) next = std::min(next, deadlineAfter(now, shared_.idleLimit()));
  }
  armTimer(next);
}

// Sends the end of the answer, then reads and discards for up to 500 ms or until the client
// closes. The exchange, stream and body slot are let go first, so lingering holds up no other
// request.
void H1Session::lingerClose() {
  if (closed_) return;
  phase_ = Phase::Linger;
  if (stream_) {
    auto stream = std::move(stream_);
    stream->end();
  }
  exchange_.reset();
  if (pipe_ && !bodyDone_) pipe_->failWith(Error("http: connection closed"));
  releaseBodySlot();
  transport_->shutdownSend();
  lingerDeadline_ = Clock::now() + kH1LingerTime;
  armTimer(lingerDeadline_);
  // A watch started without a time limit now falls under the linger deadline.
  if (reading_) readTimed_ = true;
  advance();
}

// The one way to close the socket, made to run once by closed_. Direct writes are stopped before
// the transport closes, as a worker could otherwise write to a descriptor number that already
// belongs to another connection.
void H1Session::closeNow(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  closeDirect();  // no worker writes into the socket once it is closed
  if (stream_) stream_->disableDirect();
  transport_->close();
  timer_.cancel();
  // Counted as closed before anyone hears of it, so that OnClose sees
  // the connection gone.
  withdraw();
  shared_.connectionClosed(clientNetwork_);
  unsent_.clear();
  readingAhead_ = false;
  releaseBodySlot();
  if (pipe_ && !bodyDone_) pipe_->failWith(Error(reason.empty() ? std::string("unexpected EOF") : std::string(reason)));
  if (exchange_) {
    // The response hears of the loss before the session lets go of it, so a handler still running
    // learns that its client is gone.
    exchange_->connectionLost();
    exchange_.reset();
  }
  if (stream_) {
    auto stream = std::move(stream_);
    stream->end();
  }
  if (!writing_) writes_.clear();
}

bool H1Session::writeDirect(H1Item& item) {
  // Held across the system call: closeNow takes the same lock in closeDirect and therefore cannot
  // close the socket in the middle of it.
  std::lock_guard lock(directMu_);
  if (!directOpen_) return false;
  // One attempt per request. Whatever its outcome, later items go through the queue.
  directOpen_ = false;
  iovec parts[2];
  int count = 0;
  if (!item.head.empty()) parts[count++] = {item.head.data(), item.head.size()};
  if (!item.body.empty()) parts[count++] = {item.body.data(), item.body.size()};
  size_t total = item.head.size() + item.body.size();
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  // MSG_DONTWAIT keeps a slow client from blocking the worker, and MSG_NOSIGNAL turns a closed
  // peer into an error instead of SIGPIPE. On an error nothing is cut off and the queued write
  // meets it again.
  ssize_t sent = ::sendmsg(transport_->socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0 && static_cast<size_t>(sent) == total) {
    directDone_ = true;
    directDoneAt_ = Clock::now();
    return true;
  }
  if (sent > 0) {
    // The socket took part of it: the rest goes the usual way.
    size_t n = static_cast<size_t>(sent);
    // With a head of 200 bytes, a body of 1000 and 500 sent, the whole head and 300 bytes of the
    // body are removed, leaving 700 to queue.
    size_t fromHead = std::min(n, item.head.size());
    item.head.erase(0, fromHead);
    item.body.erase(0, n - fromHead);
  }
  return false;
}

// Brings an answer written by the worker into the I/O thread's state, as onWrite does for queued
// ones. It answers true once per such answer, and the caller then has to advance.
bool H1Session::absorbDirect() {
  Clock::time_point at;
  {
    std::lock_guard lock(directMu_);
    if (!directDone_) return false;
    directDone_ = false;
    at = directDoneAt_;
  }
  lastWritten_ = true;
  responseEnd_ = at;
  responseEndKnown_ = true;
  return true;
}

void H1Session::closeDirect() {
  std::lock_guard lock(directMu_);
  directOpen_ = false;
}

void H1Session::switchToHttp2() {
  // Set without closeNow, because the socket lives on in the HTTP/2 session along with the bytes
  // already read. connectionClosed is not called here for the same reason.
  closed_ = true;
  timer_.cancel();
  withdraw();
  auto next = std::make_shared<H2Session>(shared_, io_, std::move(transport_), std::move(input_));
  next->start();
}

// --- shutdown --------------------------------------------------------------

void H1Session::beginShutdown() {
  shutdownRequested_ = true;
  if (closed_) return;
  // An answer the worker already wrote may have left the connection idle, which the test below can
  // see after the exchange is finished.
  if (phase_ == Phase::Exchange && absorbDirect()) {
    advance();
    if (closed_) return;
  }
  // A connection between requests closes at once. A request already begun is served, and
  // finishExchange closes after it.
  if (phase_ == Phase::Header && !parser_ && input_.empty()) return closeNow("");
  if (stream_) stream_->Close();
}

// Asks the handler and the stream to stop but leaves the connection open, so an answer can still
// be sent.
void H1Session::cancelBase() {
  if (closed_) return;
  if (exchange_) exchange_->cancel();
  if (stream_) stream_->Close();
}

void H1Session::forceClose() { closeNow("http: Server closed"); }

}  // namespace qs::apis::server
