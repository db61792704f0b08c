// The two ways to reach a runtime: the function daemon's Unix socket when
// hosted, a Deno child process in local development.

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "framework/tools/osutils/spawn_setup.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/execution.h"
#include "framework/tools/osutils/look_path.h"

namespace tavix::appfunction {

namespace {

constexpr auto kDaemonDialTimeout = std::chrono::seconds(2);
// Reading stops at the first limit; at most the second, smaller amount goes into the function's
// log.
constexpr size_t kMaxDiagnosticBytes = 65536;
constexpr size_t kMaxDiagnosticLogBytes = 4000;

// Owns one descriptor and closes it on destruction, with -1 for none. Copying is disabled because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // The old descriptor is closed before the new one is stored, so never pass the one already held.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Connects within the dial time-out and the context; the descriptor is
// non-blocking.
int dialUnix(const ExecContext& ctx, const std::string& path) {
  sockaddr_un addr{};
  // The path must leave room for its NUL, which the copy below includes. Where sun_path has 108
  // bytes, as on Linux, the longest path accepted has 107.
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return -1;
  const auto until = std::min(ctx.deadline, std::chrono::steady_clock::now() + kDaemonDialTimeout);
  // A Unix socket connects at once or refuses; only a full backlog
  // (EAGAIN) is worth waiting for.
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR && errno != EAGAIN) return -1;
    if (ctx.ended() || std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ownership passes to the caller; on the failing returns above, the destructor closes the
  // socket.
  return fd.release();
}

std::optional<std::string> findDeno() {
  std::string bin = envTrimmed("TAVIX_DENO_BIN");
  if (bin.empty()) bin = "deno";
  return qs::osutils::LookPath(bin);
}

std::string readDiagnostics(int fd) {
  std::string out;
  char chunk[4096];
  while (out.size() < kMaxDiagnosticBytes) {
    // The request shrinks near the limit: with 65000 bytes held, at most 536 more are read.
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, kMaxDiagnosticBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// Waits for the child, killing it once the context has ended; true when
// waiting itself or the exit status reports a failure.
bool waitChild(const ExecContext& ctx, pid_t pid) {
  int status = 0;
  for (;;) {
    // Polls without blocking, so the end of the context is noticed between the short sleeps.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return true;
    if (ctx.ended()) {
      ::kill(pid, SIGKILL);
      // A killed child must still be waited for, or it would remain as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal counts as failure, which includes the kill above.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

ExecutionResult runThroughDaemon(const ExecContext& ctx, qs::core::App& app, Invocation& inv,
                                 CapabilityHandler& broker, const std::string& socketPath, int64_t timeoutSeconds,
                                 int64_t memoryMiB) {
  Fd conn(dialUnix(ctx, socketPath));
  if (conn.get() < 0) return executionFailure("runtime-unavailable", "Function dispatcher is unavailable.");
  const std::string frame = invokeFrame(inv, timeoutSeconds, memoryMiB, appSlug(app));
  // One socket carries both directions. The empty callback stands where runDenoDirect passes its
  // kill function, as there is no child process here.
  return exchangeFrames(ctx, FrameStreams{conn.get(), conn.get()}, broker, {}, frame, *inv.Logs);
}

// Runs one invocation in a fresh Deno process. The bundle and the executable are resolved before
// any descriptor is opened, and the child is waited for once the frame exchange is over.
ExecutionResult runDenoDirect(const ExecContext& ctx, qs::core::App& app, Invocation& inv, CapabilityHandler& broker,
                              int64_t timeoutSeconds, int64_t memoryMiB) {
  auto bundle = resolveLocalBundle(app, inv.BundleHash);
  if (!bundle) return executionFailure("bundle-unavailable", "Function bundle is unavailable.", true);
  auto deno = findDeno();
  if (!deno) return executionFailure("runtime-unavailable", "Deno is not installed for local function execution.");

  // Sockets rather than plain pipes for the frame streams, so writes to a
  // runtime that has gone never raise SIGPIPE.
  int in[2], out[2], errPipe[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    return executionFailure("sandbox-start-failed", "Could not open function input.");
  }
  // Each pair is wrapped at once, so a later early return closes it. Index 0 stays with the host
  // and index 1 goes to the child.
  Fd inHost(in[0]), inChild(in[1]);
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
    return executionFailure("sandbox-start-failed", "Could not open function output.");
  }
  Fd outHost(out[0]), outChild(out[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return executionFailure("sandbox-start-failed", "Could not open function diagnostics.");
  Fd errHost(errPipe[0]), errChild(errPipe[1]);
  (void)::fcntl(inHost.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(outHost.get(), F_SETFL, O_NONBLOCK);
  (void)::shutdown(inHost.get(), SHUT_RD);
  (void)::shutdown(outHost.get(), SHUT_WR);

  qs::osutils::SpawnSetup setup;
  // Every descriptor above is close-on-exec, but the copies made by dup2 are not, so the child
  // gets these streams only as 0, 1 and 2.
  bool started = setup.init() == 0 && posix_spawn_file_actions_adddup2(&setup.actions, inChild.get(), 0) == 0 &&
                 posix_spawn_file_actions_adddup2(&setup.actions, outChild.get(), 1) == 0 &&
                 posix_spawn_file_actions_adddup2(&setup.actions, errChild.get(), 2) == 0;
  // The only permission granted is to read the bundle file. Anything else is denied without a
  // prompt, and modules are not downloaded.
  std::vector<std::string> args = {*deno,          "run",       "--quiet",      "--no-prompt", "--no-config",
                                   "--no-lock",    "--cached-only", "--allow-read=" + *bundle, *bundle};
  // These pointers refer into the strings of args, which must stay unchanged until the spawn has
  // returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env1 = "DENO_NO_UPDATE_CHECK=1", env2 = "NO_COLOR=1";
  // The child sees these two variables only; nothing of the host's own environment is passed on.
  char* envp[] = {env1.data(), env2.data(), nullptr};
  pid_t pid = 0;
  if (!started || ::posix_spawn(&pid, deno->c_str(), &setup.actions, &setup.attr, argv.data(), envp) != 0) {
    return executionFailure("sandbox-start-failed", "Could not start the Deno sandbox.");
  }
  // The host must drop its copies of the child's ends. While it held errChild, the diagnostics
  // reader would never reach end of file and the join below would hang.
  inChild.reset();
  outChild.reset();
  errChild.reset();

  std::promise<std::string> diagnostics;
  auto diagnosticText = diagnostics.get_future();
  // Standard error is drained on its own thread while the frames are exchanged, so a filling pipe
  // does not hold up the child meanwhile. The promise is declared first and so outlives the
  // thread.
  std::jthread diagReader([&diagnostics, fd = errHost.get()] { diagnostics.set_value(readDiagnostics(fd)); });

  const std::string frame = invokeFrame(inv, timeoutSeconds, memoryMiB, std::nullopt);
  // The host reads from the child's output and writes to its input. waitChild reaps the process
  // only afterwards, so pid still names it whenever the callback runs.
  ExecutionResult outcome = exchangeFrames(ctx, FrameStreams{outHost.get(), inHost.get()}, broker,
                                           [pid] { ::kill(pid, SIGKILL); }, frame, *inv.Logs);
  // Closing the input gives the child end of file, so it can finish by itself before waitChild has
  // to kill it.
  inHost.reset();
  const bool waitFailed = waitChild(ctx, pid);
  diagReader.join();
  const std::string diag = diagnosticText.get();
  // Only a failure without a message is filled in. A result already received stands, even when the
  // process then exits with an error.
  if (!outcome.OK && outcome.Message.empty() && waitFailed) {
    outcome.Code = "sandbox-failed";
    outcome.Message = "Deno sandbox exited before producing a result.";
  }
  // Diagnostics are logged after successful runs too.
  if (!diag.empty()) {
    inv.Logs->Add("error", "sandbox diagnostic",
                  qs::Any(qs::Any::Map{{"message", qs::Any(std::string(truncate(diag, kMaxDiagnosticLogBytes)))}}));
  }
  return outcome;
}

qs::Result<std::string> resolveLocalBundle(const qs::core::App& app, std::string_view hash) {
  // The hash becomes part of a path and of a glob pattern, so separators and wildcards must not
  // get through.
  static const RE2 kHash("^[0-9a-f]{64}$");
  if (!RE2::FullMatch(hash, kHash)) return qs::fail("invalid bundle hash");
  namespace fs = std::filesystem;
  const std::string file = std::string(hash) + ".mjs";
  std::vector<fs::path> candidates;
  if (std::string project = envTrimmed("TAVIX_PROJECT_DIR"); !project.empty()) {
    candidates.push_back(fs::path(project) / ".tavix" / "function-bundles" / file);
  }
  fs::path dataDir = fs::path(app.DataDir()).lexically_normal();
  // A trailing slash leaves an empty file name: "/srv/app/data/" is cut to "/srv/app/data" here,
  // so that base becomes "/srv/app" and not the data directory itself.
  if (!dataDir.has_filename()) dataDir = dataDir.parent_path();
  const fs::path base = dataDir.parent_path();
  candidates.push_back(base / "current" / "functions" / "bundles" / file);
  glob_t g{};
  const std::string pattern = (base / "releases" / "*" / "functions" / "bundles" / file).string();
  // A pattern without matches returns non-zero and adds no candidates.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) candidates.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  for (const auto& path : candidates) {
    struct stat st {};
    // lstat does not follow a link in the last component, so a linked bundle file is skipped;
    // links among the parent directories are still followed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    if (!in.good() && !in.eof()) continue;
    // The name alone proves nothing: the content must hash to the requested value, otherwise the
    // next candidate is tried.
    if (qs::security::SHA256Hex(content.str()) != hash) continue;
    std::error_code ec;
    // Resolves links in the parent directories, so the caller gives Deno the real path both as the
    // script and as the readable file.
    auto resolved = fs::canonical(path, ec);
    if (ec) continue;
    return resolved.string();
  }
  return qs::fail("bundle not found");
}

}  // namespace tavix::appfunction
