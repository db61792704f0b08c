/*
 * Runs the recovery rewrite over a table of command lines, user ids and credentials. Each row sets
 * both environment variables, calls the rewrite with a made-up user id, and compares the status,
 * the argument list and what is left in the environment. A refused or unrelated command must leave
 * the arguments and the variables as they were.
 */
#include "cmd/tavix-backend/recovery.h"

#include <stdlib.h>

#include <optional>

#include <gtest/gtest.h>

namespace tavix::backend {
namespace {

const char* kEmail = "TAVIX_RECOVERY_SUPERUSER_EMAIL";
const char* kPassword = "TAVIX_RECOVERY_SUPERUSER_PASSWORD";

// Keeps unset apart from set but empty, which the comparisons after a refused command rely on.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// An empty optional removes the variable, so a row never inherits a credential from the row before
// it.
void setEnv(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(RecoveryRewriteTest, Cases) {
  using Args = std::vector<std::string>;
  // The rows also pin the order of the checks: "not root, nothing set" lacks credentials too, yet
  // expects the root error because the user is checked first.
  struct Case {
    std::string name;
    Args args;
    unsigned euid;
    std::optional<std::string> email, password;
    std::string wantError;  // empty: success
    Args wantArgs;          // empty: unchanged
    bool wantEnvCleared;
  } cases[] = {
      {"other command", {"/bin/t", "serve"}, 1000, std::nullopt, std::nullopt, "", {}, false},
      {"program only", {"/bin/t"}, 0, std::nullopt, std::nullopt, "", {}, false},
      {"not root, nothing set",
       {"/bin/t", "host-loss-superuser-upsert", "--dir=/d"},
       1000,
       std::nullopt,
       std::nullopt,
       "host-loss-superuser-upsert must run as root",
       {},
       false},
      {"fourth argument",
       {"/bin/t", "host-loss-superuser-upsert", "--dir=/d", "x"},
       0,
       "a@b.c",
       "secret",
       "host-loss-superuser-upsert requires exactly --dir=<qs_data>",
       {},
       false},
      {"no dir",
       {"/bin/t", "host-loss-superuser-upsert"},
       0,
       "a@b.c",
       "secret",
       "host-loss-superuser-upsert requires exactly --dir=<qs_data>",
       {},
       false},
      {"dir as two words",
       {"/bin/t", "host-loss-superuser-upsert", "--dir"},
       0,
       "a@b.c",
       "secret",
       "host-loss-superuser-upsert requires exactly --dir=<qs_data>",
       {},
       false},
      {"empty password",
       {"/bin/t", "host-loss-superuser-upsert", "--dir=/d"},
       0,
       "a@b.c",
       "",
       "host-loss recovery superuser environment is incomplete",
       {},
       false},
      {"missing email",
       {"/bin/t", "host-loss-superuser-upsert", "--dir=/d"},
       0,
       std::nullopt,
       "secret",
       "host-loss recovery superuser environment is incomplete",
       {},
       false},
      {"success",
       {"/bin/t", "host-loss-superuser-upsert", "--dir=/srv/apps/a/qs_data"},
       0,
       "a@b.c",
       "secret",
       "",
       {"/bin/t", "superuser", "upsert", "a@b.c", "secret", "--dir=/srv/apps/a/qs_data"},
       true},
      {"bare dir passes",
       {"/bin/t", "host-loss-superuser-upsert", "--dir="},
       0,
       "a@b.c",
       "secret",
       "",
       {"/bin/t", "superuser", "upsert", "a@b.c", "secret", "--dir="},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv(kEmail, c.email);
    setEnv(kPassword, c.password);
    Args args = c.args;
    // The injected function stands in for geteuid, so the root rows pass without the test running
    // as root.
    auto st = rewriteHostLossSuperuserCommand(args, [&] { return c.euid; });
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantError);
    }
    // An empty wantArgs stands for "unchanged", so the comparison falls back to the input; this
    // covers refusals as well as other commands.
    EXPECT_EQ(args, c.wantArgs.empty() ? c.args : c.wantArgs);
    // Only a successful rewrite clears the variables. In the "empty password" row the email must
    // survive and the password must still be set, as an empty string.
    if (c.wantEnvCleared) {
      EXPECT_FALSE(env(kEmail));
      EXPECT_FALSE(env(kPassword));
    } else {
      EXPECT_EQ(env(kEmail), c.email);
      EXPECT_EQ(env(kPassword), c.password);
    }
  }
  ::unsetenv(kEmail);
  ::unsetenv(kPassword);
}

}  // namespace
}  // namespace tavix::backend
