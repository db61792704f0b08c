/*
 * Runs ParseAddress over one table of texts with the mailbox expected from each, and one of texts
 * it must refuse.
 */
#include "framework/tools/mailer/address.h"

#include <gtest/gtest.h>

namespace qs::mailer {
namespace {

TEST(ParseAddress, Mailboxes) {
  struct Case {
    const char* text;
    Address want;
  };
  // Expected addresses are in stored form: blanks, comments and angle brackets are gone, and the
  // quoted local part has lost its quotes, while a bracketed domain keeps its brackets.
  const Case cases[] = {
      {"ann@example.com", {"", "ann@example.com"}},
      {"  ann@example.com  ", {"", "ann@example.com"}},
      {"<ann@example.com>", {"", "ann@example.com"}},
      {"Ann Lee <ann@example.com>", {"Ann Lee", "ann@example.com"}},
      {"\"Lee, Ann\" <ann@example.com>", {"Lee, Ann", "ann@example.com"}},
      {"ann@example.com (work)", {"", "ann@example.com"}},
      {"\"a b\"@example.com", {"", "a b@example.com"}},
      {"a.b+tag@[127.0.0.1]", {"", "a.b+tag@[127.0.0.1]"}},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseAddress, Refusals) {
  // Among these are a list of two, a name without an address, an unclosed bracket or quote, and
  // misplaced dots.
  for (const char* text : {"", "   ", "ann", "@example.com", "ann@", "a..b@example.com", "Ann <ann@example.com",
                           "ann@example.com, bob@example.com", "Ann Lee", "<>", "ann@example.com>",
                           "\"open@example.com"}) {
    EXPECT_FALSE(ParseAddress(text)) << text;
  }
}

}  // namespace
}  // namespace qs::mailer
