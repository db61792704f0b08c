// Automatic backups and the system alert mails: the job follows the
// settings, keeps only the newest automatic archives, mails every
// superuser when a backup fails; and a hosted restore keeps the fleet's
// sign-in files.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/core/auto_backup.h"
#include "framework/core/backup.h"
#include "framework/core/mail_test_support.h"
#include "framework/core/system_alerts.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/store/store.h"

namespace qs::apis::record_api_testing {
namespace {

namespace fs = std::filesystem;

// Fixture that captures the app's outgoing mail instead of sending it. Tests plant archives of a
// chosen age with storeOld, run a backup directly or through the cron route, and judge it by what
// stored() finds on disk and by the mails captured.
class AutoBackupTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    mails = std::make_shared<core::testing::CapturingMailer>();
    // The hook takes its own shared reference to the mailer and swaps it in before e.Next(), so
    // the rest of the send chain already works with the capturing one.
    app->OnMailerSend().BindFunc([capture = mails](core::MailerEvent& e) {
      e.Mailer = capture;
      return e.Next();
    });
  }
  // The exec hook and the environment variable belong to the whole process, and a test's hook
  // refers to its local variables. Both are cleared here so that no later test meets them.
  void TearDown() override {
    (void)core::setExecFunc(nullptr);
    ::unsetenv(core::kCloudEnv);
    ApiAppTest::TearDown();
  }

  // Edits a clone and saves it through the app, so the change passes the normal save path and a
  // refusal shows its message. The ASSERT leaves this helper, not the calling test.
  void saveSettings(const std::function<void(core::Settings&)>& edit) {
    auto settings = app->Settings()->Clone().value();
    edit(*settings);
    auto st = app->Save(settings);
    ASSERT_TRUE(st) << st.error().message();
  }
  bool hasJob() {
    for (const auto& job : app->Cron().Jobs()) {
      if (job->Id() == core::kAutoBackupJobId) return true;
    }
    return false;
  }
  fs::path backupsDir() const { return fs::path(app->DataDir()) / "backups"; }
  // The stored archives (attribute sidecars left out), sorted.
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed, a directory that does not exist yet gives an empty loop and so
    // an empty list, instead of an exception.
    for (const auto& e : fs::directory_iterator(backupsDir(), ec)) {
      const std::string name = e.path().filename().string();
      if (!name.ends_with(".attrs")) out.push_back(name);
    }
    // Directory order is unspecified, so tests that index into the result need the sort. '@' sorts
    // before the lowercase letters, which puts automatic archives ahead of manual ones.
    std::sort(out.begin(), out.end());
    return out;
  }
  // An archive stored under `name`, `ageHours` old.
  void storeOld(const std::string& name, int ageHours) {
    auto storage = app->NewBackupsFilesystem();
    ASSERT_TRUE(storage);
    ASSERT_TRUE((*storage)->Upload("PK old", name));
    (void)(*storage)->Close();
    // Done after the upload, because writing the file sets its time to now.
    fs::last_write_time(backupsDir() / name, fs::file_time_type::clock::now() - std::chrono::hours(ageHours));
  }

  std::shared_ptr<core::testing::CapturingMailer> mails;
};

// Both directions run on one live app: saving an expression registers the job without a restart,
// and saving an empty one takes it away.
TEST_F(AutoBackupTest, TheJobFollowsTheSettings) {
  EXPECT_FALSE(hasJob());
  saveSettings([](core::Settings& s) { s.Backups.Cron = "0 2 * * *"; });
  ASSERT_TRUE(hasJob());
  for (const auto& job : app->Cron().Jobs()) {
    if (job->Id() == core::kAutoBackupJobId) {
      EXPECT_EQ(job->Expression(), "0 2 * * *");
    }
  }
  saveSettings([](core::Settings& s) { s.Backups.Cron = ""; });
  EXPECT_FALSE(hasJob());
}

