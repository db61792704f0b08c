/*
 * Sends HTTP requests through libcurl and returns each response as soon as its headers are in,
 * leaving the body to be pulled by the caller. Every request has its own easy and multi handle and
 * no thread behind it: data moves while Do() or a body's Read() runs pump(), and libcurl then
 * calls back to fill the status, headers and buffer. The body owns the transfer, so closing it
 * ends the request. Transfers of one client share its connection, DNS and TLS session caches under
 * locks.
 */
#include "framework/tools/filesystem/s3/curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>

#include <fmt/format.h>

#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::s3 {

namespace curl_detail {

using Clock = std::chrono::steady_clock;

void initOnce() {
  osutils::initCurlGlobal();
}

// Connection and DNS caches shared by every transfer of one client.
class Share {
 public:
  // Transfers on different threads use these caches at once, so the lock callbacks are installed
  // before any kind of data is shared. libcurl keeps the pointer to this object, which is why it
  // can be neither copied nor moved.
  Share() : sh_(curl_share_init()) {
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that an easy handle still uses. Each Transfer holds a
  // shared_ptr to it and cleans up its easy handle first, so this runs after the last one is gone.
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  [[nodiscard]] CURLSH* get() const { return sh_; }

 private:
  // Each kind of data has its own mutex, so a DNS lookup does not block the connection cache. The
  // requested access mode is ignored: shared access locks exclusively too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::array<std::mutex, kLocks> mu_;
};

// One request on its own multi handle, driven by the thread that waits on
// it: Do() until the headers are in, then each Read() of the body.
class Transfer {
 public:
  Transfer(const CurlOptions& options, std::shared_ptr<Share> share, Request req)
      : options_(options), share_(std::move(share)), req_(std::move(req)) {}

