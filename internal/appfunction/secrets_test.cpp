/*
 * Tests how function secrets are sealed, opened, fingerprinted and converted, and when migrations
 * are fenced. Hosted mode and the configured key are switched through scoped environment
 * variables, so the order and scope of those objects decide what each call sees. SecretsTest works
 * on apps that are only constructed, while SecretsStartTest stores rows in a running app and
 * reopens its data directory under another key setting. The last test covers the fleet directory
 * layout and the fence.
 */
#include "internal/appfunction/secrets.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/core/record.h"
#include "framework/tools/security/encrypt.h"
#include "internal/appfunction/appfunction_test_app.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/fence.h"
#include "internal/sealkey/sealkey.h"
#include "internal/sealkey/sealkey_test_support.h"
#include "internal/fleetlayout/fleetlayout.h"

namespace tavix::appfunction {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyVar = "TAVIX_FUNCTION_TEST_KEY";
const std::string kKey(32, 'k');

// The second argument is the name of the environment variable that holds the key, not the key
// itself; "" names none. The app is not bootstrapped here, so tests that read collections through
// it call Bootstrap first.
std::shared_ptr<qs::core::BaseApp> appOver(const fs::path& dataDir, std::string encryptionEnv) {
  qs::core::BaseAppConfig config;
  config.DataDir = dataDir.string();
  config.EncryptionEnv = std::move(encryptionEnv);
  return qs::core::BaseApp::New(config);
}

class SecretsTest : public ::testing::Test {
 protected:
  qs::core::testing::TempDir dir;
  fs::path data() const { return fs::path(dir.path()) / "data"; }
  // Each test begins outside hosted mode, whatever the surrounding environment sets; a test that
  // needs hosted mode sets the variable again in its own scope.
  sealkey::testing::ScopedEnv cloud{"TAVIX_CLOUD", nullptr};
};

TEST_F(SecretsTest, ConfiguredKeySealsAndFingerprints) {
  sealkey::testing::ScopedEnv key(kKeyVar, kKey.c_str());
  // The blanks around the variable name must not keep the key from being found.
  auto app = appOver(data(), std::string("  ") + kKeyVar + " ");
  auto sealed = sealSecret(*app, "hunter2");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
  EXPECT_EQ(openSecret(*app, *sealed).value(), "hunter2");
  // With a configured key, sealing must not create a key file in the data directory.
  EXPECT_FALSE(sealkey::existingLocalKey(data().string()));
  auto fp = secretFingerprint(*app, "hunter2").value();
  EXPECT_TRUE(RE2::FullMatch(fp, "[0-9a-f]{64}"));
  // Equal values give equal fingerprints under one key, so stored values can be compared without
  // opening them.
  EXPECT_EQ(fp, secretFingerprint(*app, "hunter2").value());
  EXPECT_NE(fp, secretFingerprint(*app, "hunter3").value());
  EXPECT_EQ(sealSecret(*app, "").value(), "");
  EXPECT_EQ(openSecret(*app, "").value(), "");
}

TEST_F(SecretsTest, WithoutAKeyTheGeneratedKeySealsAndStillOpensOnceAKeyIsConfigured) {
  // No variable is named, so the first seal has to generate the key in the data directory.
  auto local = appOver(data(), "");
  auto sealed = sealSecret(*local, "hunter2");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  struct stat st {};
  ASSERT_EQ(::stat((data() / sealkey::kLocalKeyFile).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write, and
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The fingerprint is keyed by the generated key, never by a built-in one.
  const auto localFingerprint = secretFingerprint(*local, "hunter2").value();

  sealkey::testing::ScopedEnv key(kKeyVar, kKey.c_str());
  // The new app shares the data directory, so it can still reach the generated key beside the
  // configured one. New fingerprints use the configured key, hence the difference checked below.
  auto configured = appOver(data(), kKeyVar);
  EXPECT_EQ(openSecret(*configured, *sealed).value(), "hunter2");
  EXPECT_NE(secretFingerprint(*configured, "hunter2").value(), localFingerprint);
}

TEST_F(SecretsTest, OlderLocalFormIsReadOutsideTheFleetOnly) {
  auto app = appOver(data(), "");
  EXPECT_EQ(openSecret(*app, "local:v1:aHVudGVyMg").value(), "hunter2");
  // This is the same value with its padding written out, which the older form does not allow.
  EXPECT_FALSE(openSecret(*app, "local:v1:aHVudGVyMg=="));
  auto garbage = openSecret(*app, "plain");
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(qs::is(garbage.error(), ErrInvalidSecretCiphertext));

  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  // The same app object now refuses the text it opened above, so hosted mode is read at the time
  // of the call and not when the app is built.
  auto refused = openSecret(*app, "local:v1:aHVudGVyMg");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(qs::is(refused.error(), ErrInvalidSecretCiphertext));
}

TEST_F(SecretsTest, HostedWithoutAKeyRefusesToSeal) {
  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  auto app = appOver(data(), kKeyVar);  // named, but unset
  auto sealed = sealSecret(*app, "hunter2");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(qs::is(sealed.error(), ErrEncryptionKeyUnavailable));
  // The refused seal must not leave a generated key behind.
  EXPECT_FALSE(sealkey::existingLocalKey(data().string()));
  // The text after the prefix is no real sealed value, yet the missing key is what gets reported.
  auto opened = openSecret(*app, "enc:v1:AAAA");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(qs::is(opened.error(), ErrEncryptionKeyUnavailable));
}

// The start-up check of the functions package: a hosted process without
// the configured key refuses to start while a secret is stored, outside
// hosted mode it starts over the same rows.
class SecretsStartTest : public testing::FunctionAppTest {
 protected:
  sealkey::testing::ScopedEnv cloud{"TAVIX_CLOUD", nullptr};
};

TEST_F(SecretsStartTest, HostedWithoutAKeyRefusesToStartOverStoredSecrets) {
  {
    // With no secret stored, a hosted process may start without a key. The scope ends before the
    // row is made, because sealing it with the generated key needs local mode.
    sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
    EXPECT_TRUE(requireSecretsKey(*app)) << "nothing stored";
  }
  auto row = qs::core::NewRecord(collection(kSecretsCollection));
  row->Set("name", "API_TOKEN");
  row->Set("ciphertext", sealSecret(*app, "hunter2").value());
  row->Set("fingerprint", secretFingerprint(*app, "hunter2").value());
  ASSERT_TRUE(app->Save(row));
  EXPECT_TRUE(requireSecretsKey(*app)) << "outside hosted mode";

  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  auto st = requireSecretsKey(*app);
  ASSERT_FALSE(st);
  EXPECT_TRUE(qs::is(st.error(), sealkey::ErrHostedKeyUnavailable));
  EXPECT_TRUE(st.error().message().starts_with("function secrets are stored, but the encryption key is unavailable"))
      << st.error().message();
  auto opened = openSecret(*app, row->GetString("ciphertext"));
  ASSERT_FALSE(opened) << "opened with the data directory's key";
  EXPECT_TRUE(qs::is(opened.error(), ErrEncryptionKeyUnavailable));

  sealkey::testing::ScopedEnv key(kKeyVar, kKey.c_str());
  // A second app over the same data directory, this time with the configured key.
  auto keyed = appOver(app->DataDir(), kKeyVar);
  EXPECT_TRUE(requireSecretsKey(*keyed)) << "hosted with the configured key";
  // The start-up check above asks only that a key is configured, not that it opens the rows;
  // finding such a row is the work of migrateSecrets.
  EXPECT_FALSE(openSecret(*keyed, row->GetString("ciphertext"))) << "opened with the data directory's key";
}

// A data directory served outside the fleet without a key, as the earlier
// release left it: one value sealed with the key file, one in the older
// local form. The hosted start with the configured key refuses, naming the
// key file and the command, and changes nothing; one local start with the
// key converts both; the hosted start then reads them.
TEST_F(SecretsStartTest, MovingIntoTheFleetConvertsStoredSecretsOnce) {
  // Sealed before the key variable is set, so this text is under the generated key.
  const std::string sealedLocally = sealSecret(*app, "hunter2").value();
  // The second text is unpadded Base64 for "hunter3". Neither row gets a fingerprint, so the
  // conversion has to supply both.
  for (const auto& [name, ciphertext] : std::vector<std::pair<std::string, std::string>>{
           {"API_TOKEN", sealedLocally}, {"OLD_TOKEN", "local:v1:aHVudGVyMw"}}) {
    auto row = qs::core::NewRecord(collection(kSecretsCollection));
    row->Set("name", name);
    row->Set("ciphertext", ciphertext);
    ASSERT_TRUE(app->Save(row));
  }
  const std::string dataDir = app->DataDir();
  // The first app is ended before another one is opened over its data directory.
  qs::apis::testing::terminateApp(app);
  sealkey::testing::ScopedEnv key(kKeyVar, kKey.c_str());
  app = appOver(dataDir, kKeyVar);
  ASSERT_TRUE(app->Bootstrap());
  // Returns the ciphertext and the fingerprint joined by a space, so that one comparison covers
  // both columns.
  auto stored = [&](const std::string& name) {
    auto row = app->FindFirstRecordByData(collection(kSecretsCollection), "name", qs::Any(name));
    return row ? (*row)->GetString("ciphertext") + " " + (*row)->GetString("fingerprint") : std::string("<none>");
  };
  const std::string before = stored("API_TOKEN") + stored("OLD_TOKEN");
  {
    sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
    // The configured key does not open API_TOKEN, and a hosted start stops at such a value.
    auto st = migrateSecrets(*app);
    ASSERT_FALSE(st);
    EXPECT_TRUE(qs::is(st.error(), sealkey::ErrSealedUnderAnotherKey)) << st.error().message();
    EXPECT_NE(st.error().message().find("key file " + dataDir + "/.tavix-secret-key"), std::string::npos)
        << st.error().message();
    EXPECT_NE(st.error().message().find(std::string("--encryptionEnv=") + kKeyVar + " migrate up"), std::string::npos)
        << st.error().message();
    // Neither column of either row may have changed in the refused start.
    EXPECT_EQ(stored("API_TOKEN") + stored("OLD_TOKEN"), before);
  }
  // The hosted scope has ended, so this run may use the key file to open API_TOKEN and seal it
  // again under the configured key.
  auto converted = migrateSecrets(*app);
  ASSERT_TRUE(converted) << converted.error().message();

  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  // Both rows are now under the configured key, so this run has nothing to reseal and succeeds.
  auto started = migrateSecrets(*app);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(readSecret(*app, "API_TOKEN").value_or("<unopened>"), "hunter2");
  EXPECT_EQ(readSecret(*app, "OLD_TOKEN").value_or("<unopened>"), "hunter3");
  // The expected text reuses the stored ciphertext up to the space, so what is really checked is
  // the fingerprint: it must be the one made under the configured key.
  EXPECT_EQ(stored("API_TOKEN"), stored("API_TOKEN").substr(0, stored("API_TOKEN").find(' ')) + " " +
                                     secretFingerprint(*app, "hunter2").value());
}

// A value that no key of the process opens (sealed under a key since
// lost) leaves a local start as it was, for readiness to name; a hosted
// start refuses over it.
TEST_F(SecretsStartTest, AValueNoKeyOpensStopsOnlyAHostedStart) {
  // Encrypted directly with a key the app never holds, so neither the configured nor the generated
  // key opens it.
  const std::string lost = "enc:v1:" + qs::security::Encrypt("hunter2", std::string(32, 'z')).value();
  auto row = qs::core::NewRecord(collection(kSecretsCollection));
  row->Set("name", "API_TOKEN");
  row->Set("ciphertext", lost);
  ASSERT_TRUE(app->Save(row));
  sealkey::testing::ScopedEnv key(kKeyVar, kKey.c_str());
  const std::string dataDir = app->DataDir();
  qs::apis::testing::terminateApp(app);
  app = appOver(dataDir, kKeyVar);
  ASSERT_TRUE(app->Bootstrap());
  auto local = migrateSecrets(*app);
  EXPECT_TRUE(local) << local.error().message();
  // The local start logs a warning and moves on, leaving the ciphertext byte for byte as it was.
  EXPECT_EQ(app->FindRecordById(kSecretsCollection, row->Id).value()->GetString("ciphertext"), lost);
  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  auto refused = migrateSecrets(*app);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(qs::is(refused.error(), sealkey::ErrSealedUnderAnotherKey)) << refused.error().message();
}

TEST(MigrationFence, FleetLayoutMarkerPauseAndHostedMode) {
  qs::core::testing::TempDir root;
  const fs::path fleet = fs::path(root.path()) / "fleet";
  // The marker name comes from the directory above the data directory: apps/shop/qs_data belongs
  // to caddy/maint/shop.maint under the same fleet root.
  const fs::path dataDir = fleet / "apps" / "shop" / "qs_data";
  fs::create_directories(dataDir);
  const fs::path marker = fleet / "caddy" / "maint" / "shop.maint";
  sealkey::testing::ScopedEnv paused("TAVIX_FUNCTIONS_PAUSED", nullptr);
  sealkey::testing::ScopedEnv cloud("TAVIX_CLOUD", nullptr);

  // The trailing "." must not change which marker is derived.
  auto fleetApp = appOver(dataDir / "." , "");
  auto otherApp = appOver(fs::path(root.path()) / "elsewhere" / "qs_data", "");
  EXPECT_EQ(fleetlayout::fleetMaintenanceMarker(fleetApp->DataDir()), marker.string());
  EXPECT_FALSE(fleetlayout::fleetMaintenanceMarker(otherApp->DataDir()));
  // Here "." stands where the app name would be, so no marker can be derived.
  EXPECT_FALSE(fleetlayout::fleetMaintenanceMarker("/apps/./qs_data"));

  EXPECT_FALSE(migrationFenced(*fleetApp));
  fs::create_directories(marker.parent_path());
  // The file is empty: its existence alone raises the fence, and removing it lowers the fence for
  // the same app object.
  std::ofstream(marker) << "";
  EXPECT_TRUE(migrationFenced(*fleetApp));
  fs::remove(marker);
  EXPECT_FALSE(migrationFenced(*fleetApp));

  EXPECT_FALSE(migrationFenced(*otherApp));
  {
    sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
    // An app outside the fleet layout has no marker, so hosted mode by itself fences it.
    EXPECT_TRUE(migrationFenced(*otherApp));
    EXPECT_FALSE(migrationFenced(*fleetApp));  // the marker decides there
  }
  sealkey::testing::ScopedEnv pause("TAVIX_FUNCTIONS_PAUSED", "1");
  // The pause variable fences the app even though its marker is gone.
  EXPECT_TRUE(migrationFenced(*fleetApp));
}

}  // namespace
}  // namespace tavix::appfunction
