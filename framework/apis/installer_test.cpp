/*
 * Runs the installer against a real test app, with the launcher and the console replaced by
 * recorders, so no browser opens and the printed text can be examined. The fixture collects
 * launches in one list and console output in one string, and both keep growing through a test. The
 * tests follow the placeholder account from creation to the arrival of a real superuser, then each
 * way DefaultInstallerFunc can answer: terminal or not, hosted, and without the admin interface.
 * Environment variables steer the last two.
 */
#include "framework/apis/installer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/admin_ui.h"
#include "framework/apis/apis_test_support.h"
#include "framework/core/superuser_hooks.h"
#include "framework/tools/color/color.h"
#include "framework/tools/osutils/launch_url.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;

// Sets an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  // The old value is copied before setenv, because the pointer from getenv may no longer be valid
  // once the variable changes.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, so copying is ruled out.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass literals
  // or constants.
  const char* name_;
  // Empty when the variable was not set before, which the destructor tells apart from a variable
  // set to an empty text: the first is unset again, the second is put back.
  std::optional<std::string> old_;
};

class InstallerTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before going on.
    if (HasFatalFailure()) return;
    previousLauncher = osutils::SetLauncher([this](const std::string& program, const std::vector<std::string>& args) {
      launched.push_back(program + " " + (args.empty() ? "" : args.front()));
      return Status{};
    });
  }
  void TearDown() override {
    // Both recorders capture this fixture and must be taken out before it is destroyed. The empty
    // console has no write function, which brings standard output back.
    osutils::SetLauncher(previousLauncher);
    setInstallerConsole({});
    ApiAppTest::TearDown();
  }

  void useConsole(bool terminal) {
    setInstallerConsole({terminal, [this](std::string_view text) { printed += text; }});
  }

  std::string adminDir() {
    const auto path = std::filesystem::path(dir.path()) / "admin";
    std::filesystem::create_directories(path);
    std::ofstream(path / "index.html") << "<html>admin</html>";
    return path.string();
  }

  int64_t superuserCount() {
    auto n = app->CountRecords(collection(core::kSuperusersCollectionName));
    // A failed count gives -1, which no expected count can equal.
    return n ? *n : -1;
  }

  osutils::Launcher previousLauncher;
  std::vector<std::string> launched;
  std::string printed;
};

// Two starts must pass the same id, email and URL to the function, and the count of 1 shows that
// the second start made no new account. After a real superuser is added, a third start leaves the
// calls at 2.
TEST_F(InstallerTest, ThePlaceholderIsCreatedOnceAndReused) {
  std::vector<std::string> calls;
  core::InstallerFunc record = [&](const core::AppPtr&, const core::RecordPtr& installer, const std::string& url) {
    calls.push_back(installer->Id + " " + installer->Email() + " " + url);
    return Status{};
  };
  ASSERT_TRUE(needInstallerSuperuser(*app));
  ASSERT_TRUE(loadInstaller(app, "http://127.0.0.1:8090", record));
  ASSERT_TRUE(loadInstaller(app, "http://127.0.0.1:8090", record));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], calls[1]) << "the second start reuses the account";
  EXPECT_NE(calls[0].find(std::string(core::kDefaultInstallerEmail)), std::string::npos);
  EXPECT_EQ(superuserCount(), 1);
  EXPECT_TRUE(needInstallerSuperuser(*app)) << "only the placeholder exists";

  (void)createSuperuser();
  EXPECT_FALSE(needInstallerSuperuser(*app));
  ASSERT_TRUE(loadInstaller(app, "http://127.0.0.1:8090", record));
  EXPECT_EQ(calls.size(), 2u) << "never again once a real superuser exists";
}

TEST_F(InstallerTest, AClearedInstallerCreatesNothing) {
  ASSERT_TRUE(loadInstaller(app, "http://127.0.0.1:8090", nullptr));
  EXPECT_EQ(superuserCount(), 0);
}

TEST_F(InstallerTest, TheInstallURLIsShownOnlyOnATerminal) {
  ScopedEnv admin(kAdminUIDirEnv.data(), adminDir());
  auto installer = findOrCreateInstallerSuperuser(*app);
  ASSERT_TRUE(installer) << installer.error().message();

  useConsole(false);
  // The base URL ends in a slash here and not in the second call, yet both must give the same
  // "/_/#/qsinstall/" path. The launch happens without a terminal too; only the printing depends
  // on it.
  ASSERT_TRUE(DefaultInstallerFunc(app, *installer, "http://127.0.0.1:8090/"));
  EXPECT_EQ(printed, "") << "no token on a log collector's stream";
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].rfind("open http://127.0.0.1:8090/_/#/qsinstall/", 0), 0u) << launched[0];

  useConsole(true);
  // Colours are switched off while printing, as escape codes next to the URL would end up in the
  // token cut out below.
  const auto previousColor = color::setEnabledOverride(false);
  ASSERT_TRUE(DefaultInstallerFunc(app, *installer, "http://127.0.0.1:8090"));
  color::setEnabledOverride(previousColor);
  const size_t at = printed.find("http://127.0.0.1:8090/_/#/qsinstall/");
  ASSERT_NE(at, std::string::npos) << printed;
  EXPECT_NE(printed.find("superuser upsert EMAIL PASS"), std::string::npos);
  const size_t tokenAt = at + std::string_view("http://127.0.0.1:8090/_/#/qsinstall/").size();
  // The token runs from the end of the fixed URL part to the next newline. Looking it up as an
  // auth token then proves that it belongs to the placeholder and is not just some text.
  const std::string token = printed.substr(tokenAt, printed.find('\n', tokenAt) - tokenAt);
  auto who = app->FindAuthRecordByToken(token, {"auth"});
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ((*who)->Id, (*installer)->Id);
}

TEST_F(InstallerTest, AHostedProcessShowsAndOpensNothing) {
  ScopedEnv admin(kAdminUIDirEnv.data(), adminDir());
  ScopedEnv cloud("TAVIX_CLOUD", "1");
  auto installer = findOrCreateInstallerSuperuser(*app);
  ASSERT_TRUE(installer);
  // The console claims to be a terminal, so the silence can only come from the hosted check.
  useConsole(true);
  ASSERT_TRUE(DefaultInstallerFunc(app, *installer, "https://app.example.com"));
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(launched.empty());
}

TEST_F(InstallerTest, WithoutTheAdminInterfaceOnlyTheCommandIsShown) {
  ::unsetenv(kAdminUIDirEnv.data());
  auto installer = findOrCreateInstallerSuperuser(*app);
  ASSERT_TRUE(installer);
  // Even without a terminal the command must be printed, as it carries no token.
  useConsole(false);
  ASSERT_TRUE(DefaultInstallerFunc(app, *installer, "http://127.0.0.1:8090"));
  EXPECT_NE(printed.find("You can create your first superuser by running: "), std::string::npos);
  EXPECT_EQ(printed.find("qsinstall"), std::string::npos);
  EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace qs::apis
