#include "framework/apis/server/http2_session.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "framework/apis/server/body_pipe.h"
#include "framework/apis/server/client_network.h"
#include "framework/apis/server/memory_return.h"
#include "framework/apis/server/read_ahead.h"
#include "framework/apis/server/request_target.h"
#include "framework/apis/server/response_head.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis::server {

namespace {

constexpr uint32_t kH2MaxStreams = 250;
// Per-stream receive window: how much of a body may wait unread.
constexpr int32_t kH2StreamWindow = 256 * 1024;
constexpr int32_t kH2ConnectionWindow = 4 * 1024 * 1024;
constexpr size_t kH2WriteChunk = 64 * 1024;
constexpr size_t kH2ReadBuffer = 16 * 1024;
// Streams a client may reset per window before its connection counts as
// an attack (a page that cancels what it no longer needs stays far below).
constexpr uint32_t kH2MaxClientResets = 200;
constexpr std::chrono::seconds kH2ResetWindow{10};

H2Session* h2Of(void* user) { return static_cast<H2Session*>(user); }

int h2OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  return h2Of(user)->onBeginHeaders(frame->hd.stream_id);
}

int h2OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
               const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  return h2Of(user)->onHeader(frame->hd.stream_id, {reinterpret_cast<const char*>(name), namelen},
                              {reinterpret_cast<const char*>(value), valuelen});
}

int h2OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        return h2Of(user)->onRequestHeadersDone(frame->hd.stream_id, endStream);
      }
      if (endStream) return h2Of(user)->onBodyEnd(frame->hd.stream_id);  // trailers
      return 0;
    case NGHTTP2_DATA:
      if (endStream) return h2Of(user)->onBodyEnd(frame->hd.stream_id);
      return 0;
    case NGHTTP2_RST_STREAM:
      return h2Of(user)->onClientReset();
    default:
      return 0;
  }
}

int h2OnDataChunk(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t len, void* user) {
  return h2Of(user)->onData(stream, data, len);
}

int h2OnStreamClose(nghttp2_session*, int32_t stream, uint32_t errorCode, void* user) {
  return h2Of(user)->onStreamClose(stream, errorCode);
}

int h2OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    return h2Of(user)->onFrameSent(frame->hd.stream_id, true);
  }
  return 0;
}

ssize_t h2ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void* user) {
  return static_cast<ssize_t>(
      h2Of(user)->readBody(*static_cast<H2Session::Stream*>(source->ptr), buf, length, flags));
}

nghttp2_session_callbacks* h2Callbacks() {
  static nghttp2_session_callbacks* callbacks = [] {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, h2OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, h2OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, h2OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, h2OnDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, h2OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, h2OnFrameSend);
    return cb;
  }();
  return callbacks;
}

nghttp2_option* h2Options() {
  static nghttp2_option* options = [] {
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Window updates follow what the handlers read, so an unread body
    // holds its sender back instead of piling up here.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    return opt;
  }();
  return options;
}

}  // namespace

struct H2Session::Stream {
  int32_t id = 0;
  // The client network its body and answer bytes count for: the
  // connection's, or behind a trusted proxy the client's it names.
  std::string network;
  router::Request request;
  std::string authority;
  std::string hostHeader;
  std::string cookies;
  size_t headerBytes = 0;
  bool tooLarge = false;
  bool dispatched = false;
  bool heldForBody = false;  // its handler starts once the body is whole
  // The client waits for "100" before it sends the body: it goes when the
  // handler first reads the body, unless the final head went first.
  bool continuePending = false;
  bool continueAsked = false;  // the request carried the expectation
  bool continueSent = false;
  // The answer ended before the client, never told to send its body, sent
  // any: the stream is reset when body bytes come after all.
  bool resetOnData = false;
  // The answer ended while the client still sent a body short enough to
  // fit its window: the rest is let in and dropped, because some clients
  // read a reset right behind the answer as no answer at all.
  bool drainRest = false;
  int64_t declaredLength = -1;  // the body's Content-Length, if it gave one
  bool headSubmitted = false;
  // The body rate while its handler runs: bytes received when the current
  // window began, and its end.
  uint64_t rateWindowBytes = 0;
  Clock::time_point rateWindowEnd = Clock::time_point::max();
  // The same floor for a handler's response the client does not take.
  uint64_t bytesOut = 0;
  uint64_t writeWindowBytes = 0;
  Clock::time_point writeWindowEnd = Clock::time_point::max();
  std::shared_ptr<H2Response> exchange;
  std::shared_ptr<BodyPipe> pipe;
  // The body being read before its handler starts, with its network's
  // body slot, and the body bytes received.
  std::unique_ptr<ReadAhead> readAhead;
  uint64_t received = 0;
  bool bodyEnded = false;
  uint64_t unconsumed = 0;  // body bytes received and not given back to the window
  bool responseEnded = false;
  std::deque<std::string> out;
  size_t outOffset = 0;
  bool outEnd = false;
  bool deferred = false;
  // Body parts behind a handed-over one, in order: bytes, or a source the
  // connection reads itself (`left` bytes of it still to come).
  struct Later {
    std::string data;
    std::shared_ptr<router::ReadCloser> source;
    int64_t left = 0;
  };
  std::deque<Later> later;
  bool sourceReading = false;  // a piece of the first source is being read
  std::shared_ptr<QueuedStream> stream;
  bool streamWrote = false;
  Clock::time_point deadline = Clock::time_point::max();
};

