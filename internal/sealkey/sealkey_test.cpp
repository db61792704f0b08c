/*
 * Exercises the key rules with real key files, real encryption and, for the archive check, real
 * SQLite databases. Most tests are tables of cases: each row gives a Keys value or a set of
 * environment variables, and the loop compares what the code does with the outcome the row names.
 * The environment is shared by the whole process, so changes to it go through ScopedEnv objects
 * whose scope is one case or block. Directories come from freshDir and are removed at the end of
 * each test.
 */
#include "internal/sealkey/sealkey.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/backup_check.h"
#include "framework/core/base_app.h"
#include "framework/core/sealing_keys.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/builder.h"
#include "internal/sealkey/sealkey_test_support.h"

namespace tavix::sealkey {
namespace {

// Clears what an earlier run may have left and returns the path without creating it, so the tests
// also cover localKey making the directory. The process id keeps parallel runs apart.
std::filesystem::path freshDir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("sealkey-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

TEST(SealKey, CreatedOnceWithOwnerOnlyModeAndStable) {
  auto dir = freshDir("once");
  // Asking for an existing key in an empty place must give none.
  EXPECT_FALSE(existingLocalKey(dir.string()));
  // Sized before the threads start, so each thread writes to a slot of its own and the references
  // stay valid.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  // Eight first calls race to create the file; each must return the key that ended up in it, not
  // one it generated and lost.
  for (auto& k : keys) threads.emplace_back([&k, &dir] { k = localKey(dir.string()).value(); });
  for (auto& t : threads) t.join();
  for (auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_EQ(keys[0].size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / kLocalKeyFile).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(existingLocalKey(dir.string()), keys[0]);
  std::filesystem::remove_all(dir);
}

TEST(SealKey, DamagedFileIsAnErrorNotANewKey) {
  auto dir = freshDir("damaged");
  std::filesystem::create_directories(dir);
  // Five characters instead of 32. The temporary stream closes at the end of the statement, so the
  // bytes are in the file before localKey reads it.
  std::ofstream(dir / kLocalKeyFile) << "short";
  // Succeeding here would mean that the damaged file had been replaced by a new key, or accepted
  // as one.
  EXPECT_FALSE(localKey(dir.string()));
  EXPECT_FALSE(existingLocalKey(dir.string()));
  std::filesystem::remove_all(dir);
}

const std::string kConfigured(32, 'c');

// The generated key is a local thing: a hosted process neither makes it
// nor opens with it, whether or not it has the configured key.
TEST(SealKey, HostedProcessNeverUsesTheGeneratedKey) {
  auto dir = freshDir("hosted");
  // Makes the key file first, so that the hosted cases below have one to ignore.
  const std::string local = localKey(dir.string()).value();
  const std::string underLocal = qs::security::Encrypt("a secret", local).value();
  const std::string underConfigured = qs::security::Encrypt("a secret", kConfigured).value();
  constexpr qs::Sentinel unavailable{"no key"};
  // opening is the exact list expected, order included; the two flags say whether the text under
  // the generated key and the one under the configured key open.
  struct Case {
    const char* name;
    Keys keys;
    std::vector<std::string> opening;
    bool opensLocal, opensConfigured;
  } cases[] = {
      {"local, no key", {"", dir.string(), false, ""}, {local}, true, false},
      {"local, configured key", {kConfigured, dir.string(), false, ""}, {kConfigured, local}, true, true},
      {"hosted, no key", {"", dir.string(), true, ""}, {}, false, false},
      {"hosted, configured key", {kConfigured, dir.string(), true, ""}, {kConfigured}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openingKeys(c.keys), c.opening) << c.name;
    auto a = openSealed(c.keys, underLocal, unavailable);
    EXPECT_EQ(a.has_value(), c.opensLocal) << c.name;
    auto b = openSealed(c.keys, underConfigured, unavailable);
    EXPECT_EQ(b.has_value(), c.opensConfigured) << c.name;
    // With no key to try, the caller's own sentinel must come back, not a decryption error.
    if (c.opening.empty()) {
      EXPECT_TRUE(qs::is(a.error(), unavailable)) << c.name;
    }
    auto sealing = sealingKey(c.keys, unavailable);
    // Follows the order of sealingKey: the configured key wins, then hosted without one is
    // refused, then the generated key is used.
    if (!c.keys.configured.empty()) {
      EXPECT_EQ(sealing.value_or(""), kConfigured) << c.name;
    } else if (c.keys.hosted) {
      EXPECT_TRUE(!sealing && qs::is(sealing.error(), unavailable)) << c.name;
    } else {
      EXPECT_EQ(sealing.value_or(""), local) << c.name;
    }
  }
  std::filesystem::remove_all(dir);
  // The directory is gone by now, so a key file found afterwards could have come from this call
  // alone.
  EXPECT_FALSE(sealingKey(Keys{"", dir.string(), true, ""}, unavailable));
  EXPECT_FALSE(std::filesystem::exists(dir / kLocalKeyFile)) << "a hosted process made a key file";
}

// The start-up conversion: what each process makes of a text sealed with
// the generated key, with the configured key, or with neither.
TEST(SealKey, StartConversionResealsUnderTheConfiguredKeyOrNamesTheRemedy) {
  auto dir = freshDir("convert");
  const std::string local = localKey(dir.string()).value();
  const std::string underLocal = qs::security::Encrypt("a secret", local).value();
  const std::string underConfigured = qs::security::Encrypt("a secret", kConfigured).value();
  // No Keys value in this test holds this key.
  const std::string underNeither = qs::security::Encrypt("a secret", std::string(32, 'x')).value();
  constexpr qs::Sentinel unavailable{"no key"};
  const Keys localOnly{"", dir.string(), false, ""};
  const Keys localKeyed{kConfigured, dir.string(), false, "APP_KEY"};
  const Keys hostedKeyed{kConfigured, dir.string(), true, "APP_KEY"};
  const Keys hostedKeyless{"", dir.string(), true, ""};
  // Sealed with the key the app was served with, not given here.
  const std::string served(32, 's');
  const std::string underServed = qs::security::Encrypt("a secret", served).value();
  // Keep and Reseal both open the text and differ in the reseal flag. Fails is the plain
  // decryption error of a process with no configured key, Remedy the hosted refusal, MoveRemedy
  // the local refusal that asks for the previous key, and Unavailable the caller's sentinel.
  enum Outcome { Keep, Reseal, Fails, Remedy, MoveRemedy, Unavailable };
  struct Case {
    const char* name;
    Keys keys;
    std::string text;
    Outcome want;
  } cases[] = {
      {"local without key, under the key file", localOnly, underLocal, Keep},
      {"local without key, under another", localOnly, underConfigured, Fails},
      {"local with key, under it", localKeyed, underConfigured, Keep},
      {"local with key, under the key file", localKeyed, underLocal, Reseal},
      {"local with key, under neither", localKeyed, underNeither, MoveRemedy},
      {"local with key, under the key served with", localKeyed, underServed, MoveRemedy},
      {"hosted with key, under it", hostedKeyed, underConfigured, Keep},
      {"hosted with key, under the key file", hostedKeyed, underLocal, Remedy},
      {"hosted with key, under neither", hostedKeyed, underNeither, Remedy},
      {"hosted without key", hostedKeyless, underLocal, Unavailable},
  };
  for (const auto& c : cases) {
    auto opened = openAtStart(c.keys, c.text, unavailable);
    switch (c.want) {
      case Keep:
      case Reseal:
        // The assertion comes before the result is dereferenced; a failure ends the test and
        // prints the error instead.
        ASSERT_TRUE(opened) << c.name << ": " << opened.error().message();
        EXPECT_EQ(opened->secret, "a secret") << c.name;
        EXPECT_EQ(opened->reseal, c.want == Reseal) << c.name;
        break;
      case Fails:
        ASSERT_FALSE(opened) << c.name;
        // A local process must not be told to convert on a local start, which is what it already
        // is.
        EXPECT_FALSE(qs::is(opened.error(), ErrSealedUnderAnotherKey)) << c.name;
        break;
      case Remedy:
        ASSERT_FALSE(opened) << c.name;
        EXPECT_TRUE(qs::is(opened.error(), ErrSealedUnderAnotherKey)) << c.name;
        // The whole text is compared, because the command in it is meant to be run as printed: env
        // -u TAVIX_CLOUD makes that one start a local one.
        EXPECT_EQ(opened.error().message(),
                  "sealed under another key than the configured encryption key (APP_KEY): a data directory served "
                  "outside the fleet seals its secrets with its key file " +
                      (dir / kLocalKeyFile).string() +
                      "; convert every secret to the configured key with one local start, then start again: env -u "
                      "TAVIX_CLOUD APP_KEY=<key> tavix-backend --dir=" +
                      dir.string() + " --encryptionEnv=APP_KEY migrate up")
            << c.name;
        break;
      case MoveRemedy:
        ASSERT_FALSE(opened) << c.name;
        EXPECT_FALSE(qs::is(opened.error(), ErrSealedUnderAnotherKey)) << c.name;
        EXPECT_TRUE(qs::is(opened.error(), qs::core::ErrSealedWithAnotherKey)) << c.name;
        // Here just the command is searched for, since the words around it are put together by the
        // framework.
        EXPECT_NE(opened.error().message().find("env -u TAVIX_CLOUD TAVIX_PREVIOUS_KEY=<the key it was served with> "
                                                "APP_KEY=<key> tavix-backend --dir=" +
                                                dir.string() + " --encryptionEnv=APP_KEY migrate up"),
                  std::string::npos)
            << c.name << ": " << opened.error().message();
        break;
      case Unavailable:
        ASSERT_FALSE(opened) << c.name;
        EXPECT_TRUE(qs::is(opened.error(), unavailable)) << c.name;
        break;
    }
  }
  {
    // The move, given the key the app was served with: what it opens is
    // sealed again, and a text it does not open either is named so.
    testing::ScopedEnv previous(qs::core::kPreviousKeyEnv, served.c_str());
    // The configured key and the key file both fail on this text, so it is the third try, the
    // previous key, that opens it.
    auto moved = openAtStart(localKeyed, underServed, unavailable);
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->secret, "a secret");
    EXPECT_TRUE(moved->reseal);
    // A previous key being set must not cause resealing by itself: the configured key is tried
    // first and opens this text.
    auto kept = openAtStart(localKeyed, underConfigured, unavailable);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_FALSE(kept->reseal);
    auto neither = openAtStart(localKeyed, underNeither, unavailable);
    ASSERT_FALSE(neither);
    // With a previous key given, asking for one again would not help, so the message has to say
    // that it failed too.
    EXPECT_NE(neither.error().message().find("the key in TAVIX_PREVIOUS_KEY does not open it either"),
              std::string::npos)
        << neither.error().message();
    // Hosted, the variable is never read.
    testing::ScopedEnv cloud("TAVIX_CLOUD", "1");
    // The same text opened a moment ago for the local Keys; with hosted set, openAtStart refuses
    // before it gets to the previous key.
    EXPECT_FALSE(openAtStart(hostedKeyed, underServed, unavailable));
  }
  {
    testing::ScopedEnv control("TAVIX_CONTROL", "1");
    // The path has a space to show that it is quoted for the shell. Hosted is true here and the
    // command still describes a local start, as it is built from the directory and the variable
    // name alone.
    EXPECT_EQ(conversionCommand(Keys{kConfigured, "/srv/my data", true, "K"}),
              "env -u TAVIX_CLOUD TAVIX_CONTROL=1 K=<key> tavix-backend --dir='/srv/my data' --encryptionEnv=K "
              "migrate up");
  }
  std::filesystem::remove_all(dir);
}

// The start-up refusal: only a hosted process without the configured key
// that has secrets stored is refused, and only then are the rows looked at.
TEST(SealKey, HostedStartWithStoredSecretsNeedsTheConfiguredKey) {
  auto dir = freshDir("start");
  constexpr const char* kVar = "TAVIX_SEALKEY_TEST_KEY";
  // cloud and key are the values of the two variables, asked says whether the callback must have
  // been called, and refused whether the start fails. An empty key is a case apart from an unset
  // one, since getenv tells them apart and both must count as no key.
  struct Case {
    const char* name;
    const char* cloud;
    const char* key;
    bool stored;
    bool asked, refused;
  } cases[] = {
      {"local without key, stored", nullptr, nullptr, true, false, false},
      {"cloud not exactly 1", "true", nullptr, true, false, false},
      {"hosted with key, stored", "1", "k", true, false, false},
      {"hosted without key, nothing stored", "1", nullptr, false, true, false},
      {"hosted with empty key, stored", "1", "", true, true, true},
      {"hosted without key, stored", "1", nullptr, true, true, true},
  };
  qs::core::BaseAppConfig config;
  config.DataDir = dir.string();
  // The blanks around the name check that it is trimmed before the variable is looked up and
  // before it is shown in the message.
  config.EncryptionEnv = std::string(" ") + kVar + " ";
  auto app = qs::core::BaseApp::New(config);
  for (const auto& c : cases) {
    testing::ScopedEnv cloud("TAVIX_CLOUD", c.cloud);
    testing::ScopedEnv key(kVar, c.key);
    // Reset for each case, so a call made in an earlier one cannot count.
    bool asked = false;
    auto st = requireKeyForStoredSecrets(*app, "test secrets", [&]() -> qs::Result<bool> {
      asked = true;
      return c.stored;
    });
    EXPECT_EQ(asked, c.asked) << c.name;
    ASSERT_EQ(!st, c.refused) << c.name;
    // The checks below read st.error(), which a successful status does not have.
    if (!c.refused) continue;
    EXPECT_TRUE(qs::is(st.error(), ErrHostedKeyUnavailable)) << c.name;
    EXPECT_EQ(st.error().message(),
              "test secrets are stored, but the encryption key is unavailable (TAVIX_SEALKEY_TEST_KEY, the variable "
              "--encryptionEnv names, is unset or empty); a hosted process keeps secrets only under that key")
        << c.name;
  }
  testing::ScopedEnv cloud("TAVIX_CLOUD", "1");
  // Without a variable name there is no key to be had, and the message must say so instead of
  // naming an empty variable.
  config.EncryptionEnv = "";
  auto unnamed = qs::core::BaseApp::New(config);
  auto st = requireKeyForStoredSecrets(*unnamed, "test secrets", [] { return qs::Result<bool>(true); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("(--encryptionEnv names no variable)"), std::string::npos)
      << st.error().message();
  // An error from the callback is passed on unchanged: failing to look must neither pass as
  // "nothing stored" nor turn into the refusal.
  auto failing = requireKeyForStoredSecrets(*unnamed, "test secrets", [] { return qs::Result<bool>(qs::fail("db")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "db");
  std::filesystem::remove_all(dir);
}

// Before a restore, every sealed text of a registered column must open
// with the keys the restored start will have: the configured key and,
// outside the fleet, the archive's own key file and the previous key. An
// archive made before a move into the fleet is refused, naming the row.
TEST(SealKey, ArchiveWhoseSecretsTheRestoredStartCannotOpenIsRefused) {
  constexpr const char* kVar = "TAVIX_SEALKEY_ARCHIVE_KEY";
  // A key found neither in the configuration nor in the archive; it opens a text just when given
  // as the previous key.
  const std::string own(32, 'o');
  const std::string fileKey(32, 'g');
  struct Case {
    const char* name;
    const char* cloud;
    const char* configured;
    // A null pointer also means that the table is not created, which is how the last case covers
    // an archive without it.
    const std::string* sealedWith;  // null: no row
    bool keyFile;                     // the archive holds its key file (fileKey)
    const char* previous;
    bool startFailsLocally;
    bool refused;
  } cases[] = {
      {"hosted, under the configured key", "1", kConfigured.c_str(), &kConfigured, false, nullptr, true, false},
      {"hosted, under the archive's key file", "1", kConfigured.c_str(), &fileKey, true, nullptr, true, true},
      {"hosted, start would only warn: still refused", "1", kConfigured.c_str(), &fileKey, true, nullptr, false, true},
      {"hosted without a key", "1", nullptr, &kConfigured, false, nullptr, true, true},
      {"local, the restored start converts from the key file", nullptr, kConfigured.c_str(), &fileKey, true, nullptr,
       true, false},
      {"local, under a key of its own", nullptr, kConfigured.c_str(), &own, false, nullptr, true, true},
      {"local, that key given as the previous one", nullptr, kConfigured.c_str(), &own, false, own.c_str(), true,
       false},
      {"local, a start that only warns", nullptr, kConfigured.c_str(), &own, false, nullptr, false, false},
      {"no table in the archive", "1", nullptr, nullptr, false, nullptr, true, false},
  };
  auto dir = freshDir("archive");
  qs::core::BaseAppConfig config;
  // The app's own data directory is kept apart from the extracted archive, so the key file is
  // found only if the check looks inside the archive.
  config.DataDir = (dir / "data").string();
  config.EncryptionEnv = kVar;
  auto app = qs::core::BaseApp::New(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto extract = dir / "extract";
    // A key file or database left by the case before would change the result of this one.
    std::filesystem::remove_all(extract);
    std::filesystem::create_directories(extract);
    {
      auto db = qs::sqldb::DB::Open((extract / "data.db").string(), {}).value();
      // Gives the database some content even when the table under test is left out.
      ASSERT_TRUE(db->NewQuery("CREATE TABLE other (x TEXT)").Execute());
      if (c.sealedWith) {
        ASSERT_TRUE(db->NewQuery("CREATE TABLE archive_secrets (name TEXT, sealed TEXT)").Execute());
        // The row without the prefix must be skipped: trying to open it would refuse the archives
        // that are expected to pass.
        ASSERT_TRUE(db->NewQuery("INSERT INTO archive_secrets VALUES ('plain', 'not sealed'), ('row1', {:s})")
                        .Bind("s", "enc:v1:" + qs::security::Encrypt("a secret", *c.sealedWith).value())
                        .Execute());
      }
      (void)db->Close();
    }
    if (c.keyFile) std::ofstream(extract / kLocalKeyFile) << fileKey;
    testing::ScopedEnv cloud("TAVIX_CLOUD", c.cloud);
    testing::ScopedEnv key(kVar, c.configured);
    testing::ScopedEnv previous(qs::core::kPreviousKeyEnv, c.previous);
    // Registers again under the same name in each case. The case of a start that only warns can
    // pass only if this registration takes the place of the earlier one, which had
    // startFailsLocally set.
    checkSealedColumnInArchives({"archive_secrets", "sealed", "name", "test secret", c.startFailsLocally});
    // Goes through the framework's entry point, so the registration is tested along with the
    // check.
    auto st = qs::core::checkRestorableDatabases(*app, extract.string());
    // The message is printed just for a failed status, as a successful one has no error to read.
    ASSERT_EQ(!st, c.refused) << (st ? std::string() : st.error().message());
    if (!c.refused) continue;
    EXPECT_TRUE(qs::is(st.error(), qs::core::ErrSealedWithAnotherKey));
    // The refusal itself begins at "holds the"; the name of the database is put before it by the
    // caller. It must name row1, the sealed row, and not the plain one.
    EXPECT_TRUE(st.error().message().starts_with(
        "data.db holds the test secret \"row1\" sealed under another key than the ones this app opens it with"))
        << st.error().message();
    EXPECT_NE(st.error().message().find("Convert the backup first"), std::string::npos) << st.error().message();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavix::sealkey
