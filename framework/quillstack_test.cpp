/*
 * Checks how the root object turns arguments into flags and an app, when it skips the bootstrap,
 * and how a run ends. The parsing cases stop after NewWithConfig and read the flags or the app
 * back. The Execute cases run a command, or just the help request, against a temporary data
 * directory, then check the returned status, the terminate hooks and what is left on disk. The
 * last case first prepares that directory with a separate app, so the run under test starts on
 * restored content.
 */
#include "framework/quillstack.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "framework/cmd/serve.h"
#include "framework/core/base_app.h"
#include "framework/core/restore_swap.h"

namespace qs {
namespace {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs-root-XXXXXX").string();
    // mkdtemp fills in the X characters inside tmpl and returns a pointer into it, so the path is
    // copied before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::unique_ptr<QuillStack> newRoot(std::vector<std::string> args, Config config = {}) {
  config.Args = std::move(args);
  // With a fixed default, the data directory does not depend on the start path. A test that
  // bootstraps must pass its own --dir.
  if (config.DefaultDataDir.empty()) config.DefaultDataDir = "/nonexistent/qs_data";
  return QuillStack::NewWithConfig(std::move(config));
}

TEST(QuillStackTest, BaseFlagsAreParsedBeforeTheAppIsBuilt) {
  // Neither serve nor --origins is known to the root yet; the base flags around them must still be
  // picked up.
  auto q = newRoot({"/usr/bin/tavix", "serve", "--dir=/srv/data", "--dev", "--queryTimeout", "7",
                    "--encryptionEnv=KEY", "--origins=x"});
  EXPECT_EQ(q->RootCmd().Name(), "tavix");
  EXPECT_EQ(q->RootCmd().Short, "tavix CLI");
  EXPECT_EQ(q->App().DataDir(), "/srv/data");
  EXPECT_EQ(q->App().EncryptionEnv(), "KEY");
  EXPECT_TRUE(q->App().IsDev());
  EXPECT_EQ(q->Base().config().QueryTimeout, std::chrono::seconds(7));
}

TEST(QuillStackTest, Defaults) {
  Config config;
  config.DefaultQueryTimeout = std::chrono::milliseconds(2900);
  config.DefaultEncryptionEnv = "ENV";
  auto q = newRoot({"./bin/app"}, config);
  EXPECT_EQ(q->queryTimeout(), 2) << "the fraction is dropped";
  EXPECT_EQ(q->encryptionEnvFlag(), "ENV");
  EXPECT_EQ(q->dataDirFlag(), "/nonexistent/qs_data");

  auto d = newRoot({"prog"});
  EXPECT_EQ(d->queryTimeout(), 30);

  // Built without newRoot, whose default directory would hide the one derived from the start path.
  Config noDir;
  noDir.Args = {"/opt/tavix/bin/tavix"};
  EXPECT_EQ(QuillStack::NewWithConfig(noDir)->dataDirFlag(), "/opt/tavix/bin/qs_data");
  // No slash gives the base ".", and "./qs_data" is cleaned to "qs_data".
  noDir.Args = {"tavix"};
  EXPECT_EQ(QuillStack::NewWithConfig(noDir)->dataDirFlag(), "qs_data");
}

TEST(BaseDirTest, StartPathOrWorkingDirectory) {
  EXPECT_EQ(baseDirFor("/usr/local/bin/tavix", "/home/u"), "/usr/local/bin");
  // The cut at the last slash leaves "bin//x/..", which CleanPath reduces to "bin".
  EXPECT_EQ(baseDirFor("bin//x/../tavix", "/home/u"), "bin");
  EXPECT_EQ(baseDirFor("tavix", "/home/u"), ".");
  EXPECT_EQ(baseDirFor("/tavix", "/home/u"), "/");
  const std::string tmp = std::getenv("TMPDIR") && *std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  EXPECT_EQ(baseDirFor(tmp + "/build-123/exe/tavix", "/home/u"), "/home/u");
}

TEST(SkipBootstrapTest, Rules) {
  struct Case {
    std::vector<std::string> args;
    bool skip;
  } cases[] = {
      {{}, false},
      {{"serve"}, false},
      {{"serve", "example.com", "--dir=/x"}, false},
      {{"help"}, false},
      {{"--help"}, true},
      {{"-h"}, true},
      {{"serve", "-h"}, true},
      {{"-v"}, true},
      {{"serve", "--version"}, true},
      {{"unknown"}, true},
      {{"own", "-v"}, false},   // the command has its own -v
      {{"own", "--help"}, true},
      {{"serve", "-vv"}, false},  // only the exact request words count
  };
  for (const auto& c : cases) {
    // A new root for each case, since commands are added to it and the own flag points at a
    // variable of this iteration.
    auto q = newRoot({"app"});
    q->RootCmd().AddCommand(cmd::NewServeCommand(q->AppPtr(), false));
    auto own = std::make_shared<cmd::Command>();
    own->Use = "own";
    bool verbose = false;
    own->Flags().BoolVar(&verbose, "verbose", false, "verbose", 'v');
    own->RunE = [](cmd::Command&, const std::vector<std::string>&) -> Status { return ok(); };
    q->RootCmd().AddCommand(own);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(skipBootstrap(q->App(), q->RootCmd(), c.args), c.skip) << joined;
  }
}

// A command that finishes or raises a signal, with the terminate hooks
// counted.
struct ExecuteFixture {
  // Declared before q, so it is destroyed after it and the directory outlasts the root object.
  TempDir dir;
  std::unique_ptr<QuillStack> q;
  int terminated = 0;
  bool bootstrappedInCommand = false;