H2Session::H2Session(ServerShared& shared, IoThread& io, std::unique_ptr<Transport> transport, ReadBuffer input)
    : Session(shared, io),
      transport_(std::move(transport)),
      timer_(io.ctx),
      input_(std::move(input)),
      unsent_(shared.clients) {
  error_code ec;
  auto peer = transport_->socket().remote_endpoint(ec);
  if (!ec) {
    remoteAddr_ = formatEndpoint(peer);
    remoteIp_ = peer.address();
  }
  nghttp2_session_server_new2(&ng_, h2Callbacks(), this, h2Options());
}

H2Session::~H2Session() {
  if (ng_ != nullptr) nghttp2_session_del(ng_);
}

void H2Session::start() {
  enroll();
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(shared_.maxHeaderBytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow);
  idleDeadline_ = deadlineAfter(Clock::now(), shared_.idleLimit());
  armTimer(idleDeadline_);
  if (!input_.empty()) {
    feed();
  } else {
    flush();
    startInput();
  }
}

H2Session::Stream* H2Session::find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// --- input -----------------------------------------------------------------

void H2Session::startInput() {
  if (reading_ || closed_) return;
  reading_ = true;
  auto [p, room] = input_.prepare(kH2ReadBuffer, kH2ReadBuffer);
  transport_->read(asio::buffer(p, room), self<H2Session>());
}

void H2Session::onRead(const error_code& ec, size_t n) {
  reading_ = false;
  if (closed_) return;
  input_.commit(n);
  if (ec) {
    // What came before the end is still handled.
    feed();
    return closeNow();
  }
  feed();
}

void H2Session::feed() {
  if (!input_.empty()) {
    ssize_t n = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(input_.data()), input_.size());
    if (n < 0) {
      afterCallbacks();
      return closeNow();
    }
    input_.consume(input_.size());
  }
  afterCallbacks();
  if (closed_) return;
  if (abusive_) {
    shared_.log(fmt::format("http2: {} reset too many streams; closing", remoteAddr_));
    // The network is worked out only here, for the rare abusive connection.
    // A trusted proxy's connection is closed but its network not shut
    // out: that would refuse every client behind it.
    if (shared_.abusePenalty.count() > 0 && remoteIp_ && !transport_->viaProxy) {
      shared_.abusers.shutOut(clientNetworkOf(*remoteIp_), Clock::now() + shared_.abusePenalty);
    }
    nghttp2_session_terminate_session(ng_, NGHTTP2_ENHANCE_YOUR_CALM);
    flush();
    return closeNow();
  }
  flush();
  if (!closed_) startInput();
}

void H2Session::afterCallbacks() {
  auto ends = std::move(toEnd_);
  toEnd_.clear();
  for (auto& s : ends) s->end();
  auto drains = std::move(toDrain_);
  toDrain_.clear();
  for (auto& s : drains) s->drained();
}

// --- nghttp2 callbacks -----------------------------------------------------

int H2Session::onBeginHeaders(int32_t id) {
  auto st = std::make_shared<Stream>();
  st->id = id;
  st->network = transport_->clientNetwork;
  nghttp2_session_set_stream_user_data(ng_, id, st.get());
  // Until the header block is whole (HEADERS, then CONTINUATION frames)
  // nothing else may come on the connection: the header timeout holds.
  st->deadline = shared_.headerDeadline(Clock::now());
  armTimer(st->deadline);
  streams_[id] = std::move(st);
  idleDeadline_ = Clock::time_point::max();
  return 0;
}

