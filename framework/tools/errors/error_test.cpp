/*
 * Checks message text, identity and detail searches through wraps and joins, and the early-return
 * macros. The small functions near the end exist to give the macros a failing and a succeeding
 * call.
 */
#include "framework/tools/errors/error.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

inline constexpr Sentinel ErrTestMissing{"missing thing"};
inline constexpr Sentinel ErrTestOther{"other thing"};

struct HttpDetail : ErrorDetail {
  explicit HttpDetail(int s) : status(s) {}
  int status;
};

TEST(Error, WrapKeepsTextAndIdentity) {
  Error base(ErrTestMissing);
  Error wrapped = Error::wrap("failed to load", Error::wrap("step", base));
  EXPECT_EQ(wrapped.message(), "failed to load: step: missing thing");
  EXPECT_TRUE(is(wrapped, ErrTestMissing));
  EXPECT_FALSE(is(wrapped, ErrTestOther));
  // wrap() links to base's own node, so the search meets the very same pointer two levels down.
  EXPECT_TRUE(is(wrapped, base));
  EXPECT_FALSE(is(Error("missing thing"), ErrTestMissing)) << "identity is not the text";
  ASSERT_TRUE(wrapped.unwrap());
  EXPECT_EQ(wrapped.unwrap()->message(), "step: missing thing");
}

TEST(Error, WrapWithTextPlacesTheCauseAnywhere) {
  Error e = Error::wrapWithText("[GeoPoint] unable to scan value x: bad", Error(ErrTestOther));
  EXPECT_EQ(e.message(), "[GeoPoint] unable to scan value x: bad");
  EXPECT_TRUE(is(e, ErrTestOther));
}

TEST(Error, JoinSeparatesWithNewlines) {
  EXPECT_FALSE(Error::join({}));
  auto j = Error::join({Error("first"), Error::wrap("ctx", Error(ErrTestMissing)), Error("third")});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->message(), "first\nctx: missing thing\nthird");
  EXPECT_TRUE(is(*j, ErrTestMissing));
  // Only the direct members are listed; the sentinel error under "ctx" is not counted as a fourth.
  EXPECT_EQ(j->joined().size(), 3u);
}

TEST(Error, DetailsAreFoundThroughWrapsAndJoins) {
  Error api("Not found.", std::make_shared<HttpDetail>(404));
  Error outer = Error::wrap("request", api);
  ASSERT_NE(as<HttpDetail>(outer), nullptr);
  EXPECT_EQ(as<HttpDetail>(outer)->status, 404);
  EXPECT_EQ(as<HttpDetail>(Error("plain")), nullptr);
  auto j = Error::join({Error("a"), outer});
  ASSERT_TRUE(j);
  // The search passes "a", enters outer, and finds the detail on its cause.
  EXPECT_EQ(as<HttpDetail>(*j)->status, 404);
}

Result<int> parsePositive(int v) {
  if (v <= 0) return fail("not positive");
  return v;
}

Result<int> doubled(int v) {
  // The macro expands to several statements so that p stays in scope, which is why it cannot be
  // the body of an unbraced if.
  QS_ASSIGN_OR_RETURN(int p, parsePositive(v));
  return p * 2;
}

Status check(int v) {
  // Only the error crosses over, so a Result<int> can be tried inside a function returning Status;
  // the int is dropped.
  QS_TRY(parsePositive(v));
  QS_TRY(ok());
  return ok();
}

TEST(Error, PropagationMacros) {
  EXPECT_EQ(*doubled(4), 8);
  EXPECT_EQ(doubled(-1).error().message(), "not positive");
  EXPECT_TRUE(check(1));
  EXPECT_EQ(check(0).error().message(), "not positive");
}

}  // namespace
}  // namespace qs