  explicit ExecuteFixture(const std::string& word, std::function<Status()> body) {
    q = newRoot({"app", word, "--dir=" + dir.sub("data")});
    auto c = std::make_shared<cmd::Command>();
    c->Use = word;
    c->SilenceUsage = true;
    // The lambdas hold this, so the fixture must stay in place until the command has ended.
    c->RunE = [this, body](cmd::Command&, const std::vector<std::string>&) -> Status {
      bootstrappedInCommand = q->App().IsBootstrapped();
      return body();
    };
    q->RootCmd().AddCommand(c);
    q->RootCmd().SetErr([](std::string_view) {});
    q->App().OnTerminate().BindFunc([this](core::TerminateEvent& e) -> Status {
      ++terminated;
      EXPECT_FALSE(e.IsRestart);
      // Passes control on to the final step, which resets the bootstrap state; the first Execute
      // test relies on that.
      return e.Next();
    });
  }
};

TEST(ExecuteTest, AFailingCommandStillSucceedsAfterTheTerminateHooks) {
  ExecuteFixture f("boom", [] { return fail("boom failed"); });
  EXPECT_TRUE(f.q->Execute());
  EXPECT_TRUE(f.bootstrappedInCommand);
  EXPECT_EQ(f.terminated, 1);
  EXPECT_FALSE(f.q->App().IsBootstrapped()) << "the last terminate step resets the app";
  EXPECT_TRUE(std::filesystem::exists(f.dir.sub("data/data.db")));
}

TEST(ExecuteTest, ASignalEndsTheRun) {
  ExecuteFixture f("wait", [] {
    ::raise(SIGTERM);
    return ok();
  });
  // Execute may wake on the signal or on the command's end, whichever it sees first; both paths
  // fire the hooks once.
  EXPECT_TRUE(f.q->Execute());
  EXPECT_EQ(f.terminated, 1);
}

TEST(ExecuteTest, ATerminateFailureIsReturnedAndBootstrapIsSkippedForHelp) {
  TempDir dir;
  auto q = newRoot({"app", "--help", "--dir=" + dir.sub("data")});
  q->RootCmd().SetOut([](std::string_view) {});
  // Nothing restored is pending to settle, so the hook's error is what Execute returns.
  q->App().OnTerminate().BindFunc([](core::TerminateEvent&) -> Status { return fail("hook failed"); });
  Status st = q->Execute();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "hook failed");
  EXPECT_FALSE(std::filesystem::exists(dir.sub("data")));
}

// A data directory whose next start is one on restored content: a backup
// taken while "marker" said "restored", restored, and the start on it
// stopped before it could tell (as a stop signal does).
void prepareRestoredStart(const std::string& dataDir) {
  // A failed ASSERT here leaves only this helper, and the calling test goes on.
  core::BaseAppConfig config;
  config.DataDir = dataDir;
  auto app = core::BaseApp::New(config);
  ASSERT_TRUE(app->Bootstrap());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // backup or restore.
  const auto writeMarker = [&](const char* text) { std::ofstream(dataDir + "/marker") << text; };
  writeMarker("restored");
  ASSERT_TRUE(app->CreateBackup(core::Context::background(), "point.zip"));
  writeMarker("previous");
  auto previous = core::setExecFunc([](const std::string&, const std::vector<std::string>&) -> Status { return ok(); });
  ASSERT_TRUE(app->RestoreBackup(core::Context::background(), "point.zip"));
  (void)core::setExecFunc(std::move(previous));
  ASSERT_TRUE(core::RestoredStartPending(*app));
  core::DeferRestoredStart(*app);
  (void)app->ResetBootstrapState();
}

// A command other than the server that runs on restored content commits it
// when it ends well; when it fails (maybe for reasons of its own, such as
// a mistyped argument) the restored content stays for the next start to
// try again.
TEST(ExecuteTest, ACommandOnRestoredContentCommitsItOnlyWhenItEndsWell) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    ExecuteFixture f("run", [fails]() -> Status { return fails ? Status(fail("run failed")) : ok(); });
    const std::string data = f.dir.sub("data");
    // The fixture's app exists already but opens the directory only in Execute, so the content can
    // still be prepared here.
    prepareRestoredStart(data);
    ASSERT_TRUE(f.q->Execute());
    std::ifstream in(data + "/marker");
    std::string marker;
    std::getline(in, marker);
    // A revert would bring back "previous"; neither a commit nor a deferral does.
    EXPECT_EQ(marker, "restored");
    // The outer check is for a readable journal, the inner one for an entry in it: a commit leaves
    // none, a deferred start keeps it in the Swapped phase.
    auto journal = core::restore_detail::readJournal(data);
    ASSERT_TRUE(journal);
    if (!fails) {
      EXPECT_FALSE(*journal);
      continue;
    }
    ASSERT_TRUE(*journal);
    EXPECT_EQ((*journal)->phase, core::restore_detail::SwapPhase::Swapped);
  }
}

}  // namespace
}  // namespace qs
