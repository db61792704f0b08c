/*
 * Checks the parts an execution is made of, mostly one at a time and without a real runtime. Plain
 * value tests cover logs, grants, limits, retry delays, redaction, frames, blocked addresses and
 * changed fields. The frame exchange runs against a scripted thread on a socket pair, with a small
 * broker that answers each call. The group commit test uses real threads, so its checks accept any
 * order and any grouping of the entries.
 */
#include "internal/appfunction/execution.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "internal/appfunction/appfunction_test_support.h"
#include "internal/appfunction/fetch_guard.h"
#include "internal/appwebhook/transport.h"
#include "internal/appfunction/history_batch.h"
#include "internal/appfunction/queue_loop.h"
#include "internal/appfunction/redaction.h"
#include "internal/appfunction/runtime_frame.h"
#include "internal/appfunction/triggers.h"

namespace tavix::appfunction {
namespace {

using namespace std::chrono_literals;

TEST(BoundedLogs, StopsWithOneTruncationLineWithinTheBound) {
  BoundedLogs logs;
  const std::string message(1500, 'm');
  // A hundred messages of 1500 bytes come to 150000 bytes before any framing, enough to run past
  // the bound.
  for (int i = 0; i < 100; ++i) logs.Add("info", message, qs::Any(qs::Any::Map{{"i", qs::Any(i)}}));
  const std::string text = logs.String();
  EXPECT_LE(text.size(), kMaxLogBytes);
  EXPECT_TRUE(text.ends_with("{\"truncated\":true}\n"));
  // Once the truncation line is written the log is closed: a later entry changes nothing, however
  // short it is.
  logs.Add("info", "late", qs::Any());
  EXPECT_EQ(logs.String(), text);
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.starts_with("{\"at\":\"")) << first;
  // The members of a log line come in alphabetical order, at, fields, level and message, and this
  // text depends on it.
  EXPECT_NE(first.find(R"(,"fields":{"i":0},"level":"info","message":")"), std::string::npos) << first;
}

TEST(BoundedLogs, CutsLongMessages) {
  BoundedLogs logs;
  logs.Add("warn", std::string(5000, 'x'), qs::Any());
  // The message is cut to 2000 characters. The closing quote and brace directly after them show
  // that nothing follows the cut, and the next check rules out a longer run.
  EXPECT_NE(logs.String().find(std::string(2000, 'x') + "\"}"), std::string::npos);
  EXPECT_EQ(logs.String().find(std::string(2001, 'x')), std::string::npos);
}

TEST(Execution, IntersectKeepsTheCapturedOrderAndNarrowsModes) {
  Capabilities captured;
  captured.Database = {"caller", std::vector<std::string>{"notes"}};
  captured.Secrets = std::vector<std::string>{"A", "B"};
  captured.Fetch = std::vector<std::string>{"b.example.com", "a.example.com"};
  captured.Email = true;
  Capabilities current;
  current.Database = {"service", std::vector<std::string>{"notes"}};
  current.Secrets = std::vector<std::string>{"C", "B"};
  current.Fetch = std::vector<std::string>{"a.example.com", "b.example.com"};
  const Capabilities run = intersectCapabilities(captured, current);
  // Both sides name the same collection, but the modes differ, so no database access remains.
  EXPECT_EQ(run.Database.Mode, "none");
  // A was withdrawn and C was never captured, so B alone is left.
  EXPECT_EQ(run.Secrets, (std::vector<std::string>{"B"}));
  // Both hosts survive in the captured order, although the current list has them the other way
  // round.
  EXPECT_EQ(run.Fetch, (std::vector<std::string>{"b.example.com", "a.example.com"}));
  EXPECT_FALSE(run.Email);
}

TEST(Execution, WallTimeLimits) {
  struct Case {
    int64_t timeout;
    bool http;
    std::chrono::seconds want;
  };
  // The cases cover both defaults, a value inside the limit, the HTTP cap of 10 seconds and the
  // general cap of 60.
  for (const auto& c : {Case{0, false, 30s}, Case{0, true, 10s}, Case{45, false, 45s}, Case{45, true, 10s},
                        Case{90, false, 60s}}) {
    Definition d;
    d.Lim.TimeoutSeconds = c.timeout;
    EXPECT_EQ(wallTimeLimit(d, c.http), c.want) << c.timeout << " " << c.http;
  }
}

TEST(Execution, RetryDelaysFollowTheScheduleAndTheCap) {
  // Indexed by attempt: 0 and 1 both wait one minute, and from attempt 6 on the delay stays at 24
  // hours.
  const std::chrono::seconds want[] = {1min, 1min, 5min, 30min, 2h, 8h, 24h, 24h, 24h};
  for (int64_t attempt = 0; attempt <= 8; ++attempt) EXPECT_EQ(retryDelay(attempt), want[attempt]) << attempt;
  // A requested delay wins when it is longer than the scheduled one, here 10 minutes against 1. A
  // request for 48 hours is cut to 24, and a request of zero falls back to the 30 minutes of
  // attempt 3.
  EXPECT_EQ(nextRetryDelay(1, 10min), 10min);
  EXPECT_EQ(nextRetryDelay(1, 48h), 24h);
  EXPECT_EQ(nextRetryDelay(3, 0s), 30min);
}

TEST(Redaction, ReplacesRevealedValuesAndSensitiveMembers) {
  const std::vector<std::string> secrets{"", "s3cr3t"};
  EXPECT_EQ(redact("a s3cr3t and s3cr3t", secrets), "a [REDACTED] and [REDACTED]");
  const qs::Any fields(qs::Any::Map{
      {"Token", qs::Any(7)},
      {"nested", qs::Any(qs::Any::Map{{"myCookie", qs::Any("x")}, {"n", qs::Any(2)}, {"s", qs::Any("is s3cr3t")}})},
      {"list", qs::Any(qs::Any::List{qs::Any("s3cr3t"), qs::Any(true)})}});
  const qs::Any out = redactValue(fields, secrets);
  // The member name decides here, so even a number is replaced by the marker. Upper and lower case
  // do not matter, and "myCookie" below shows that a sensitive word inside a longer name is
  // enough.
  EXPECT_EQ(out.asMap().at("Token").asString(), "[REDACTED]");
  const auto& nested = out.asMap().at("nested").asMap();
  EXPECT_EQ(nested.at("myCookie").asString(), "[REDACTED]");
  EXPECT_EQ(nested.at("n").asInt(), 2);
  // A member with a harmless name keeps its value except for the secret inside it; lists are
  // searched in the same way.
  EXPECT_EQ(nested.at("s").asString(), "is [REDACTED]");
  EXPECT_EQ(out.asMap().at("list").asList()[0].asString(), "[REDACTED]");
}

TEST(RuntimeFrames, DecodeRefusesWhatIsNotAFrame) {
  // Covers lines that are no JSON object, a missing type, members of the wrong type and JSON that
  // breaks off.
  for (const char* line : {"", "[]", "{}", R"({"type":1})", R"({"type":"result","ok":"yes"})",
                           R"({"type":"result","error":"boom"})", R"({"type":"capability","id":5})", "{\"type\":"}) {
    EXPECT_FALSE(decodeFrame(line)) << line;
  }
  auto f = decodeFrame(R"({"type":"capability","id":"1","op":"log","input":{"message":"hi"}})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Op, "log");
  // The input stays raw JSON text and is not parsed with the frame, which is the form the broker
  // takes.
  EXPECT_EQ(f->Input, R"({"message":"hi"})");
}

TEST(RuntimeFrames, CapabilityResultsLeaveOutEmptyKeys) {
  // A null value is left out, so a call without a result is answered by the ok flag alone.
  EXPECT_EQ(capabilityResultFrame("1", CapabilityOutcome{}), "{\"type\":\"capability-result\",\"id\":\"1\",\"ok\":true}\n");
  // An error answer has no ok member at all, so its absence marks the failure.
  EXPECT_EQ(capabilityResultFrame("2", CapabilityOutcome{qs::Any(), CapabilityError{"not-found", "Gone.", true}}),
            "{\"type\":\"capability-result\",\"id\":\"2\",\"error\":{\"name\":\"CapabilityError\",\"message\":"
            "\"Gone.\",\"code\":\"not-found\",\"permanent\":true}}\n");
}

TEST(RuntimeFrames, InvokeFrameCarriesTheInvocation) {
  Invocation inv;
  inv.InvocationID = "fn_1";
  inv.Trigger = "record";
  inv.Attempt = 2;
  inv.Lineage = {{"a", "b"}, 2, 0};
  inv.BundleHash = std::string(64, 'a');
  inv.Payload.Event = qs::Any(qs::Any::Map{{"type", qs::Any("record")}});
  // Without a daemon slug the frame has neither slug nor bundle hash, although the invocation
  // carries a hash.
  const std::string local = invokeFrame(inv, 30, 128, std::nullopt);
  EXPECT_TRUE(local.starts_with(R"({"type":"invoke","invocation":{"attempt":2,"id":"fn_1","lineage":["a","b"],"scheduledAt":")"))
      << local;
  // This run of text fixes the order of the members and shows request and auth as null when they
  // are not set.
  EXPECT_NE(local.find(R"("trigger":"record"},"event":{"type":"record"},"request":null,"auth":null,"timeoutSeconds":30,"memoryMiB":128})"),
            std::string::npos)
      << local;
  const std::string hosted = invokeFrame(inv, 10, 64, std::string("shop"));
  EXPECT_NE(hosted.find(R"("auth":null,"slug":"shop","bundleHash":")" + inv.BundleHash + "\""), std::string::npos) << hosted;
}

// A broker that answers every call with its op name.
class EchoBroker final : public CapabilityHandler {
 public:
  // The answer is the operation's own name and never an error, so an exchange cannot fail because
  // of the broker.
  CapabilityOutcome Handle(const ExecContext&, std::string_view op, std::string_view) override {
    return CapabilityOutcome{qs::Any(std::string(op)), std::nullopt};
  }
  // The error case of the exchange test puts this value in its message and expects it to be
  // masked.
  std::vector<std::string> loadedSecrets() const override { return {"hunter2"}; }
};

// Runs an exchange against a scripted runtime on a socket pair: the script
// reads the invoke frame, then writes `lines` (reading one answer after
// each capability line), then closes unless `hold`.
ExecutionResult exchangeWith(const std::vector<std::string>& lines, bool hold, BoundedLogs& logs,
                             std::chrono::milliseconds limit = 5s) {
  // The exchange reads and writes on the first descriptor, and the script plays the runtime on the
  // second.
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::jthread runtime([&lines, hold, fd = fds[1]](std::stop_token stop) {
    // Reads one byte at a time so that it never takes bytes beyond the line feed, which would
    // belong to the next frame.
    auto readLine = [fd] {
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
      return line;
    };
    (void)readLine();
    for (const auto& l : lines) {
      size_t off = 0;
      while (off < l.size()) {
        // A send may take only part of a long line, hence the loop. MSG_NOSIGNAL makes a closed
        // peer an error here and not a signal that would end the test process.
        const ssize_t n = ::send(fd, l.data() + off, l.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
      }
      // Waits for the broker's answer before sending the next line, so calls and answers stay in
      // step.
      if (l.find("\"capability\"") != std::string::npos) (void)readLine();
    }
    while (hold && !stop.stop_requested()) std::this_thread::sleep_for(10ms);
    ::shutdown(fd, SHUT_RDWR);
  });
  EchoBroker broker;
  ExecContext ctx{std::chrono::steady_clock::now() + limit, {}};
  // Both directions share one socket, and no kill function is given.
  ExecutionResult out = exchangeFrames(ctx, FrameStreams{fds[0], fds[0]}, broker, {}, "{\"type\":\"invoke\"}\n", logs);
  // Ends the loop of a script told to hold. The join must come before the descriptors are closed,
  // or the thread could still use them, and it also keeps the captured lines alive long enough.
  runtime.request_stop();
  runtime.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

TEST(FrameExchange, OutcomesOfTheRuntimesFrames) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    bool hold;
    std::string code;
    std::string message;
  };
  // The text alone is 2 MiB, 2097152 bytes, so the line is over the limit before its framing is
  // counted.
  const std::string oversize = "{\"type\":\"result\",\"ok\":true,\"response\":\"" + std::string(2097152, 'x') + "\"}\n";
  // The longest line a runtime may send: 2097151 bytes and the line feed.
  const std::string head = "{\"type\":\"result\",\"ok\":true,\"response\":\"";
  // The subtraction leaves room for the head and for the closing quote and brace, so the line is
  // exactly 2097151 bytes before its line feed. It passes the line limit and fails on the smaller
  // limit for results, which tells the two apart.
  const std::string fits = head + std::string(2097151 - head.size() - 2, 'x') + "\"}\n";
  const Case cases[] = {
      {"ok after a call", {"{\"type\":\"capability\",\"id\":\"1\",\"op\":\"db.get\"}\n", "{\"type\":\"result\",\"ok\":true,\"response\":{\"a\":1}}\n"}, false, "", ""},
      {"oversize line", {oversize}, false, "malformed-output", "Function runtime did not return a valid result."},
      {"a line at the limit", {fits}, false, "result-too-large", "Function result exceeded 1 MiB."},
      {"unknown frame", {"{\"type\":\"invoke\"}\n"}, false, "malformed-output", "Function runtime emitted an unexpected frame."},
      {"malformed JSON", {"{\"type\":\"result\",\n"}, false, "malformed-output", "Function runtime did not return a valid result."},
      {"end of stream", {}, false, "malformed-output", "Function runtime did not return a valid result."},
      {"silence", {}, true, "timeout", "Function exceeded its wall-time limit."},
      {"result without error", {"{\"type\":\"result\"}\n"}, false, "function-error", "Function failed without an error."},
      {"error with a code", {"{\"type\":\"result\",\"error\":{\"message\":\"no hunter2\",\"code\":\"x\",\"permanent\":true,\"retryAfterSeconds\":-5}}\n"}, false, "x", "no [REDACTED]"},
  };
  for (const auto& c : cases) {
    BoundedLogs logs;
    // The silent runtime gets 300 ms so the test need not wait long for its timeout; the others
    // get 5 seconds, so that a slow machine does not turn them into timeouts.
    const auto out = exchangeWith(c.lines, c.hold, logs, c.hold ? 300ms : 5s);
    EXPECT_EQ(out.Code, c.code) << c.what;
    EXPECT_EQ(out.Message, c.message) << c.what;
    EXPECT_EQ(out.OK, c.code.empty()) << c.what;
    // The last case asks for a retry after -5 seconds, which must come out as zero.
    EXPECT_EQ(out.RetryAfter, 0s) << c.what;
    // The secret must be masked in the message returned to the caller and in the log line written
    // for the failure.
    if (c.code == "x") {
      EXPECT_TRUE(out.Permanent);
      EXPECT_NE(logs.String().find("no [REDACTED]"), std::string::npos);
      EXPECT_EQ(logs.String().find("hunter2"), std::string::npos);
    }
  }
}

TEST(FetchGuard, BlockedAddresses) {
  // Covers loopback, private, link-local, shared, multicast and reserved ranges in both families.
  // IPv4 addresses inside IPv6 ones count as well: "64:ff9b::a00:1" carries 10.0.0.1. Text that is
  // not an address is blocked too.
  for (const char* ip : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                         "0.0.0.0", "255.255.255.255", "224.0.0.1", "::1", "::", "fe80::1", "fc00::1", "ff02::1",
                         "2001:db8::1", "::ffff:127.0.0.1", "::ffff:10.0.0.1", "64:ff9b::a00:1", "not an ip"}) {
    EXPECT_TRUE(appwebhook::blockedDestinationIP(ip)) << ip;
  }
  // The mapped form of a public IPv4 address stays allowed, so it is the inner address that
  // decides and not the mapped form.
  for (const char* ip : {"93.184.216.34", "8.8.8.8", "2606:4700:4700::1111", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(appwebhook::blockedDestinationIP(ip)) << ip;
  }
  // Names are matched without regard to case. The last one holds a line break, which would start a
  // second header if it were sent.
  for (const char* name : {"Host", "CONTENT-LENGTH", "transfer-encoding", "Connection", "Proxy-Authorization", "",
                           "X-A\r\nB"}) {
    EXPECT_FALSE(safeOutboundHeader(name)) << name;
  }
  EXPECT_TRUE(safeOutboundHeader("X-Api-Key"));
}

TEST(Triggers, ChangedFieldsCompareBothSides) {
  const qs::Any before(qs::Any::Map{{"a", qs::Any(1)}, {"b", qs::Any("x")}, {"gone", qs::Any(true)}});
  const qs::Any after(qs::Any::Map{{"a", qs::Any(1)}, {"b", qs::Any("y")}, {"new", qs::Any()}});
  // A removed field counts as changed, and so does a new one whose value is null: being absent is
  // not the same as being null.
  EXPECT_EQ(changedFields(before, after), (std::vector<std::string>{"b", "gone", "new"}));
  // With no earlier value at all, every field of the later one counts as changed.
  EXPECT_EQ(changedFields(qs::Any(), after), (std::vector<std::string>{"a", "b", "new"}));
  EXPECT_TRUE(changedFields(after, after).empty());
}

TEST(GroupCommit, EveryEntryIsWrittenOnceAndGetsItsBatchOutcome) {
  GroupCommit<int> commits;
  std::mutex mu;
  std::vector<int> written;
  // Sized before the threads start, so each thread writes to its own element and no lock is needed
  // for it.
  std::vector<qs::Status> results(16, qs::ok());
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&, i] {
        results[i] = commits.write(i, [&](const std::vector<const int*>& batch) -> qs::Status {
          // The pause keeps a batch busy while other threads arrive, which gives their entries a
          // chance to be grouped.
          std::this_thread::sleep_for(2ms);
          std::lock_guard lock(mu);
          for (const int* v : batch) written.push_back(*v);
          // The first entry decides the outcome for its batch. Which entry comes first depends on
          // timing, so the final check accepts either outcome but no other error.
          return *batch.front() % 2 ? qs::fail("odd batch") : qs::ok();
        });
      });
    }
  }
  // The order of the batches is not fixed, so the values are sorted first. An entry lost or
  // written twice would then differ from the list 0 to 15.
  std::sort(written.begin(), written.end());
  std::vector<int> all(16);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(written, all);
  for (const auto& r : results) EXPECT_TRUE(r || r.error().message() == "odd batch");
}

}  // namespace
}  // namespace tavix::appfunction
