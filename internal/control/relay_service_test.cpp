#include "internal/control/relay_service.h"

#include <string>

#include <gtest/gtest.h>

#include "framework/core/core_test_support.h"
#include "internal/sealkey/sealkey.h"
#include "internal/sealkey/sealkey_test_support.h"

namespace tavix::control {
namespace {

class RelaySecretsStart : public qs::core::testing::AppTest {
 protected:
  void exec(const std::string& sql) {
    auto db = app->NonconcurrentDB();
    ASSERT_TRUE(db);
    auto r = (*db)->NewQuery(sql).Execute();
    ASSERT_TRUE(r) << r.error().message();
  }
  sealkey::testing::ScopedEnv cloud{"TAVIX_CLOUD", nullptr};
};

// A hosted control plane without the encryption key refuses to start while
// a relay signing secret is stored; before the relay collections exist, or
// with only empty secrets, it starts.
TEST_F(RelaySecretsStart, HostedWithoutAKeyRefusesStoredSigningSecrets) {
  sealkey::testing::ScopedEnv hosted("TAVIX_CLOUD", "1");
  EXPECT_TRUE(requireRelaySecretsKey(*app)) << "no relay collections yet";
  exec("CREATE TABLE relay_webhooks (id TEXT PRIMARY KEY NOT NULL, signingSecret TEXT DEFAULT '')");
  exec("INSERT INTO relay_webhooks (id, signingSecret) VALUES ('a', ''), ('b', NULL)");
  EXPECT_TRUE(requireRelaySecretsKey(*app)) << "only empty secrets";
  exec("INSERT INTO relay_webhooks (id, signingSecret) VALUES ('c', 'enc:v1:AAAA')");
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
