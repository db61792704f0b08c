// Fan-out load of the realtime API: holds N event streams on one epoll
// thread, subscribes each to a collection, then creates records and
// measures, per round, the time from the create's answer to the event's
// arrival on the last stream. Used by scripts/bench-realtime.
//
//   realtime_fanout HOST PORT N COLLECTION ROUNDS SERVER_PID ROOT_TOKEN [USERS]
//
// With USERS > 0 the streams are signed in as that many distinct users
// (created in the "users" collection first), round-robin. Prints one
// "key value" line per figure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Opens many event streams, subscribes them over separate HTTP connections and times how long a
// created record takes to reach the last of them. The main thread first drives the connects
// through one epoll set, then worker threads post the subscriptions using the client ids taken
// from the streams. After that the sockets move to several reader threads, which count arrivals
// and publish the last arrival time through atomics. The main thread starts a round by creating a
// record and waits on that time. The server address set here is filled in by main before the first
// dial.
sockaddr_in g_addr{};

// The server holds at most 64 realtime streams per client address: on
// loopback the streams leave from 127.0.0.2 to 127.0.0.201, 50 of 10,000
// on each, so that the load is that of many clients, as it measures.
constexpr int kFromAddresses = 200;

// `from` >= 0 picks the loopback address the connection leaves from.
int dial(bool blocking, int from = -1) {
  int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (from >= 0 && (ntohl(g_addr.sin_addr.s_addr) >> 24) == 127) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(2 + from % kFromAddresses));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  // A non-blocking connect normally reports EINPROGRESS; its outcome shows up later as an epoll
  // event, so it is no failure here.
  if (connect(fd, reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops because write may take only part of the data. An interrupted call is repeated; any other
// error, including EAGAIN on a non-blocking socket, returns false with part of the text possibly
// sent.
bool writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One keep-alive HTTP/1.1 client on a blocking socket; answers with a
// Content-Length body (what the API's JSON and 204 answers carry).
struct HttpClient {
  int fd = -1;
  // Bytes received but not yet consumed; they carry over between answers on the same connection.
  std::string buf;
  int from = -1;  // the loopback address it leaves from, as dial's

  ~HttpClient() {
    if (fd >= 0) close(fd);
  }
  // The status and the body; status 0 on a transport failure.
  std::pair<int, std::string> call(const std::string& method, const std::string& path, const std::string& body,
                                   const std::string& token = "") {
    // The second attempt covers a kept-alive connection that the server has closed in the
    // meantime: the write or the read fails, the socket is dropped and the request goes out on a
    // new one.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd < 0) {
        fd = dial(true, from);
        // Remains of the old connection must not be taken for the start of the new one's answer.
        buf.clear();
        if (fd < 0) return {0, ""};
      }
      std::string req = method + " " + path + " HTTP/1.1\r\nHost: bench\r\n";
      if (!token.empty()) req += "Authorization: " + token + "\r\n";
      // A POST without a body still announces length 0, so the server knows that nothing follows.
      if (!body.empty() || method == "POST") {
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      }
      req += "\r\n" + body;
      if (!writeAll(fd, req)) {
        close(fd);
        fd = -1;
        continue;
      }
      auto res = readResponse();
      if (res.first == 0) {
        close(fd);
        fd = -1;
        continue;
      }
      return res;
    }
    return {0, ""};
  }

  // Reads until the blank line that ends the head, then until the announced body is complete. End
  // of stream or a read error gives status 0, on which call drops the connection.
  std::pair<int, std::string> readResponse() {
    char tmp[65536];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return {0, ""};
      buf.append(tmp, static_cast<size_t>(n));
    }
    // The status follows "HTTP/1.1 ", which is 9 characters long.
    int status = std::atoi(buf.c_str() + 9);
    size_t length = 0;
    std::string head = buf.substr(0, headEnd);
    // Header names are case-insensitive, so the head is lowered before the search.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Skips the 15 characters of the name; strtoul passes over the blank after it. Without the
    // header the length stays 0, which suits a 204.
    if (auto p = head.find("content-length:"); p != std::string::npos) length = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    // With the head ending at 120 and a length of 30, the answer is whole at 154 bytes: the 4 are
    // the blank line's CR LF pairs.
    while (buf.size() < headEnd + 4 + length) {
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) return {0, ""};
      buf.append(tmp, static_cast<size_t>(n));
    }
    std::string body = buf.substr(headEnd + 4, length);
    buf.erase(0, headEnd + 4 + length);
    return {status, body};
  }
};

