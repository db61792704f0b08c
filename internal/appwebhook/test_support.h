#pragma once

// A real app over a fresh data directory with plain SQL helpers, for the
// package's tests that write rows straight into its tables.

#include <gtest/gtest.h>

#include <string>

#include "framework/core/core_test_support.h"
#include "framework/tools/sqldb/query.h"
#include "internal/appwebhook/collections.h"

namespace tavix::appwebhook::testing {

class WebhookAppTest : public qs::core::testing::SchemaAppTest {
 protected:
  void exec(const std::string& sql) {
    auto db = app->NonconcurrentDB();
    ASSERT_TRUE(db);
    auto r = (*db)->NewQuery(sql).Execute();
    ASSERT_TRUE(r) << r.error().message();
  }
  int64_t scalar(const std::string& sql) {
    auto db = app->ConcurrentDB();
    auto v = (*db)->NewQuery(sql).Scalar();
    return v ? v->toInt() : -1;
  }
  std::string text(const std::string& sql) {
    auto db = app->ConcurrentDB();
    auto v = (*db)->NewQuery(sql).Scalar();
    return v ? v->toText() : "<none>";
  }
};

// The same, with the package's collections made as its bootstrap makes
// them.
class WebhookStoreTest : public WebhookAppTest {
 protected:
  void SetUp() override {
    WebhookAppTest::SetUp();
    if (HasFatalFailure()) return;
    auto st = ensureCollections(*app);
    ASSERT_TRUE(st) << st.error().message();
  }
};

}  // namespace tavix::appwebhook::testing
