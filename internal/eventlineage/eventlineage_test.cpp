/*
 * Checks nesting, restoring and thread separation of the webhook lineage scopes.
 */
#include "internal/eventlineage/eventlineage.h"

#include <thread>

#include <gtest/gtest.h>

namespace tavix::eventlineage {
namespace {

TEST(WebhookLineage, InnermostScopeWinsAndEndsRestore) {
  EXPECT_TRUE(webhookLineage().empty());
  {
    WebhookLineageScope outer({"app-a"});
    EXPECT_EQ(webhookLineage(), (WebhookLineage{"app-a"}));
    {
      WebhookLineageScope inner({"app-a", "app-b"});
      EXPECT_EQ(webhookLineage(), (WebhookLineage{"app-a", "app-b"}));
      // Another thread sees none of this thread's scopes.
      WebhookLineage seen{"untouched"};
      // The new thread has its own empty slot, so the placeholder must be overwritten; join()
      // makes the read of seen follow the write.
      std::thread([&] { seen = webhookLineage(); }).join();
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(webhookLineage(), (WebhookLineage{"app-a"}));
  }
  EXPECT_TRUE(webhookLineage().empty());
}

}  // namespace
}  // namespace tavix::eventlineage
