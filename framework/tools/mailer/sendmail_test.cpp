/*
 * Runs the Sendmail client against small shell scripts in a temporary directory and checks what
 * they received and how their exit is reported. The fixture's recorder script leaves its arguments
 * and input in files next to itself, which the tests read after Send returns. That works without
 * further waiting because Send waits for the program to end. It also lets a test prove that
 * nothing was run, by the absence of those files.
 */
#include "framework/tools/mailer/sendmail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/tools/mailer/header_injection.h"

namespace qs::mailer {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A directory with stand-in sendmail programs that record their arguments
// and standard input beside themselves.
class SendmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string then holds the name of the new
    // directory.
    std::string pattern = (fs::temp_directory_path() / "qs-sendmail-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Writes one argument per line to "args" and copies its input to "stdin". Both paths come from
    // "$0", so the script must be started by a path that includes its directory.
    recorder_ = script("recorder",
                       "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"\n"
                       "cat > \"$(dirname \"$0\")/stdin\"\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the script can be run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  [[nodiscard]] std::string args() const { return readFile(dir_ / "args"); }
  [[nodiscard]] std::string input() const { return readFile(dir_ / "stdin"); }

  fs::path dir_;
  fs::path recorder_;
};

// The base message has one recipient with a name and one without, a subject that needs encoding,
// and no HTML. Tests change the fields they are about.
Message message() {
  Message m;
  m.From = {"Ann Lee", "ann@example.com"};
  m.To = {{"Bob", "bob@example.com"}, {"", "carl@example.com"}};
  m.Subject = "Grüße";
  m.Text = "the text";
  return m;
}

// Sets every field that should be written and two that should not, then compares the complete
// input. Names of recipients are dropped, the sender's is kept.
TEST_F(SendmailTest, WritesSortedHeadersAndTheBody) {
  Sendmail client({recorder_.string()});
  Message m = message();
  m.Cc = {{"Cy", "cy@example.com"}};
  m.Bcc = {{"", "hidden@example.com"}, {"", "h2@example.com"}};
  m.HTML = "<p>the html</p>";
  m.Headers["X-Extra"] = "not sent";
  m.Attachments["a.txt"] = BytesContent("not sent either");
  ASSERT_TRUE(client.Send(m));
  EXPECT_EQ(args(), "-i\n-t\n");
  EXPECT_EQ(input(),
            "Bcc: hidden@example.com,h2@example.com\r\n"
            "Cc: cy@example.com\r\n"
            "Content-Type: text/html; charset=UTF-8\r\n"
            "From: \"Ann Lee\" <ann@example.com>\r\n"
            "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?=\r\n"
            "To: bob@example.com,carl@example.com\r\n"
            "\r\n"
            "<p>the html</p>");
}

// The content type is fixed, so a body taken from the text field goes out under the HTML type as
// well.
TEST_F(SendmailTest, TextOnlyIsStillAnnouncedAsHTML) {
  Sendmail client({recorder_.string()});
  Message m = message();
  m.From = {"", "ann@example.com"};
  m.Subject = "plain";
  ASSERT_TRUE(client.Send(m));
  EXPECT_EQ(input(),
            "Content-Type: text/html; charset=UTF-8\r\n"
            "From: <ann@example.com>\r\n"
            "Subject: plain\r\n"
            "To: bob@example.com,carl@example.com\r\n"
            "\r\n"
            "the text");
}

TEST_F(SendmailTest, ProgramLookup) {
  const fs::path notExecutable = dir_ / "plain-file";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir_ / "a-directory");

  // A missing file, a file without execute permission and a directory are all passed over, and the
  // recorder, last in the list, is run.
  Sendmail client({(dir_ / "missing").string(), notExecutable.string(), (dir_ / "a-directory").string(),
                   recorder_.string()});
  Message m = message();
  ASSERT_TRUE(client.Send(m));
  EXPECT_EQ(args(), "-i\n-t\n");

  // The last candidate has no slash, so this also covers a PATH search that finds nothing.
  Sendmail none({(dir_ / "missing").string(), notExecutable.string(), "qs-no-such-sendmail-anywhere"});
  Status st = none.Send(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrNoSendmail));
  EXPECT_EQ(st.error().message(), "failed to locate a sendmail executable path");
}

TEST_F(SendmailTest, BareNamesAreSearchedOnPath) {
  script("qs-fake-sendmail", "cat > \"$(dirname \"$0\")/stdin\"\n");
  // PATH belongs to the whole process, so the old value is kept to be put back after the call.
  const char* saved = std::getenv("PATH");
  const std::string savedPath = saved ? saved : "";
  ::setenv("PATH", ("relative/dir::" + dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  // The search path set above begins with a relative and an empty entry, neither of which may stop
  // the search. The system directories stay on it because the script itself needs "cat" and
  // "dirname".
  Sendmail client({"qs-fake-sendmail"});
  Message m = message();
  // The result is held and checked only after PATH is restored, since a failing ASSERT leaves the
  // test at once.
  Status st = client.Send(m);
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_NE(input().find("\r\n\r\nthe text"), std::string::npos);
}

TEST_F(SendmailTest, ProgramFailuresAreReported) {
  // Reads all its input first, so the failure comes from the exit status and not from a broken
  // pipe. The line break that echo adds is trimmed from the reported text.
  const fs::path failing = script("failing", "cat >/dev/null\necho 'no such user: bob' >&2\nexit 67\n");
  Sendmail client({failing.string()});
  Message m = message();
  Status st = client.Send(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sendmail: \"" + failing.string() + "\" exit status 67: no such user: bob");

  // The shell kills itself. It has written nothing, so the error ends after the signal number,
  // without a colon and output.
  const fs::path killed = script("killed", "kill -9 $$\n");
  st = Sendmail({killed.string()}).Send(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sendmail: \"" + killed.string() + "\" killed by signal 9");
}

// A program that quits without reading its input must not take this
// process down with SIGPIPE; its exit status decides.
TEST_F(SendmailTest, ProgramThatReadsNothing) {
  const fs::path quitter = script("quitter", "exit 0\n");
  Message m = message();
  // 4 << 20 is 4194304 bytes, more than a pipe holds by default, so the writer cannot finish
  // before the script has quit.
  m.HTML = std::string(4 << 20, 'x');
  EXPECT_TRUE(Sendmail({quitter.string()}).Send(m));

  // The same broken pipe with exit status 1 is a failure, which shows that the status decides and
  // not the unfinished write.
  const fs::path refuser = script("refuser", "exit 1\n");
  EXPECT_FALSE(Sendmail({refuser.string()}).Send(m));
}

TEST_F(SendmailTest, HeaderInjectionIsRefusedBeforeRunning) {
  Sendmail client({recorder_.string()});
  Message m = message();
  m.Subject = "hi\r\nBcc: victim@example.com";
  Status st = client.Send(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrHeaderInjection));
  // The recorder would have created this file, so its absence shows that the program was not
  // started.
  EXPECT_FALSE(fs::exists(dir_ / "args"));

  m = message();
  // A bare LF in an address, here in the last of several recipients, is refused just like CR LF in
  // the subject.
  m.To.push_back({"", "x@example.com\nBcc: victim@example.com"});
  st = client.Send(m);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrHeaderInjection));
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

}  // namespace
}  // namespace qs::mailer