int H2Session::onHeader(int32_t id, std::string_view name, std::string_view value) {
  Stream* st = find(id);
  if (st == nullptr || st->dispatched) return 0;  // trailers are dropped
  st->headerBytes += name.size() + value.size() + 32;
  if (st->headerBytes > shared_.maxHeaderBytes) {
    st->tooLarge = true;
    return 0;
  }
  if (st->tooLarge) return 0;
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      st->request.Method = std::string(value);
    } else if (name == ":path") {
      st->request.RequestURI = std::string(value);
    } else if (name == ":authority") {
      st->authority = std::string(value);
    }
    return 0;
  }
  if (name == "host") {
    st->hostHeader = std::string(value);
  } else if (name == "cookie") {
    // Cookies may come as separate fields; handlers see one header.
    if (!st->cookies.empty()) st->cookies += "; ";
    st->cookies += value;
  } else {
    st->request.Headers.Add(name, std::string(value));
  }
  return 0;
}

int H2Session::onRequestHeadersDone(int32_t id, bool endStream) {
  Stream* st = find(id);
  if (st == nullptr || st->dispatched) return 0;
  st->dispatched = true;
  st->bodyEnded = endStream;
  if (st->tooLarge) {
    answerPlain(*st, 431);
    return 0;
  }
  router::Request& req = st->request;
  req.Proto = "HTTP/2.0";
  req.Host = !st->authority.empty() ? st->authority : st->hostHeader;
  if (!st->cookies.empty()) req.Headers.Set("Cookie", std::move(st->cookies));
  if (req.Method != "CONNECT" || !req.RequestURI.empty()) {
    auto target = parseRequestTarget(req.RequestURI, false);
    if (!target) {
      answerPlain(*st, 400);
      return 0;
    }
    req.Path = std::move(target->path);
    req.RawQuery = std::move(target->rawQuery);
  }
  req.ContentLength = endStream ? 0 : -1;
  if (!endStream) {
    if (auto length = parseContentLength(req.Headers.Get("Content-Length"))) req.ContentLength = *length;
  }
  if (const auto* expect = req.Headers.Values("Expect")) {
    if (expect->size() == 1 && textfmt::equalFoldAscii(expect->front(), "100-continue")) {
      st->continuePending = !endStream;
      st->continueAsked = !endStream;
      req.Headers.Del("Expect");
    }
  }
  req.RemoteAddr = remoteAddr_;
  req.TLS = transport_->isTLS();
  st->network = shared_.requestNetwork(transport_->viaProxy, transport_->clientNetwork, req);
  uint32_t inFlight = handlersInFlight_->load(std::memory_order_acquire);
  if (inFlight + waiting_.size() >= kH2MaxStreams) {
    // Handlers of streams the client reset go on until they return; they
    // count against the stream limit, so resets cannot pile up work.
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  if (unsent_.networkPast(st->network)) {
    // The client's network has as many answers waiting for it as it may:
    // it gets no more built until it reads them.
    answerPlain(*st, 429, "too many answer bytes not yet read by one address");
    return 0;
  }
  const int64_t length = req.ContentLength;
  st->declaredLength = length;
  if (!endStream) {
    // Every body is read before its handler starts, as over HTTP/1.1, so
    // that no worker waits on a client's network; only one declared
    // longer than the server reads ahead streams to its handler.
    st->readAhead = std::make_unique<ReadAhead>(shared_, st->network);
    const ReadAhead::Start how = st->readAhead->begin(req, length);
    if (how.way == ReadAhead::Way::Refuse) {
      st->readAhead.reset();
      answerPlain(*st, how.status, how.detail);
      return 0;
    }
    if (how.way == ReadAhead::Way::TooLong) {
      // Its route refuses it from its length; the client is never asked
      // for it, and what it sends anyway is let go.
      req.Body = st->readAhead->tooLong();
      st->continuePending = false;
    } else if (how.way == ReadAhead::Way::Stream) {
      openPipe(*st);
      req.Body = std::make_shared<PipeBody>(st->pipe);
    } else {
      st->heldForBody = true;
    }
  }
  st->deadline = deadlineAfter(Clock::now(), shared_.writeTimeout);
  armTimer(st->deadline);
  st->exchange = std::make_shared<H2Response>(shared_, std::move(req), id, self<H2Session>());
  if (st->heldForBody) {
    // No handler can ask for the body before it is here: a client that
    // waits for "100" is told to send it at once.
    if (st->continuePending) sendContinue(*st);
    watchBodyRate(*st);
    return 0;
  }
  admitStream(*st);
  return 0;
}

void H2Session::openPipe(Stream& st) {
  st.pipe = std::make_shared<BodyPipe>(static_cast<size_t>(kH2StreamWindow));
  st.pipe->wakeOnConsume = true;
  std::weak_ptr<H2Session> weak = self<H2Session>();
  st.pipe->wake = [weak, id = st.id, &ctx = io_.ctx] {
    asio::post(ctx, [weak, id] {
      if (auto s = weak.lock()) s->onConsumed(id);
    });
  };
}

void H2Session::refuseBody(Stream& st, int status, std::string_view detail) {
  st.heldForBody = false;
  st.readAhead.reset();
  if (st.headSubmitted) {
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    return;
  }
  // The answer goes out; the client's further DATA is let through and
  // the stream reset once the answer is complete.
  answerPlain(st, status, detail);
}

void H2Session::handOverBody(Stream& st) {
  st.heldForBody = false;
  openPipe(st);
  auto body = st.readAhead->handOver(st.pipe);
  if (!body) {
    st.pipe.reset();
    return refuseBody(st, 503, "too many large request bodies at once");
  }
  st.exchange->request().Body = std::move(body);
  admitStream(st);
}

void H2Session::admitStream(Stream& st) {
  if (handlersInFlight_->load(std::memory_order_acquire) >= handlerShare() ||
      unsent_.connectionPast(shared_.maxUnsentPerConnection)) {
    // One connection gets a share of the workers, not all of them, and
    // builds no more answers while its client leaves as many unread as it
    // may: its other streams wait here, so other clients are still served.
    waiting_.push_back(st.id);
    waitingCount_->fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  dispatchStream(st);
}

uint32_t H2Session::handlerShare() const {
  return static_cast<uint32_t>(std::max(2, shared_.workers->threads() / 4));
}

void H2Session::watchBodyRate(Stream& st) {
  if ((!st.pipe && !st.heldForBody) || st.bodyEnded || shared_.minBodyBytes == 0) return;
  st.rateWindowEnd = deadlineAfter(Clock::now(), shared_.minBodyWindow);
  st.rateWindowBytes = st.received;
  armTimer(st.rateWindowEnd);
}

void H2Session::sendContinue(Stream& st) {
  st.continuePending = false;
  if (st.headSubmitted || st.bodyEnded) return;
  static constexpr std::string_view kName = ":status", kValue = "100";
  nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>(kName.data())),
                reinterpret_cast<uint8_t*>(const_cast<char*>(kValue.data())), kName.size(), kValue.size(),
                NGHTTP2_NV_FLAG_NONE};
  // An interim head: the stream stays open for the final one.
  nghttp2_submit_headers(ng_, NGHTTP2_FLAG_NONE, st.id, nullptr, &nv, 1, nullptr);
  st.continueSent = true;
  // The body's rate counts from when the client was told to send it.
  watchBodyRate(st);
}