TEST_F(AutoBackupTest, KeepsOnlyTheNewestAutomaticBackups) {
  editSettings([](core::SettingsRecord& s) {
    s.Meta.AppName = "Acme";
    s.Backups.CronMaxKeep = 3;
  });
  // Ages run from 9 hours for ...01 down to 5 hours for ...05, so name order and age order agree:
  // the highest number is the newest.
  for (int i = 1; i <= 5; ++i) storeOld("@auto_qs_backup_acme_2026010100000" + std::to_string(i) + ".zip", 10 - i);
  // Both manual archives are older than the automatic ones, so a clean-up that went by age alone
  // would take them first. The second has the form of a generated name, without the automatic
  // prefix.
  storeOld("manual.zip", 100);
  storeOld("qs_backup_acme_20250101000000.zip", 200);

  core::runAutoBackup(*app);
  const auto left = stored();
  // Seven planted archives and the new one make eight. The limit of 3 covers the new one too, so
  // of the old automatic ones 04 and 05 stay and 01 to 03 go: five are left.
  ASSERT_EQ(left.size(), 5u);
  // The new one and the two newest of the old ones stay, and every
  // manual backup, however old.
  EXPECT_EQ(left[0], "@auto_qs_backup_acme_20260101000004.zip");
  EXPECT_EQ(left[1], "@auto_qs_backup_acme_20260101000005.zip");
  // The new name carries the time of the run, so just its beginning can be compared. It sorts
  // after the planted names because its time is later.
  EXPECT_TRUE(left[2].starts_with("@auto_qs_backup_acme_2")) << left[2];
  EXPECT_EQ(left[3], "manual.zip");
  EXPECT_EQ(left[4], "qs_backup_acme_20250101000000.zip");
  EXPECT_TRUE(mails->sent.empty());

  editSettings([](core::SettingsRecord& s) { s.Backups.CronMaxKeep = 0; });
  storeOld("@auto_qs_backup_acme_20200101000000.zip", 1000);
  core::runAutoBackup(*app);
  // Five from before, the one just planted and the new one: a limit of 0 means no limit, so even
  // the 1000 hour old archive stays.
  EXPECT_EQ(stored().size(), 7u) << "nothing is deleted without a number to keep";
}

TEST_F(AutoBackupTest, APartialArchiveIsNeitherListedNorKeptAndAFailedRunDeletesNothing) {
  editSettings([](core::SettingsRecord& s) {
    s.Meta.AppName = "Acme";
    s.Backups.CronMaxKeep = 1;
  });
  const std::string good = "@auto_qs_backup_acme_20260101000001.zip";
  storeOld(good, 5);
  // What a crash left while a newer archive was copied in: newer than the
  // only good one, and cut short.
  const std::string partial = "@auto_qs_backup_acme_20260101000002.zip.18a0b1c2d3e4f5a6.tmp";
  std::ofstream(backupsDir() / partial) << "PK cut short";
  // Left by a crash a while ago: no write still under way owns it.
  std::filesystem::last_write_time(backupsDir() / partial,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));

  // A failed run leaves every archive where it is.
  app->Store().Set(core::kStoreKeyActiveBackup, Any(std::string("other.zip")));
  // The occupied key makes this run fail. With a limit of 1, a clean-up that still ran and took
  // the newer partial file for an archive would delete `good`, the one complete backup.
  core::runAutoBackup(*app);
  app->Store().Remove(core::kStoreKeyActiveBackup);
  EXPECT_EQ(stored(), (std::vector<std::string>{good, partial}));

  auto token = tokenOf(createSuperuser());
  build();
  auto listed = serve("GET", "/api/backups", token);
  ASSERT_EQ(listed.code, 200);
  EXPECT_NE(listed.body.find(good), std::string::npos);
  EXPECT_EQ(listed.body.find(".tmp"), std::string::npos) << listed.body;

  // A good run keeps its own archive only; the partial one is no archive.
  core::runAutoBackup(*app);
  auto left = stored();
  ASSERT_EQ(left.size(), 2u);
  // Leaves `left` holding the new archive alone, which is also the state expected after the next
  // start.
  std::erase(left, partial);
  ASSERT_EQ(left.size(), 1u) << "the partial archive is neither counted nor removed by the clean-up";
  EXPECT_TRUE(left[0].starts_with("@auto_qs_backup_acme_2") && left[0].ends_with(".zip") && left[0] != good) << left[0];
  // The next start removes what the crash left.
  ASSERT_TRUE(app->Bootstrap());
  EXPECT_EQ(stored(), left);
}

TEST_F(AutoBackupTest, AFailedBackupMailsEverySuperuser) {
  editSettings([](core::SettingsRecord& s) {
    s.Meta.AppName = "Acme";
    s.Meta.SenderAddress = "noreply@acme.test";
    s.Meta.SenderName = "Acme";
  });
  createSuperuser("one@example.com");
  createSuperuser("two@example.com");
  // An operation that seems to be under way makes the backup fail at once, with an error text the
  // test knows and can look for in the mail.
  app->Store().Set(core::kStoreKeyActiveBackup, Any(std::string("other.zip")));
  core::runAutoBackup(*app);
  app->Store().Remove(core::kStoreKeyActiveBackup);

  ASSERT_EQ(mails->sent.size(), 2u);
  std::vector<std::string> to;
  for (const auto& m : mails->sent) {
    // Each superuser gets a separate message with a single recipient, rather than one message
    // addressed to both.
    ASSERT_EQ(m.To.size(), 1u);
    to.push_back(m.To[0].Address);
    EXPECT_EQ(m.To[0].Name, "");
    EXPECT_EQ(m.From.Address, "noreply@acme.test");
    EXPECT_EQ(m.Subject, "[Acme system alert] Autobackup failure");
    EXPECT_NE(m.HTML.find("<p>Acme system alert occurred:</p>"), std::string::npos);
    EXPECT_NE(m.HTML.find("Failed to create/upload automated backup. Raw error:\ntry again later - another "
                          "backup/restore operation has already been started"),
              std::string::npos)
        << m.HTML;
    EXPECT_TRUE(m.Text.empty());
  }
  // The order in which superusers are mailed is not part of the check.
  std::sort(to.begin(), to.end());
  EXPECT_EQ(to, (std::vector<std::string>{"one@example.com", "two@example.com"}));
}

