#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/secret_marks.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/test_support.h"
#include "internal/sealkey/sealkey.h"
#include "internal/sealkey/sealkey_test_support.h"

namespace tavix::appwebhook::secrets_test {

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "appwebhook-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  sealkey::Keys local() const { return sealkey::Keys{"", dir, false, ""}; }
  sealkey::Keys configured() const { return sealkey::Keys{std::string(32, 'k'), dir, false, ""}; }
  sealkey::Keys hostedWithout() const { return sealkey::Keys{"", dir, true, ""}; }

  std::string dir;
};

TEST_F(Secrets, WithoutAKeyTheDataDirectoryKeySeals) {
  auto sealed = sealWebhookSecret(local(), "a-secret-of-some-length");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  EXPECT_EQ(sealed->find("a-secret"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((std::filesystem::path(dir) / tavix::sealkey::kLocalKeyFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto opened = openWebhookSecret(local(), *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "a-secret-of-some-length");
  // Sealed before a key was configured: the generated key still opens it.
  auto later = openWebhookSecret(configured(), *sealed);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, "a-secret-of-some-length");
  EXPECT_FALSE(sealedWithSealingKey(configured(), *sealed));
}

TEST_F(Secrets, ConfiguredKey) {
  auto sealed = sealWebhookSecret(configured(), "another-secret-value");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealedWithSealingKey(configured(), *sealed));
  auto opened = openWebhookSecret(sealkey::Keys{std::string(32, 'k'), dir, true, ""}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "another-secret-value");
  auto wrong = openWebhookSecret(sealkey::Keys{std::string(32, 'w'), dir, true, ""}, *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("decrypt webhook secret: ")) << wrong.error().message();
  auto badSize = sealWebhookSecret(sealkey::Keys{"short", dir, false, ""}, "x");
  ASSERT_FALSE(badSize);
  EXPECT_TRUE(badSize.error().message().starts_with("encrypt webhook secret: "));
}

TEST_F(Secrets, OlderForms) {
  const std::string local64 = "local:v1:" + base64StdRaw("plain-secret-1234");
  auto opened = openWebhookSecret(local(), local64);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "plain-secret-1234");
  EXPECT_EQ(openWebhookSecret(local(), "legacy-plain-secret").value_or(""), "legacy-plain-secret");
  EXPECT_FALSE(sealedWithSealingKey(local(), local64));
  EXPECT_FALSE(sealedWithSealingKey(local(), "legacy-plain-secret"));
  EXPECT_EQ(openWebhookSecret(hostedWithout(), local64).error().message(),
            "local plaintext webhook secret found in cloud");
  EXPECT_EQ(openWebhookSecret(hostedWithout(), "legacy").error().message(),
            "legacy plaintext webhook secret found in cloud");
}

TEST_F(Secrets, HostedWithoutAKey) {
  EXPECT_EQ(sealWebhookSecret(hostedWithout(), "x").error().message(), "webhook encryption key is unavailable");
  EXPECT_EQ(sealWebhookSecret(hostedWithout(), "").value_or("?"), "");
  EXPECT_EQ(fingerprintWebhookSecret(hostedWithout(), "x").error().message(), "webhook encryption key is unavailable");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / tavix::sealkey::kLocalKeyFile));
}

// A key file in the data directory of a hosted process is never used: a
// secret sealed with it does not open there, with or without a configured
// key, and counts as needing a reseal.
TEST_F(Secrets, HostedProcessDoesNotOpenWithTheDataDirectoryKey) {
  auto sealed = sealWebhookSecret(local(), "sealed-while-local-0123");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_TRUE(sealedWithSealingKey(local(), *sealed));

  auto withoutKey = openWebhookSecret(hostedWithout(), *sealed);
  ASSERT_FALSE(withoutKey) << "opened with the data directory's key";
  EXPECT_EQ(withoutKey.error().message(), "webhook encryption key is unavailable");
  EXPECT_FALSE(sealedWithSealingKey(hostedWithout(), *sealed));

  auto withKey = openWebhookSecret(sealkey::Keys{std::string(32, 'k'), dir, true, ""}, *sealed);
  ASSERT_FALSE(withKey) << "opened with the data directory's key";
  EXPECT_TRUE(withKey.error().message().starts_with("decrypt webhook secret: ")) << withKey.error().message();
}

TEST_F(Secrets, Fingerprints) {
  auto a = fingerprintWebhookSecret(configured(), "secret-one-000000");
  auto b = fingerprintWebhookSecret(configured(), "secret-two-000000");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, fingerprintWebhookSecret(configured(), "secret-one-000000").value());
  EXPECT_EQ(fingerprintWebhookSecret(configured(), "").value(), "");
}