void H2Session::dispatchStream(Stream& st) {
  if (!st.pipe && !shared_.workers->admits(st.network)) {
    // The client's network has as many requests waiting for the workers
    // as it may while others are served. (A body streamed to its handler
    // is always taken: it is already on its way.)
    answerPlain(st, 429, "too many requests of one address waiting for the server", true);
    return;
  }
  if (!st.continuePending) watchBodyRate(st);
  handlersInFlight_->fetch_add(1, std::memory_order_acq_rel);
  std::weak_ptr<H2Session> weak = self<H2Session>();
  if (st.pipe) bodyHandlerStarted();
  std::shared_ptr<StreamedTurn> turn = st.readAhead ? st.readAhead->turn() : nullptr;
  io_.dispatch(*shared_.workers, st.network, [exchange = st.exchange, pipe = st.pipe, turn = std::move(turn),
                                  inFlight = handlersInFlight_, waiting = waitingCount_, weak, &ctx = io_.ctx,
                                  &shared = shared_] {
    // A stream reset while its task waited runs no handler.
    if (!exchange->gone()) exchange->serve(shared.handler);
    if (turn) turn->release();
    if (pipe) bodyHandlerDone(pipe->received());
    inFlight->fetch_sub(1, std::memory_order_acq_rel);
    if (waiting->load(std::memory_order_acquire) > 0) {
      asio::post(ctx, [weak] {
        if (auto s = weak.lock()) s->onHandlerDone();
      });
    }
  });
}

void H2Session::onHandlerDone() {
  if (closed_) return;
  while (!waiting_.empty() && handlersInFlight_->load(std::memory_order_acquire) < handlerShare() &&
         !unsent_.connectionPast(shared_.maxUnsentPerConnection)) {
    int32_t id = waiting_.front();
    waiting_.pop_front();
    waitingCount_->fetch_sub(1, std::memory_order_acq_rel);
    Stream* st = find(id);
    // A stream is marked gone only after it left streams_: one found is live.
    if (st == nullptr || !st->exchange) continue;
    dispatchStream(*st);
  }
}

int H2Session::onBodyEnd(int32_t id) {
  Stream* st = find(id);
  if (st == nullptr) return 0;
  st->bodyEnded = true;
  if (st->pipe) st->pipe->finish();
  // A streamed body's turn is free for the next one once it is all in.
  if (st->readAhead && st->readAhead->turn()) st->readAhead->turn()->release();
  if (st->heldForBody) {
    st->heldForBody = false;
    st->rateWindowEnd = Clock::time_point::max();
    st->exchange->request().Body = st->readAhead->finish();
    admitStream(*st);
  }
  return 0;
}