TEST_F(AutoBackupTest, SystemAlertRefusals) {
  auto superuser = createSuperuser();
  ASSERT_TRUE(app->Save(core::NewAuthCollection("members")));
  auto member = createAuthRecord("members", "m@example.com");

  // Subject and details are both given, so the recipient not being a superuser is the one thing
  // left to refuse.
  auto other = core::sendSystemAlert(*app, member, "s", "d");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "system alerts can be sent only to superusers");
  for (const auto& [subject, details] : std::vector<std::pair<std::string, std::string>>{{"", "d"}, {"s", ""}}) {
    auto st = core::sendSystemAlert(*app, superuser, subject, details);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "system alerts subject and details are required");
  }
  EXPECT_TRUE(mails->sent.empty());

  // Subject and details are both HTML-escaped, the subject line included. The app name is not set
  // here, so the test compares the end of the subject.
  ASSERT_TRUE(core::sendSystemAlert(*app, superuser, "Disk & <quota>", "a < b"));
  ASSERT_EQ(mails->sent.size(), 1u);
  EXPECT_TRUE(mails->sent[0].Subject.ends_with(" system alert] Disk &amp; &lt;quota&gt;")) << mails->sent[0].Subject;
  EXPECT_NE(mails->sent[0].HTML.find("<strong>a &lt; b</strong>"), std::string::npos);
}

TEST_F(AutoBackupTest, RunNowThroughTheCronsRoute) {
  auto token = tokenOf(createSuperuser());
  saveSettings([](core::Settings& s) { s.Backups.Cron = "0 3 * * *"; });
  build();
  EXPECT_EQ(serve("POST", std::string("/api/crons/") + std::string(core::kAutoBackupJobId), token).code, 204);
  // The route's 204 does not mean the archive is there yet, so the test polls the directory for
  // it.
  EXPECT_TRUE(testing::eventually([&] {
    auto s = stored();
    return s.size() == 1 && s[0].starts_with("@auto_qs_backup_");
  }));
}

TEST_F(AutoBackupTest, AHostedRestoreKeepsTheFleetSignInFiles) {
  const fs::path data(app->DataDir());
  std::ofstream(data / ".tavix-login") << "archived";
  std::ofstream(data / ".tavix-audiences") << "archived";
  ASSERT_TRUE(app->CreateBackup(core::Context::background(), "hosted.zip"));
  // After the backup one file is changed and the other removed. The restore must leave both as
  // they are now: the archived text must not return, nor the removed file reappear.
  std::ofstream(data / ".tavix-login", std::ios::trunc) << "current";
  fs::remove(data / ".tavix-audiences");

  // Counts the restart that ends a restore. The hook stands in for it, so the test process itself
  // goes on.
  int execs = 0;
  (void)core::setExecFunc([&](const std::string&, const std::vector<std::string>&) -> Status {
    ++execs;
    return ok();
  });
  ::setenv(core::kCloudEnv, "1", 1);
  auto st = app->RestoreBackup(core::Context::background(), "hosted.zip");
  ::unsetenv(core::kCloudEnv);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(execs, 1);
  std::stringstream login;
  login << std::ifstream(data / ".tavix-login").rdbuf();
  EXPECT_EQ(login.str(), "current");
  EXPECT_FALSE(fs::exists(data / ".tavix-audiences"));
  // The database is still in place after the restore, so keeping the sign-in files did not cost
  // the rest of the data directory.
  EXPECT_TRUE(fs::exists(data / "data.db"));
}

TEST_F(AutoBackupTest, AGeneratedNameNeverTakesAStoredOne) {
  editSettings([](core::SettingsRecord& s) { s.Meta.AppName = "Acme"; });
  // The names of this second and of the next, so the call below meets a
  // taken name whichever of the two it falls in.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> taken;
  for (const auto at : {now, now + std::chrono::seconds(1)}) {
    taken.push_back(core::backupNameAt(core::kAutoBackupNamePrefix, "Acme", at));
    storeOld(taken.back(), 1);
  }
  auto name = core::generateUniqueBackupName(*app, core::kAutoBackupNamePrefix);
  ASSERT_TRUE(name) << name.error().message();
  // The plain name of either second is taken, so the generator has to move on to the suffix _2.
  EXPECT_TRUE(name->ends_with("_2.zip")) << *name;
  EXPECT_TRUE(name->starts_with("@auto_qs_backup_acme_")) << *name;
  EXPECT_EQ(std::find(taken.begin(), taken.end(), *name), taken.end());
}

}  // namespace
}  // namespace qs::apis::record_api_testing