class SecretMigration : public testing::WebhookStoreTest {
 protected:
  void row(const std::string& secret, const std::string& fingerprint) {
    exec("INSERT INTO qs_webhooks (id, endpointId, direction, provider, config, secret, secretFingerprint, "
         "secretConfigured) VALUES ('aaaaaaaaaaaaaaa', 'gh', 'inbound', 'github', '{}', '" + secret + "', '" +
         fingerprint + "', 1)");
  }
  // The same data directory, opened by a process whose --encryptionEnv
  // names `variable`.
  void reopenWith(const char* variable) {
    const std::string dataDir = app->DataDir();
    (void)app->ResetBootstrapState();
    qs::core::BaseAppConfig config;
    config.DataDir = dataDir;
    config.EncryptionEnv = variable;
    app = qs::core::BaseApp::New(config);
    ASSERT_TRUE(app->Bootstrap());
  }
  tavix::sealkey::testing::ScopedEnv cloud{"TAVIX_CLOUD", nullptr};
};

// A hosted start without the configured key refuses every stored form,
// the one sealed with the data directory's key included; an empty secret
// holds no secret and starts.
TEST_F(SecretMigration, HostedStartWithoutKeyRefusesStoredSecrets) {
  auto sealed = sealWebhookSecret(sealkey::keysOf(*app), "sealed-while-local-0123");
  ASSERT_TRUE(sealed) << sealed.error().message();
  const std::string fingerprint = fingerprintWebhookSecret(sealkey::keysOf(*app), "sealed-while-local-0123").value();
  struct Case {
    const char* name;
    std::string secret;
    bool refused;
  } cases[] = {
      {"sealed with the data directory's key", *sealed, true},
      {"local form", "local:v1:" + base64StdRaw("local-secret-0123"), true},
      {"plain", "plain-secret-0123456", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM qs_webhooks");
    row(c.secret, c.secret.empty() ? "" : fingerprint);
    tavix::sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
    auto st = migrateWebhookSecrets(*app);
    ASSERT_EQ(!st, c.refused) << c.name;
    if (!c.refused) continue;
    EXPECT_TRUE(qs::is(st.error(), tavix::sealkey::ErrHostedKeyUnavailable)) << c.name << ": " << st.error().message();
    EXPECT_TRUE(st.error().message().starts_with("webhook secrets are stored, but the encryption key is unavailable"))
        << st.error().message();
    EXPECT_EQ(text("SELECT secret FROM qs_webhooks"), c.secret) << c.name << ": the row was changed";
  }
}

// A data directory served outside the fleet without a key, as the earlier
// release left it (its secret and a mark sealed with the key file), moved
// into the fleet: the hosted start names the remedy and changes nothing,
// one local start with the configured key converts both, and the hosted
// start then opens them.
TEST_F(SecretMigration, MovingIntoTheFleetConvertsEverySecretOnce) {
  const sealkey::Keys local = sealkey::keysOf(*app);
  const std::string secret = "sealed-while-local-0123";
  const std::string sealed = sealWebhookSecret(local, secret).value();
  row(sealed, fingerprintWebhookSecret(local, secret).value());
  ASSERT_TRUE(holdSecret(*app, local, "gh", "an-earlier-secret-0123"));
  const std::string mark = text("SELECT markKey FROM qs_webhook_secret_marks");

  constexpr const char* kVar = "TAVIX_WEBHOOK_MOVE_TEST_KEY";
  tavix::sealkey::testing::ScopedEnv key(kVar, std::string(32, 'k').c_str());
  reopenWith(kVar);
  const sealkey::Keys hostedKeys{std::string(32, 'k'), app->DataDir(), true, kVar};
  {
    tavix::sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
    auto st = migrateWebhookSecrets(*app);
    ASSERT_FALSE(st);
    EXPECT_TRUE(qs::is(st.error(), tavix::sealkey::ErrSealedUnderAnotherKey)) << st.error().message();
    const std::string& message = st.error().message();
    EXPECT_NE(message.find("key file " + app->DataDir() + "/.tavix-secret-key"), std::string::npos) << message;
    EXPECT_NE(message.find(std::string("env -u TAVIX_CLOUD ") + kVar + "=<key> tavix-backend --dir=" +
                           app->DataDir() + " --encryptionEnv=" + kVar + " migrate up"),
              std::string::npos)
        << message;
    EXPECT_EQ(text("SELECT secret FROM qs_webhooks"), sealed);
    EXPECT_EQ(text("SELECT markKey FROM qs_webhook_secret_marks"), mark);
  }

  auto converted = migrateWebhookSecrets(*app);
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(openWebhookSecret(hostedKeys, text("SELECT secret FROM qs_webhooks")).value_or("<unopened>"), secret);
  EXPECT_EQ(text("SELECT secretFingerprint FROM qs_webhooks"), fingerprintWebhookSecret(hostedKeys, secret).value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_secret_marks WHERE markKey = '" + mark + "'"), 0);

  tavix::sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  auto started = migrateWebhookSecrets(*app);
  ASSERT_TRUE(started) << started.error().message();
  auto released = secretReleased(*app, hostedKeys, "gh", "an-earlier-secret-0123");
  ASSERT_TRUE(released) << "the marks open under the key: " << released.error().message();
  EXPECT_FALSE(*released);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM qs_webhook_secret_marks"), 2) << "the stored secret was marked as used";
}

}  // namespace tavix::appwebhook::secrets_test