  // The order matters. Resetting the stop callback waits for one that is running on another
  // thread, so no wakeup can reach a freed multi handle. The easy handle leaves the multi before
  // either is freed, and the header list goes last because libcurl does not copy it. Null checks
  // cover a start() that failed halfway.
  ~Transfer() {
    wake_.reset();
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (headerList_) curl_slist_free_all(headerList_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Status start() {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return fail(describe("cannot set up the transfer"));
    setupEasy();
    curl_multi_add_handle(multi_, easy_);
    // A context that can never be cancelled needs no callback. If the stop was already requested,
    // the callback runs right here, and pump() then finds the context's error.
    if (req_.Ctx.StopToken().stop_possible()) {
      wake_.emplace(req_.Ctx.StopToken(), Waker{multi_});
    }
    return ok();
  }

  // Until the final status line and its headers are in.
  Status waitHeaders() { return pump([this] { return headersDone_; }); }

  [[nodiscard]] int status() const { return status_; }
  Headers takeHeaders() { return std::move(headers_); }

  // Serves buffered bytes first and drives the transfer only when there are none. With 10000 bytes
  // buffered and room for 7000, two calls return 7000 and 3000, and the third waits for more. A
  // result of 0 means the end of the body, or that `out` was empty.
  Result<size_t> read(std::span<char> out) {
    if (out.empty()) return size_t{0};
    if (buf_.size() == bufOff_) {
      resume();
      QS_TRY(pump([this] { return buf_.size() > bufOff_; }));
      // pump() succeeded without new bytes, so the transfer has finished and the body is complete.
      if (buf_.size() == bufOff_) return size_t{0};
    }
    const size_t n = std::min(out.size(), buf_.size() - bufOff_);
    std::memcpy(out.data(), buf_.data() + bufOff_, n);
    bufOff_ += n;
    if (bufOff_ == buf_.size()) {
      buf_.clear();
      bufOff_ = 0;
    }
    return n;
  }

 private:
  // curl_multi_wakeup may be called from any thread, unlike the other calls on a multi handle, so
  // the thread that requests the stop can use it to interrupt the poll.
  struct Waker {
    CURLM* multi;
    void operator()() const { curl_multi_wakeup(multi); }
  };

  void setupEasy() {
    curl_easy_setopt(easy_, CURLOPT_URL, req_.URL.c_str());
    curl_easy_setopt(easy_, CURLOPT_SHARE, share_->get());
    // Keeps libcurl from using signals for timeouts, which would not work in a process with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Without this libcurl would resolve "a/../b" to "b", which is another key and no longer the
    // path that was signed.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    // The signature holds for one host and path, so a redirect is handed to the caller as the
    // answer.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.ConnectTimeout.count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_.data());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

    const std::string& m = req_.Method;
    if (m == "HEAD") {
      // Also tells libcurl not to wait for the body that the Content-Length of a HEAD answer
      // announces.
      curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (m == "PUT" || m == "POST" || !req_.Body.empty()) {
      // Every PUT and POST carries a Content-Length, 0 for no body.
      curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req_.Body.size()));
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      // Lets libcurl rewind the body when it has to send the request again, for instance after a
      // reused connection turned out to be dead.
      curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
      curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
      // An upload goes out as PUT by default, so any other method has to be named.
      if (m != "PUT") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    for (const auto& [name, value] : req_.Header.All()) {
      // libcurl writes the length of the body it sends itself.
      if (textfmt::equalFoldAscii(name, "Content-Length")) continue;
      std::string line = name;
      // "Name;" is libcurl's spelling of a header with an empty value.
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    // No "Expect: 100-continue" round trip before bodies.
    headerList_ = curl_slist_append(headerList_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    t->progress_++;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each status line starts a new answer, so what an interim one left is dropped. After
    // "HTTP/1.1 100 Continue" the blank line does not finish the headers, since 100 is below 200;
    // "HTTP/1.1 404 Not Found" then gives 4, 40, 404, and its blank line does.
    if (line.starts_with("HTTP/")) {
      t->headers_ = Headers();
      const size_t sp = line.find(' ');
      t->status_ = 0;
      for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && line[i] >= '0' &&
                                                                            line[i] <= '9';
           ++i) {
        t->status_ = t->status_ * 10 + (line[i] - '0');
      }
    } else if (line.empty()) {
      if (t->status_ >= 200) t->headersDone_ = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
      // A folded continuation of the previous header.
      if (!t->headers_.All().empty()) {
        Headers::Entry last = t->headers_.All().back();
        t->headers_.Del(last.first);
        last.second += ' ';
        last.second += textfmt::trimSpace(line);
        t->headers_.Add(last.first, std::move(last.second));
      }
    } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
      // The split is at the first colon, so a value may contain colons of its own, as a time of
      // day does. Lines without a colon are ignored.
      t->headers_.Add(std::string(textfmt::trimSpace(line.substr(0, colon))),
                      std::string(textfmt::trimSpace(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    t->headersDone_ = true;
    // Holds back a server that is faster than the reader. The chunk is not consumed: libcurl keeps
    // it and delivers it again after resume(). The check comes before the append, so the buffer
    // can pass the limit by up to one chunk.
    if (t->buf_.size() - t->bufOff_ >= kBodyBufferLimit) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->buf_.append(data, len);
    t->progress_++;
    return len;
  }

  // Hands out the next part of the request body; returning 0 once all of it is sent marks the end.
  static size_t onRead(char* out, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = std::min(size * n, t->req_.Body.size() - t->sent_);
    std::memcpy(out, t->req_.Body.data() + t->sent_, len);
    t->sent_ += len;
    if (len) t->progress_++;
    return len;
  }

  static int onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > t->req_.Body.size()) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    t->sent_ = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  void resume() {
    if (!paused_) return;
    // The flag is cleared first because curl_easy_pause may deliver the held chunk at once, and
    // onWrite may then set it again.
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }

  // Drives the transfer until `enough` holds or the transfer ends, and fails on cancellation,
  // deadline, stall or a libcurl error. The stall clock starts anew with each call, so time the
  // caller spends between two reads does not count against the server.
  template <class Pred>
  Status pump(const Pred& enough) {
    uint64_t seen = progress_;
    Clock::time_point since = Clock::now();
    while (!enough() && !done_) {
      if (Status live = req_.Ctx.Err(); !live) return fail(Error::wrap(subject(), live.error()));
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
        return fail(describe(curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // Checked again before polling, since the work just done may have brought what was wanted
      // and waiting would only delay it.
      if (enough() || done_) break;

      const Clock::time_point now = Clock::now();
      if (progress_ != seen) {
        seen = progress_;
        since = now;
      } else if (now - since >= options_.StallTimeout) {
        return fail(describe(fmt::format("no data moved for {} ms", options_.StallTimeout.count())));
      }
      // Sleeps until the nearest limit, at most 500 ms. With a stall limit of 150 ms and 100 ms
      // already quiet, that is 50 ms. Socket activity or a wakeup ends the poll sooner.
      auto wait = std::min<Clock::duration>(std::chrono::milliseconds(500), options_.StallTimeout - (now - since));
      if (const auto& deadline = req_.Ctx.Deadline()) wait = std::min<Clock::duration>(wait, *deadline - now);
      // Rounding up turns a remaining 0.4 ms into 1 instead of 0, which would spin without
      // waiting; a deadline already past gives 0, and the next round reports it.
      const auto ms = std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(ms), nullptr);
    }
    if (done_ && result_ != CURLE_OK) {
      // The error buffer has the more precise text, but libcurl may leave it empty; then the
      // general text for the code is used.
      return fail(describe(errbuf_[0] ? std::string(errbuf_.data()) : std::string(curl_easy_strerror(result_))));
    }
    return ok();
  }

  [[nodiscard]] std::string subject() const { return fmt::format("{} {}", req_.Method, textfmt::quote(req_.URL)); }
  [[nodiscard]] Error describe(std::string_view what) const { return Error(fmt::format("{}: {}", subject(), what)); }

  CurlOptions options_;
  std::shared_ptr<Share> share_;
  Request req_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  std::optional<std::stop_callback<Waker>> wake_;

  size_t sent_ = 0;
  int status_ = 0;
  Headers headers_;
  bool headersDone_ = false;
  // Body bytes received but not yet read start at bufOff_; what lies before it has been handed
  // out.
  std::string buf_;
  size_t bufOff_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  // Grows with every header line and every piece of body sent or received. pump() only looks at
  // whether it changed, so its size has no meaning.
  uint64_t progress_ = 0;
};

// Keeps the transfer alive for as long as the body is read. Close() destroys it, even in the
// middle of the body; later reads fail, while a second Close() does nothing and succeeds.
class CurlBody final : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!t_) return fail("read of a closed response body");
    return t_->read(buf);
  }
  Status Close() override {
    t_.reset();
    return ok();
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlClient final : public HTTPClient {
 public:
  explicit CurlClient(CurlOptions options) : options_(options), share_(std::make_shared<Share>()) {}

  // Returns once the final headers are in, when part of the body may already be buffered. On an
  // early failure the local pointer destroys the transfer and frees its handles.
  Result<Response> Do(Request req) override {
    auto t = std::make_unique<Transfer>(options_, share_, std::move(req));
    QS_TRY(t->start());
    QS_TRY(t->waitHeaders());
    Response resp;
    resp.StatusCode = t->status();
    resp.Header = t->takeHeaders();
    resp.Body = std::make_unique<CurlBody>(std::move(t));
    return resp;
  }

 private:
  CurlOptions options_;
  std::shared_ptr<Share> share_;
};

}  // namespace curl_detail

std::shared_ptr<HTTPClient> NewCurlClient(CurlOptions options) {
  // Must come before the client is built, because its constructor already creates a libcurl share.
  curl_detail::initOnce();
  return std::make_shared<curl_detail::CurlClient>(options);
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  // Built on the first call, which the language makes thread-safe, and then shared by all callers
  // with the default options, so they also share its caches.
  static const std::shared_ptr<HTTPClient> client = NewCurlClient();
  return client;
}

}  // namespace qs::filesystem::s3
