#include "internal/control/relay_service.h"

#include <gtest/gtest.h>

#include "framework/tools/security/encrypt.h"

#include "internal/control/control_test_support.h"
#include "internal/sealkey/sealkey.h"
#include "internal/sealkey/sealkey_test_support.h"

namespace tavix::control {
namespace {

// Before the first serve has migrated the store there are no relay
// collections to look in: a hosted process without the encryption key
// starts.
class RelaySecretsBeforeMigrations : public qs::apis::testing::ApiAppTest {
 protected:
  sealkey::testing::ScopedEnv hosted{"TAVIX_CLOUD", "1"};
};

TEST_F(RelaySecretsBeforeMigrations, HostedWithoutAKeyStarts) {
  EXPECT_TRUE(requireRelaySecretsKey(*app)) << "no relay collections yet";
}

class RelaySecretsStart : public testing::ControlAppTest {
 protected:
  void secret(const std::string& value) {
    (void)saved("relay_webhooks", {{"account", qs::Any("acct1")}, {"signingSecret", qs::Any(value)}});
  }
  sealkey::testing::ScopedEnv cloud{"TAVIX_CLOUD", nullptr};
};

// A hosted control plane without the encryption key refuses to start while
// a relay signing secret is stored; with only empty secrets it starts.
TEST_F(RelaySecretsStart, HostedWithoutAKeyRefusesStoredSigningSecrets) {
  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  EXPECT_TRUE(requireRelaySecretsKey(*app)) << "no webhooks";
  secret("");
  secret("");
  EXPECT_TRUE(requireRelaySecretsKey(*app)) << "only empty secrets";
  secret("enc:v1:AAAA");
  auto st = requireRelaySecretsKey(*app);
  ASSERT_FALSE(st);
  EXPECT_TRUE(qs::is(st.error(), sealkey::ErrHostedKeyUnavailable));
  EXPECT_TRUE(st.error().message().starts_with("relay signing secrets are stored, but the encryption key is"))
      << st.error().message();
  sealkey::testing::ScopedEnv local("TAVIX_CLOUD", nullptr);
  EXPECT_TRUE(requireRelaySecretsKey(*app)) << "outside hosted mode";
}

// A control plane's store served outside the fleet without a key: a
// signing secret sealed with the key file and one stored plain by a
// release that did not seal it. The hosted start with the configured key
// refuses, naming the remedy; one local start with the key converts both;
// the hosted start then opens them.
TEST_F(RelaySecretsStart, MovingIntoTheFleetConvertsStoredSigningSecretsOnce) {
  const std::string localKey = sealkey::localKey(app->DataDir()).value();
  secret("enc:v1:" + qs::security::Encrypt("sealed-while-local", localKey).value());
  auto plain = saved("relay_webhooks", {{"account", qs::Any("acct2")}});
  auto db = app->NonconcurrentDB();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->NewQuery("UPDATE relay_webhooks SET signingSecret = 'stored-plain' WHERE id = {:id}")
                  .Bind("id", plain->Id)
                  .Execute());
  constexpr const char* kVar = "TAVIX_RELAY_MOVE_TEST_KEY";
  const std::string key(32, 'k');
  sealkey::testing::ScopedEnv keyed(kVar, key.c_str());
  const std::string dataDir = app->DataDir();
  qs::apis::testing::terminateApp(app);
  qs::core::BaseAppConfig config;
  config.DataDir = dataDir;
  config.EncryptionEnv = kVar;
  app = qs::core::BaseApp::New(config);
  ASSERT_TRUE(app->Bootstrap());
  auto secrets = [&] {
    auto q = (*app->DB())->NewQuery("SELECT group_concat(signingSecret, ' ') FROM (SELECT signingSecret FROM "
                                    "relay_webhooks ORDER BY account)")
                 .Scalar();
    return q ? q->toText() : std::string("<none>");
  };
  const std::string before = secrets();
  {
    sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
    auto st = migrateRelaySecrets(*app);
    ASSERT_FALSE(st);
    EXPECT_TRUE(qs::is(st.error(), sealkey::ErrSealedUnderAnotherKey)) << st.error().message();
    EXPECT_NE(st.error().message().find("key file " + dataDir + "/.tavix-secret-key"), std::string::npos)
        << st.error().message();
    EXPECT_EQ(secrets(), before);
  }
  auto converted = migrateRelaySecrets(*app);
  ASSERT_TRUE(converted) << converted.error().message();
  const sealkey::Keys hostedKeys{key, dataDir, true, kVar};
  std::vector<std::string> opened;
  auto rows = (*app->DB())->NewQuery("SELECT signingSecret FROM relay_webhooks ORDER BY account").All();
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    const std::string stored = row["signingSecret"].toText();
    ASSERT_TRUE(stored.starts_with("enc:v1:")) << stored;
    opened.push_back(sealkey::openSealed(hostedKeys, stored.substr(7), sealkey::ErrHostedKeyUnavailable)
                         .value_or("<unopened>"));
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"sealed-while-local", "stored-plain"}));
  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  auto started = migrateRelaySecrets(*app);
  EXPECT_TRUE(started) << started.error().message();
}

}  // namespace
}  // namespace tavix::control