int H2Session::onData(int32_t id, const uint8_t* data, size_t len) {
  Stream* st = find(id);
  if (st != nullptr && st->resetOnData) {
    st->resetOnData = false;
    st->deadline = Clock::time_point::max();
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  }
  if (st != nullptr) st->received += len;
  if (st != nullptr && st->heldForBody) {
    // Stored as it comes: its window goes back at once, so the client
    // sends the rest while no handler waits for it.
    nghttp2_session_consume(ng_, id, len);
    if (auto refused = st->readAhead->append({reinterpret_cast<const char*>(data), len})) {
      refuseBody(*st, refused->status, refused->detail);
    } else if (st->readAhead->pastLimit()) {
      st->heldForBody = false;
      st->rateWindowEnd = Clock::time_point::max();
      st->exchange->request().Body = st->readAhead->tooLong();
      admitStream(*st);
    } else if (st->readAhead->full()) {
      handOverBody(*st);
    }
    return 0;
  }
  if (st == nullptr || !st->pipe || st->responseEnded) {
    // Nobody reads these bytes: their window goes back at once.
    if (st != nullptr) {
      nghttp2_session_consume(ng_, id, len);
    } else {
      nghttp2_session_consume_connection(ng_, len);
    }
    return 0;
  }
  st->pipe->push(reinterpret_cast<const char*>(data), len);
  st->unconsumed += len;
  return 0;
}

int H2Session::onClientReset() {
  auto now = Clock::now();
  if (now >= resetWindowEnd_) {
    resetWindowEnd_ = now + kH2ResetWindow;
    clientResets_ = 0;
  }
  if (++clientResets_ > kH2MaxClientResets) abusive_ = true;
  return 0;
}

int H2Session::onStreamClose(int32_t id, uint32_t) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  std::shared_ptr<Stream> st = std::move(it->second);
  streams_.erase(it);
  if (st->pipe && !st->bodyEnded) st->pipe->failWith(Error("http2: stream closed"));
  if (st->unconsumed > 0) nghttp2_session_consume_connection(ng_, st->unconsumed);
  unsent_.remove(st->network, pendingOut(*st));
  if (st->readAhead && st->readAhead->turn()) st->readAhead->turn()->release();
  if (st->exchange) st->exchange->streamClosed();
  if (st->stream) toEnd_.push_back(std::move(st->stream));
  if (streams_.empty()) {
    idleDeadline_ = deadlineAfter(Clock::now(), shared_.idleLimit());
    armTimer(idleDeadline_);
  }
  return 0;
}

int H2Session::onFrameSent(int32_t id, bool) {
  Stream* st = find(id);
  if (st == nullptr) return 0;
  st->responseEnded = true;
  st->deadline = Clock::time_point::max();
  if (st->bodyEnded) return 0;
  if (st->continueAsked && !st->continueSent && st->pipe && st->pipe->received() == 0) {
    // A client still waiting for "100" has sent nothing to stop, and some
    // read a reset right behind the answer as no answer at all. It ends
    // the stream itself; one that sends its body after all is stopped
    // then, and one that does neither within the write time is reset.
    st->resetOnData = true;
    st->deadline = deadlineAfter(Clock::now(), shared_.writeTimeout);
    armTimer(st->deadline);
    return 0;
  }
  if (st->declaredLength >= 0 && static_cast<uint64_t>(st->declaredLength) >= st->received &&
      static_cast<uint64_t>(st->declaredLength) - st->received <= static_cast<uint64_t>(kH2StreamWindow)) {
    // What is left fits the window the client has anyway: it is let in
    // and dropped, and the stream ends as the client ends it (or is reset
    // if it does not within the write time).
    st->drainRest = true;
    st->deadline = deadlineAfter(Clock::now(), shared_.writeTimeout);
    armTimer(st->deadline);
    return 0;
  }
  // The answer is complete while the client still sends more than its
  // window: stop it, and give back what it sent unread.
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
  return 0;
}