// A plain text search, not a parser: it expects no blanks around the colon, takes the first match
// at whatever depth and does not undo escapes. A missing key gives an empty string, which callers
// treat as failure. It also works on raw event-stream text, where the JSON sits among other lines.
std::string jsonText(const std::string& json, const std::string& key) {
  const std::string needle = "\"" + key + "\":\"";
  auto p = json.find(needle);
  if (p == std::string::npos) return "";
  p += needle.size();
  return json.substr(p, json.find('"', p) - p);
}

// Reads the resident size that Linux reports in kB; atol skips the padding before the number.
// Gives -1 if the process or the line is not found.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Stream {
  // -1 when the connect failed or the stream has been closed; loops skip such entries.
  int fd = -1;
  std::string buf;     // until the client id is known
  // Empty until the connect event has been read; a stream without it is not subscribed.
  std::string id;
  std::string tail;    // the end of the last read, for patterns split across reads
  int events = 0;      // record events seen
};

// Matches the end of a create message, so it relies on "action" being the last key of the object
// and on JSON without blanks.
const std::string kPattern = "\"action\":\"create\"}";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: %s HOST PORT N COLLECTION ROUNDS SERVER_PID ROOT_TOKEN [USERS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const int n = std::atoi(argv[3]);
  const std::string collection = argv[4];
  const int rounds = std::atoi(argv[5]);
  const int serverPid = std::atoi(argv[6]);
  const std::string rootToken = argv[7];
  const int users = argc > 8 ? std::atoi(argv[8]) : 0;
  g_addr.sin_family = AF_INET;
  g_addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a numeric IPv4 address only; host names are not resolved.
  inet_pton(AF_INET, argv[1], &g_addr.sin_addr);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Each stream needs a descriptor of its own, so the soft limit is raised to the hard one, which
  // needs no privilege.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  // Users and their tokens.
  std::vector<std::string> tokens;
  {
    HttpClient api;
    for (int u = 0; u < users; ++u) {
      // The process id keeps the addresses of repeated runs against one server apart.
      const std::string email = "fan" + std::to_string(u) + "_" + std::to_string(getpid()) + "@example.com";
      auto made = api.call("POST", "/api/collections/users/records",
                           "{\"email\":\"" + email + "\",\"password\":\"pass-12345678\",\"passwordConfirm\":\"pass-12345678\"}",
                           rootToken);
      if (made.first != 200) {
        std::fprintf(stderr, "user create: %d %s\n", made.first, made.second.c_str());
        return 1;
      }
      auto signedIn = api.call("POST", "/api/collections/users/auth-with-password",
                               "{\"identity\":\"" + email + "\",\"password\":\"pass-12345678\"}");
      tokens.push_back(jsonText(signedIn.second, "token"));
      if (tokens.back().empty()) {
        std::fprintf(stderr, "sign-in: %d %s\n", signedIn.first, signedIn.second.c_str());
        return 1;
      }
    }
  }

  // Taken after the sign-ins, so that their memory is not charged to the streams.
  const long rssBefore = rssKiB(serverPid);

  // All streams at once.
  int ep = epoll_create1(0);
  // Sized once and never resized: epoll events carry an index into it, and threads hold references
  // to its elements.
  std::vector<Stream> streams(static_cast<size_t>(n));
  const std::string get = "GET /api/realtime HTTP/1.1\r\nHost: bench\r\nAccept: text/event-stream\r\n\r\n";
  int refused = 0;
  const auto connectStart = Clock::now();
  for (int i = 0; i < n; ++i) {
    int fd = dial(false, i);
    if (fd < 0) {
      ++refused;
      continue;
    }
    streams[static_cast<size_t>(i)].fd = fd;
    epoll_event ev{};
    // Writable signals that the connect has finished; readable brings the answer.
    ev.events = EPOLLOUT | EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }
  // Send the GETs as the connects complete, then read the connect events.
  std::vector<bool> sent(static_cast<size_t>(n), false);
  int connected = 0;
  int closed = 0;
  std::vector<epoll_event> evs(4096);
  char rbuf[65536];
  const auto connectDeadline = Clock::now() + std::chrono::seconds(60);
  // Ends once each stream is counted as connected, closed or refused, or after 60 seconds. The
  // one-second wait below lets the deadline be checked even when nothing happens.
  while (connected + closed + refused < n && Clock::now() < connectDeadline) {
    int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 1000);
    for (int e = 0; e < k; ++e) {
      auto& s = streams[evs[e].data.u32];
      if (s.fd < 0) continue;
      if ((evs[e].events & EPOLLOUT) && !sent[evs[e].data.u32]) {
        sent[evs[e].data.u32] = true;
        if (!writeAll(s.fd, get)) {
          close(s.fd);
          s.fd = -1;
          ++closed;
          continue;
        }
        // Epoll is level-triggered here, so an idle writable socket would wake the loop
        // constantly; from now on only input matters.
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = evs[e].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
      }
      // Hang-ups and errors go through read as well, whose result then closes the stream.
      if (evs[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        ssize_t got = ::read(s.fd, rbuf, sizeof rbuf);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          close(s.fd);
          s.fd = -1;
          ++closed;
          continue;
        }
        s.buf.append(rbuf, static_cast<size_t>(got));
        // The connect event may arrive in pieces or after the headers alone, so the search runs
        // over all that has been gathered.
        if (s.id.empty()) {
          s.id = jsonText(s.buf, "clientId");
          if (!s.id.empty()) {
            ++connected;
            s.buf.clear();
          }
        }
      }
    }
  }
  const double connectSeconds = std::chrono::duration<double>(Clock::now() - connectStart).count();
  std::printf("clients %d\nconnected %d\nrefused %d\nclosed_while_connecting %d\nconnect_all_s %.2f\n", n, connected,
              refused, closed, connectSeconds);
  std::fflush(stdout);

  // Subscriptions, from a few keep-alive connections, each from the
  // address of the streams it subscribes (the server takes a stream's
  // subscriptions only from its own address).
  std::atomic<int> next{0};
  std::atomic<int> subscribed{0};
  {
    std::vector<std::thread> workers;
    for (int w = 0; w < 16; ++w) {
      workers.emplace_back([&] {
        // Each worker claims a source address, not a stream, and no two get the same one. With
        // 1000 streams, address 3 covers streams 3, 203, 403, 603 and 803, which dial bound to the
        // same loopback address.
        for (int a = next++; a < std::min(n, kFromAddresses); a = next++) {
          HttpClient api;
          api.from = a;
          for (int i = a; i < n; i += kFromAddresses) {
            auto& s = streams[static_cast<size_t>(i)];
            if (s.id.empty()) continue;
            // With 3 users, stream 7 gets the token of user 1. Without users the stream stays
            // anonymous.
            const std::string token = tokens.empty() ? "" : tokens[static_cast<size_t>(i) % tokens.size()];
            auto res = api.call("POST", "/api/realtime",
                                "{\"clientId\":\"" + s.id + "\",\"subscriptions\":[\"" + collection + "\"]}", token);
            if (res.first == 204) ++subscribed;
          }
        }
      });
    }
    for (auto& w : workers) w.join();
  }
  std::printf("subscribed %d\n", subscribed.load());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rssIdle = rssKiB(serverPid);
  // Growth is spread over the subscribed streams: 50,000 KiB more for 10,000 of them prints 5120
  // bytes. With none the figure is 0, which avoids dividing by zero.
  std::printf("server_rss_before_kib %ld\nserver_rss_idle_kib %ld\nrss_per_idle_client_bytes %.0f\n", rssBefore, rssIdle,
              subscribed.load() > 0 ? (rssIdle - rssBefore) * 1024.0 / subscribed.load() : 0.0);
  std::fflush(stdout);

  // Rounds: the reader thread notes when the last stream got the event.
  std::atomic<int> seen{0};
  std::atomic<int> target{0};
  // Clock ticks of the last arrival; 0 means that the round is still open.
  std::atomic<int64_t> lastArrival{0};
  std::atomic<bool> stop{false};
  // Several reader threads, each with its own epoll set, so the client's
  // reading does not become the figure being measured.
  const int readers = 4;
  std::vector<int> eps;
  for (int r = 0; r < readers; ++r) eps.push_back(epoll_create1(0));
  for (int i = 0; i < n; ++i) {
    auto& s = streams[static_cast<size_t>(i)];
    if (s.fd < 0) continue;
    // Moves the stream to the set of one reader, stream 6 to reader 2. As only that thread touches
    // it during the rounds, its fields need no lock.
    epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(eps[static_cast<size_t>(i % readers)], EPOLL_CTL_ADD, s.fd, &ev);
  }
  std::vector<std::thread> readerThreads;
  for (int r = 0; r < readers; ++r) {
    readerThreads.emplace_back([&, myEp = eps[static_cast<size_t>(r)]] {
      std::vector<epoll_event> events(4096);
      std::vector<char> buffer(65536);
      // The 50 ms wait bounds how long a reader takes to notice the stop flag.
      while (!stop.load()) {
        int k = epoll_wait(myEp, events.data(), static_cast<int>(events.size()), 50);
        for (int e = 0; e < k; ++e) {
          auto& s = streams[events[e].data.u32];
          if (s.fd < 0) continue;
          // Reads until the socket is drained; EAGAIN is the normal way out, while end of stream
          // or another error closes it.
          for (;;) {
            ssize_t got = ::read(s.fd, buffer.data(), buffer.size());
            if (got <= 0) {
              if (got == 0 || errno != EAGAIN) {
                close(s.fd);
                s.fd = -1;
              }
              break;
            }
            std::string text = s.tail;
            text.append(buffer.data(), static_cast<size_t>(got));
            int found = 0;
            for (size_t p = text.find(kPattern); p != std::string::npos; p = text.find(kPattern, p + 1)) ++found;
            // Keeps one character less than the pattern, 17 of 18: enough to complete a split
            // match, too little to count a whole one twice.
            s.tail = text.size() >= kPattern.size() ? text.substr(text.size() - (kPattern.size() - 1)) : text;
            if (found > 0) {
              s.events += found;
              // Counts reads that held a match, not matches, so two events in one read add one.
              // The increment is atomic, so exactly one thread sees the target reached and stores
              // the time.
              if (++seen == target.load()) lastArrival.store(Clock::now().time_since_epoch().count());
            }
          }
        }
      }
    });
  }

  const int expected = subscribed.load();
  std::vector<double> fromAnswer;
  std::vector<double> fromRequest;
  HttpClient creator;
  int missed = 0;
  for (int r = 0; r < rounds; ++r) {
    // The reset must come before the request, because events can arrive before the create is
    // answered.
    seen.store(0);
    lastArrival.store(0);
    target.store(expected);
    const auto sentAt = Clock::now();
    auto res = creator.call("POST", "/api/collections/" + collection + "/records", "{\"title\":\"round " + std::to_string(r) + "\"}",
                            rootToken);
    const auto answeredAt = Clock::now();
    if (res.first != 200) {
      std::fprintf(stderr, "create: %d %s\n", res.first, res.second.c_str());
      break;
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (lastArrival.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(200));
    // A round that ran out of time is counted as missed and leaves no sample, so it does not show
    // in the latency figures.
    if (lastArrival.load() == 0) {
      ++missed;
      std::fprintf(stderr, "round %d: %d of %d events\n", r, seen.load(), expected);
      continue;
    }
    const Clock::time_point last{Clock::duration(lastArrival.load())};
    // Can be negative, when the last event overtook the answer; the figure from the request
    // cannot.
    fromAnswer.push_back(std::chrono::duration<double, std::milli>(last - answeredAt).count());
    fromRequest.push_back(std::chrono::duration<double, std::milli>(last - sentAt).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The readers must have ended before the sockets are closed below, as they read and close the
  // same descriptors.
  stop.store(true);
  for (auto& t : readerThreads) t.join();

  auto report = [](const char* name, std::vector<double> v) {
    if (v.empty()) {
      std::printf("%s_p50_ms -\n%s_max_ms -\n", name, name);
      return;
    }
    // Sorts its own copy. The median is the upper one for an even count: of 10 values, the sixth
    // smallest.
    std::sort(v.begin(), v.end());
    std::printf("%s_p50_ms %.2f\n%s_max_ms %.2f\n", name, v[v.size() / 2], name, v.back());
  };
  std::printf("rounds %zu\nmissed_rounds %d\n", fromAnswer.size(), missed);
  report("last_event_after_answer", fromAnswer);
  report("last_event_after_request", fromRequest);
  std::printf("server_rss_after_kib %ld\n", rssKiB(serverPid));
  for (auto& s : streams) {
    if (s.fd >= 0) close(s.fd);
  }
  return 0;
}
