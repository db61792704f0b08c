/*
 * Turns a message into mail text and feeds it to a local sendmail program. deliver() composes and
 * checks the text first, then looks up the program, then runs it, so a refused message starts
 * nothing. The text goes through a pipe, while the program's output lands in a memory file that is
 * read only after a failed exit. The program's exit status alone decides whether a started
 * delivery succeeded.
 */
#include "framework/tools/mailer/sendmail.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "framework/tools/mailer/address.h"
#include "framework/tools/mailer/encoded_word.h"
#include "framework/tools/mailer/header_injection.h"
#include "framework/tools/osutils/spawn_setup.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/osutils/look_path.h"

extern char** environ;

namespace qs::mailer {
namespace {

// How much of the program's own output an error keeps (its end).
constexpr size_t kOutputTail = 2048;

std::string errnoText(int e) { return std::system_category().message(e); }

// The first of the programs found (see LookPath).
Result<std::string> findProgram(const std::vector<std::string>& programs) {
  // A lookup failure just moves on to the next candidate; its own error is dropped, and
  // ErrNoSendmail stands for all of them.
  for (const std::string& program : programs) {
    if (auto found = osutils::LookPath(program)) return *found;
  }
  return fail(ErrNoSendmail);
}

Result<std::string> composeText(const Message& m) {
  Message used;  // only what this client writes needs to be checked
  used.From = m.From;
  used.To = m.To;
  used.Cc = m.Cc;
  used.Bcc = m.Bcc;
  used.Subject = m.Subject;
  QS_TRY(CheckHeaderInjection(used));

  // The map sorts the lines by name, which gives the fixed order of the headers. Values are
  // already encoded or formatted here, after the check for line breaks.
  std::map<std::string, std::string> headers{
      {"Subject", QEncodeWhereNeeded(m.Subject)},
      {"From", FormatAddress(m.From)},
      {"Content-Type", "text/html; charset=UTF-8"},
      {"To", JoinBareAddresses(m.To)},
  };
  if (!m.Cc.empty()) headers["Cc"] = JoinBareAddresses(m.Cc);
  // Bcc is written out because the program, run with "-t", takes its recipients from the headers.
  if (!m.Bcc.empty()) headers["Bcc"] = JoinBareAddresses(m.Bcc);

  std::string out;
  for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
  out += "\r\n";
  out += m.HTML.empty() ? m.Text : m.HTML;
  return out;
}

// A file descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  // May be called early and more than once: the descriptor becomes -1, so the destructor does not
  // close it again.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The program reads `input` and writes both of its output streams to
// `output`; 0 or an errno value.
int initSpawn(osutils::SpawnSetup& setup, int input, int output) {
  // The posix_spawn functions return their error number and do not report through errno, so it is
  // passed up as the result.
  if (int e = setup.init()) return e;
  if (int e = posix_spawn_file_actions_adddup2(&setup.actions, input, 0)) return e;
  if (int e = posix_spawn_file_actions_adddup2(&setup.actions, output, 1)) return e;
  return posix_spawn_file_actions_adddup2(&setup.actions, output, 2);
}

// Writes everything, or stops quietly when the reader has gone (its exit
// status then tells what happened). SIGPIPE is held back on this thread for
// the writes, and one it raised is taken off again, so a program that quits
// early cannot end this process.
void writeAll(int fd, std::string_view data) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
  sigset_t pending;
  sigpending(&pending);
  // Remembers a SIGPIPE that was already waiting, so that it is not mistaken for one raised by the
  // writes below.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  bool broken = false;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before anything was written, so the same data is tried again.
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The write that failed with EPIPE left a SIGPIPE pending on this thread. It has to be taken off
  // before the mask is restored, or it would be delivered then. The zero timeout keeps this from
  // waiting if none is there.
  if (broken && !wasPending) {
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// Reads at most the last kOutputTail bytes: with 5000 bytes of output it starts at 5000 - 2048 =
// 2952. An empty file or a failed read gives an empty string.
std::string outputTail(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size <= 0) return {};
  const off_t start = size > static_cast<off_t>(kOutputTail) ? size - static_cast<off_t>(kOutputTail) : 0;
  std::string out(static_cast<size_t>(size - start), '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), start);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::string(textfmt::trimSpace(out));
}

Status run(const std::string& program, std::string_view input) {
  const std::string name = textfmt::quote(program);
  int pipeFds[2];
  // Close-on-exec keeps the program from inheriting the write end; holding it open itself, it
  // would never see the end of its input. The copies made by dup2 for its standard streams stay
  // open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(fmt::format("sendmail: pipe: {}", errnoText(errno)));
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  // A file instead of a second pipe lets the program write any amount while this process is still
  // busy sending input, so neither side waits on the other.
  Fd output(::memfd_create("sendmail-output", MFD_CLOEXEC));
  if (output.get() < 0) return fail(fmt::format("sendmail: output file: {}", errnoText(errno)));

  osutils::SpawnSetup setup;
  if (int e = initSpawn(setup, readEnd.get(), output.get())) {
    return fail(fmt::format("sendmail: start {}: {}", name, errnoText(e)));
  }
  // argv takes pointers to writable characters, so the arguments live in local strings that
  // outlast the spawn call.
  std::string arg0 = program;
  std::string argI = "-i";
  std::string argT = "-t";
  char* argv[] = {arg0.data(), argI.data(), argT.data(), nullptr};
  pid_t pid = 0;
  if (int e = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ)) {
    return fail(fmt::format("sendmail: start {}: {}", name, errnoText(e)));
  }
  // With this copy of the read end still open, a program that quit early would cause no EPIPE, and
  // a write to the full pipe would block for good.
  readEnd.reset();
  writeAll(writeEnd.get(), input);
  // Closing the write end is what tells the program that the message is complete; it must come
  // before the wait.
  writeEnd.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(fmt::format("sendmail: wait for {}: {}", name, errnoText(errno)));
  }
  // The output of a program that succeeded is discarded.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok();
  std::string what = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                       : fmt::format("killed by signal {}", WTERMSIG(status));
  const std::string said = outputTail(output.get());
  if (!said.empty()) what += ": " + said;
  return fail(fmt::format("sendmail: {} {}", name, what));
}

}  // namespace

std::vector<std::string> Sendmail::DefaultPrograms() { return {"/usr/sbin/sendmail", "/usr/bin/sendmail", "sendmail"}; }

Sendmail::Sendmail(std::vector<std::string> programs) : programs_(std::move(programs)) {}

Status Sendmail::deliver(Message& message) {
  QS_ASSIGN_OR_RETURN(const std::string text, composeText(message));
  QS_ASSIGN_OR_RETURN(const std::string program, findProgram(programs_));
  return run(program, text);
}

}  // namespace qs::mailer
