/*
 * Pins the exact log text: placeholder quoting, the NULL replacement and the duration prefix.
 */
#include "framework/core/dev_sql_log.h"

#include <gtest/gtest.h>

namespace qs::core {
namespace {

TEST(DevSQLLog, ReadableStatementWithoutValues) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"SELECT {{demo}}.* FROM {{demo}} WHERE [[id]]={:p0}", "SELECT `demo`.* FROM `demo` WHERE `id`={:p0}"},
      {"SELECT [[t.title]] FROM {{main.t}}", "SELECT `t`.`title` FROM `main`.`t`"},
      {"SELECT [[a.b.c]]", "SELECT `a.b.c`"},
      {"UPDATE t SET x = <nil>", "UPDATE t SET x = NULL"},
      {"plain", "plain"},
  };
  // Streaming the input makes a failure name its case.
  for (const auto& c : cases) EXPECT_EQ(devSQLText(c.in), c.out) << c.in;
  // Just under four milliseconds and just under one show that the duration is cut, not rounded.
  EXPECT_EQ(devSQLLogLine("SELECT 1", std::chrono::microseconds(3999)), "[3.00ms] SELECT 1\n");
  EXPECT_EQ(devSQLLogLine("SELECT 1", std::chrono::microseconds(999)), "[0.00ms] SELECT 1\n");
}

}  // namespace
}  // namespace qs::core
