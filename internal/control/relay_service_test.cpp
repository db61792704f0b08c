#include "internal/control/relay_service.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavix::control