long H2Session::readBody(Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  size_t n = 0;
  while (n < length && !st.out.empty()) {
    std::string& front = st.out.front();
    size_t take = std::min(length - n, front.size() - st.outOffset);
    std::memcpy(buf + n, front.data() + st.outOffset, take);
    n += take;
    st.outOffset += take;
    if (st.outOffset == front.size()) {
      st.out.pop_front();
      st.outOffset = 0;
    }
  }
  unsent_.remove(st.network, n);
  st.bytesOut += n;
  if (n > 0 && st.exchange) st.exchange->written(n);
  // The next piece of a handed-over part is read while this one goes out.
  if (!st.later.empty()) fetchSource(st);
  if (st.out.empty()) {
    if (st.stream && st.streamWrote) {
      st.streamWrote = false;
      if (!st.outEnd) st.deadline = Clock::time_point::max();
      toDrain_.push_back(st.stream);
    }
    if (st.outEnd && st.later.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      st.deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<long>(n);
}

// --- responses -------------------------------------------------------------

void H2Session::submitHead(Stream& st, H2Head head, bool endStream) {
  st.headSubmitted = true;
  st.continuePending = false;
  std::string status = std::to_string(head.status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(head.fields.size() + 1);
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nva.push_back(nv(":status", status));
  for (const auto& [name, value] : head.fields) nva.push_back(nv(name, value));
  if (endStream && st.out.empty()) {
    nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = h2ReadBody;
  nghttp2_submit_response(ng_, st.id, nva.data(), nva.size(), &provider);
}

uint64_t H2Session::pendingOut(const Stream& st) {
  uint64_t n = 0;
  for (const auto& bytes : st.out) n += bytes.size();
  return n - std::min<uint64_t>(n, st.outOffset);
}

void H2Session::answerPlain(Stream& st, int status, std::string_view detail, bool retryLater) {
  H2Head head;
  head.status = status;
  if (retryLater) head.fields.emplace_back("retry-after", "1");
  head.fields.emplace_back("content-type", "text/plain; charset=utf-8");
  std::string body = fmt::format("{} {}", status, reasonPhrase(status));
  if (!detail.empty()) {
    body += ": ";
    body += detail;
  }
  head.fields.emplace_back("content-length", std::to_string(body.size()));
  unsent_.add(st.network, body.size());
  st.out.push_back(std::move(body));
  st.outEnd = true;
  submitHead(st, std::move(head), true);
}

void H2Session::submit(int32_t id, H2Out out) {
  asio::post(io_.ctx, [s = self<H2Session>(), id, out = std::move(out)]() mutable {
    if (s->closed_) return;
    Stream* st = s->find(id);
    if (st == nullptr) return;
    if (out.head && out.notBefore > Clock::now()) {
      // A response held back by its handler: submitted when its time
      // comes (a later piece of it only joins the stream's buffer).
      auto timer = std::make_shared<asio::steady_timer>(s->io_.ctx, out.notBefore);
      out.notBefore = {};
      timer->async_wait([s, id, timer, out = std::move(out)](const error_code&) mutable {
        s->submit(id, std::move(out));
      });
      return;
    }
    if (out.source) {
      st->later.push_back({{}, std::move(out.source), out.sourceLeft});
      s->fetchSource(*st);
    } else if (!out.data.empty()) {
      // Bytes behind a handed-over part wait for it.
      if (st->later.empty()) {
        s->queueOut(*st, std::move(out.data));
      } else {
        st->later.push_back({std::move(out.data), nullptr, 0});
      }
    }
    st->outEnd = st->outEnd || out.end;
    if (out.head) {
      s->submitHead(*st, std::move(*out.head), out.end);
    } else if (st->deferred) {
      st->deferred = false;
      nghttp2_session_resume_data(s->ng_, id);
    }
    s->flush();
  });
}

void H2Session::queueOut(Stream& st, std::string bytes) {
  unsent_.add(st.network, bytes.size());
  st.out.push_back(std::move(bytes));
  if (shared_.minBodyBytes > 0 && !st.stream && st.writeWindowEnd == Clock::time_point::max()) {
    st.writeWindowEnd = deadlineAfter(Clock::now(), kWriteWindowFactor * shared_.minBodyWindow);
    st.writeWindowBytes = st.bytesOut;
    armTimer(st.writeWindowEnd);
  }
}

void H2Session::fetchSource(Stream& st) {
  while (!st.later.empty() && !st.later.front().source) {
    queueOut(st, std::move(st.later.front().data));
    st.later.pop_front();
  }
  if (st.later.empty() || st.sourceReading) return;
  size_t ahead = 0;
  for (const auto& bytes : st.out) ahead += bytes.size();
  if (ahead - st.outOffset >= kSourcePiece) return;
  st.sourceReading = true;
  const Stream::Later& part = st.later.front();
  readSourcePiece(io_, *shared_.workers, st.network, part.source, part.left,
                  [s = self<H2Session>(), id = st.id](std::string piece, bool failed) {
                    s->sourceRead(id, std::move(piece), failed);
                  });
}

void H2Session::sourceRead(int32_t id, std::string piece, bool failed) {
  if (closed_) return;
  Stream* st = find(id);
  if (st == nullptr) return;
  st->sourceReading = false;
  if (st->later.empty() || !st->later.front().source) return;
  if (failed) {
    // A content shorter than its announced length cannot end the stream
    // well: the reset tells the client the answer is incomplete.
    st->later.clear();
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    return flush();
  }
  Stream::Later& part = st->later.front();
  part.left -= static_cast<int64_t>(piece.size());
  queueOut(*st, std::move(piece));
  if (part.left <= 0) st->later.pop_front();
  fetchSource(*st);
  if (st->deferred && (!st->out.empty() || (st->outEnd && st->later.empty()))) {
    st->deferred = false;
    nghttp2_session_resume_data(ng_, id);
  }
  flush();
}

void H2Session::resetStream(int32_t id) {
  asio::post(io_.ctx, [s = self<H2Session>(), id] {
    if (s->closed_ || s->find(id) == nullptr) return;
    nghttp2_submit_rst_stream(s->ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    s->flush();
  });
}

void H2Session::moveStreamDeadline(int32_t id, std::optional<std::chrono::steady_clock::time_point> at) {
  asio::post(io_.ctx, [s = self<H2Session>(), id, at] {
    if (s->closed_) return;
    Stream* st = s->find(id);
    if (st == nullptr || st->responseEnded) return;
    st->deadline = at.value_or(Clock::time_point::max());
    s->armTimer(st->deadline);
  });
}

std::shared_ptr<QueuedStream> H2Session::startStream(int32_t id, H2Head head, size_t maxQueued,
                                                     std::chrono::milliseconds timeout, bool bodyless) {
  std::weak_ptr<H2Session> weak = self<H2Session>();
  auto stream = std::make_shared<QueuedStream>(maxQueued, timeout, [weak, id, &io = io_] {
    io.runSoon([weak, id] {
      if (auto s = weak.lock()) s->onStreamKick(id);
    });
  });
  if (bodyless) stream->Close();
  asio::post(io_.ctx, [s = self<H2Session>(), id, head = std::move(head), stream]() mutable {
    Stream* st = s->closed_ ? nullptr : s->find(id);
    if (st == nullptr) {
      stream->end();
      return;
    }
    st->stream = stream;
    st->deadline = Clock::time_point::max();
    s->submitHead(*st, std::move(head), false);
    s->onStreamKick(id);
  });
  return stream;
}

void H2Session::onStreamKick(int32_t id) {
  if (closed_) return;
  Stream* st = find(id);
  if (st == nullptr || !st->stream) return;
  auto taken = st->stream->take();
  if (!taken.bytes.empty()) {
    if (st->out.empty()) st->deadline = deadlineAfter(Clock::now(), st->stream->writeTimeout());
    unsent_.add(st->network, taken.bytes.size());
    st->out.push_back(std::move(taken.bytes));
    st->streamWrote = true;
    armTimer(st->deadline);
  }
  if (taken.closing) st->outEnd = true;
  if (st->deferred && (!st->out.empty() || st->outEnd)) {
    st->deferred = false;
    nghttp2_session_resume_data(ng_, id);
  }
  flush();
}

void H2Session::onConsumed(int32_t id) {
  if (closed_) return;
  Stream* st = find(id);
  if (st == nullptr || !st->pipe) return;
  if (st->continuePending) {
    // The handler reads the body for the first time.
    sendContinue(*st);
    flush();
  }
  uint64_t n = st->pipe->takeConsumed();
  n = std::min(n, st->unconsumed);
  if (n == 0) return;
  st->unconsumed -= n;
  if (st->bodyEnded) {
    // The client sends nothing more on this stream: only the connection's
    // window needs the bytes back.
    nghttp2_session_consume_connection(ng_, n);
  } else {
    nghttp2_session_consume(ng_, id, n);
  }
  flush();
}

// --- output ----------------------------------------------------------------

void H2Session::flush() {
  if (writing_ || closed_) return;
  out_.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      afterCallbacks();
      return closeNow();
    }
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (out_.size() >= kH2WriteChunk) break;
  }
  afterCallbacks();
  if (closed_) return;
  if (out_.empty()) {
    if (nghttp2_session_want_read(ng_) == 0 && nghttp2_session_want_write(ng_) == 0) closeNow();
    return;
  }
  writing_ = true;
  writeDeadline_ = deadlineAfter(Clock::now(), shared_.writeTimeout);
  armTimer(writeDeadline_);
  outBuffer_ = asio::buffer(out_);
  transport_->write(std::span<const asio::const_buffer>(&outBuffer_, 1), self<H2Session>());
}

void H2Session::onWrite(const error_code& ec, size_t) {
  writing_ = false;
  if (closed_) return;
  if (ec) return closeNow();
  writeDeadline_ = Clock::time_point::max();
  // The client took answer bytes: streams paused for them may start.
  if (!waiting_.empty()) onHandlerDone();
  if (closed_) return;
  flush();
}

// --- timers ----------------------------------------------------------------

void H2Session::armTimer(Clock::time_point at) {
  if (at == Clock::time_point::max() || closed_) return;
  if (timerArmed_ && timerAt_ <= at) return;
  timerArmed_ = true;
  timerAt_ = at;
  uint64_t generation = ++timerGeneration_;
  timer_.expires_at(at);
  timer_.async_wait([s = self<H2Session>(), generation](const error_code&) { s->onTimer(generation); });
}

void H2Session::onTimer(uint64_t generation) {
  if (closed_ || generation != timerGeneration_) return;
  timerArmed_ = false;
  auto now = Clock::now();
  if (writing_ && now >= writeDeadline_) return closeNow();
  if (streams_.empty() && now >= idleDeadline_) {
    nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    flush();
    if (!closed_ && !writing_) closeNow();
    return;
  }
  auto next = Clock::time_point::max();
  if (writing_) next = std::min(next, writeDeadline_);
  if (streams_.empty()) next = std::min(next, idleDeadline_);
  bool reset = false;
  for (auto& [id, st] : streams_) {
    if (st->rateWindowEnd <= now) {
      st->rateWindowEnd = Clock::time_point::max();
      if (st->heldForBody) {
        if (st->received - st->rateWindowBytes < shared_.minBodyBytes) {
          // A body read ahead too slowly holds its slot no longer.
          refuseBody(*st, 408, "http: request body too slow");
          reset = true;
          continue;
        }
        st->rateWindowEnd = deadlineAfter(now, shared_.minBodyWindow);
        st->rateWindowBytes = st->received;
      } else if (st->pipe && !st->bodyEnded) {
        if (st->pipe->readerWaiting() && st->received - st->rateWindowBytes < shared_.minBodyBytes) {
          // Its handler waits on a body that hardly comes: the stream
          // goes, and the worker with it.
          st->pipe->failWith(Error("http: request body too slow"));
          nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          reset = true;
          continue;
        }
        st->rateWindowEnd = deadlineAfter(now, shared_.minBodyWindow);
        st->rateWindowBytes = st->received;
      }
    }
    if (st->writeWindowEnd <= now) {
      st->writeWindowEnd = Clock::time_point::max();
      if (!st->out.empty() && !st->responseEnded) {
        if (st->bytesOut - st->writeWindowBytes < shared_.minBodyBytes) {
          // The client leaves the response unread: the stream goes, and
          // the handler waiting to write more is let go.
          nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          reset = true;
          continue;
        }
        st->writeWindowEnd = deadlineAfter(now, kWriteWindowFactor * shared_.minBodyWindow);
        st->writeWindowBytes = st->bytesOut;
      }
    }
    next = std::min(next, st->rateWindowEnd);
    next = std::min(next, st->writeWindowEnd);
    if (st->resetOnData || st->drainRest) {
      if (now < st->deadline) {
        next = std::min(next, st->deadline);
        continue;
      }
      st->resetOnData = st->drainRest = false;
      st->deadline = Clock::time_point::max();
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      reset = true;
      continue;
    }
    if (st->responseEnded) continue;
    if (!st->dispatched && now >= st->deadline) {
      // A header block left incomplete holds the whole connection.
      nghttp2_session_terminate_session(ng_, NGHTTP2_PROTOCOL_ERROR);
      flush();
      return closeNow();
    }
    if (now >= st->deadline) {
      // The response outlasted its write time (or its client stopped
      // reading a stream): the stream is reset.
      st->deadline = Clock::time_point::max();
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset = true;
    } else {
      next = std::min(next, st->deadline);
    }
  }
  armTimer(next);
  if (reset) flush();
}

// --- shutdown --------------------------------------------------------------

void H2Session::closeNow() {
  if (closed_) return;
  closed_ = true;
  transport_->close();
  timer_.cancel();
  withdraw();
  shared_.connectionClosed(transport_->clientNetwork);
  unsent_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    if (st->pipe && !st->bodyEnded) st->pipe->failWith(Error("http2: connection closed"));
    if (st->exchange) st->exchange->streamClosed();
    if (st->stream) st->stream->end();
  }
}

void H2Session::beginShutdown() {
  if (closed_) return;
  if (!goingAway_) {
    goingAway_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  for (auto& [id, st] : streams_) {
    if (st->stream) st->stream->Close();
  }
  flush();
}

void H2Session::cancelBase() {
  if (closed_) return;
  for (auto& [id, st] : streams_) {
    if (st->exchange) st->exchange->cancel();
    if (st->stream) st->stream->Close();
  }
}

void H2Session::forceClose() { closeNow(); }

}  // namespace qs::apis::server
