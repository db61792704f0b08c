/*
 * Checks which error firstApiError picks and when execAfterSuccessTx lets an answer out. The
 * transaction tests record calls in a trace or a recording writer, so they can tell an answer
 * given at once from one given after the commit or not at all.
 */
#include "framework/apis/response_helpers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/apis/file_token_response.h"
#include "framework/tools/router/api_error.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;

TEST(FirstApiErrorTest, PicksTheFirstApiError) {
  const Error plain("plain");
  const Error bad = router::NewBadRequestError("Bad.");
  const Error notFound = router::NewNotFoundError("Gone.");
  const Error wrapped = Error::wrap("context", notFound);
  // Places the API error two levels down, under a wrap inside a join, so finding it takes both
  // kinds of descent.
  const std::optional<Error> joined = Error::join({plain, Error::wrap("deep", bad)});
  struct Case {
    const char* name;
    std::vector<std::optional<Error>> errs;
    int status;
    std::string message;
  } cases[] = {
      {"plain then api", {plain, bad}, 400, "Bad."},
      {"wrapped api first", {wrapped, bad}, 404, "Gone."},
      {"empty entries skipped", {std::nullopt, bad}, 400, "Bad."},
      {"inside a join", {joined}, 400, "Bad."},
      {"none", {plain, Error("other")}, 500, "Something went wrong while processing your request."},
      {"nothing at all", {std::nullopt}, 500, "Something went wrong while processing your request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An initializer list has a fixed length in the source, so each case is padded to two entries;
    // "nothing at all" thus passes two empty ones.
    std::optional<Error> a = c.errs.size() > 0 ? c.errs[0] : std::nullopt;
    std::optional<Error> b = c.errs.size() > 1 ? c.errs[1] : std::nullopt;
    const Error got = firstApiError({a, b});
    // Looks at the returned node's own detail, so an API error still inside its wrapper would fail
    // here.
    const auto* api = dynamic_cast<const router::ApiError*>(got.detail());
    ASSERT_NE(api, nullptr) << "the node carrying the API error itself";
    EXPECT_EQ(api->Status(), c.status);
    EXPECT_EQ(api->Message(), c.message);
  }
  // Neither error is an API error, so both end up in the raw data, joined by a line break in the
  // order given.
  const Error fallback = firstApiError({plain, Error("other")});
  ASSERT_TRUE(as<router::ApiError>(fallback)->RawData());
  EXPECT_EQ(as<router::ApiError>(fallback)->RawData()->message(), "plain\nother");
}

class ExecAfterSuccessTxTest : public ApiAppTest {};

TEST_F(ExecAfterSuccessTxTest, AnswersAfterTheCommitOnly) {
  std::vector<std::string> trace;
  auto respond = [&](std::string name) {
    // The name is copied because the deferred call runs after respond() has returned; the trace is
    // shared by reference and outlives the transaction.
    return [&trace, name] {
      trace.push_back(name);
      return Status{};
    };
  };
  ASSERT_TRUE(execAfterSuccessTx(true, *app, respond("outside")));
  EXPECT_EQ(trace, (std::vector<std::string>{"outside"}));

  trace.clear();
  ASSERT_TRUE(app->RunInTransaction([&](core::App& tx) -> Status {
    QS_TRY(execAfterSuccessTx(true, tx, respond("committed")));
    QS_TRY(execAfterSuccessTx(false, tx, respond("not waiting")));
    trace.push_back("end of transaction");
    return ok();
  }));
  // The answer registered first comes last: it waits for the commit, while the one that does not
  // wait runs inside the transaction.
  EXPECT_EQ(trace, (std::vector<std::string>{"not waiting", "end of transaction", "committed"}));

  trace.clear();
  // The answer is registered before the failure, so the empty trace shows that the rollback
  // dropped it.
  auto st = app->RunInTransaction([&](core::App& tx) -> Status {
    QS_TRY(execAfterSuccessTx(true, tx, respond("rolled back")));
    return fail("abort");
  });
  EXPECT_FALSE(st);
  EXPECT_TRUE(trace.empty());
}

TEST_F(ExecAfterSuccessTxTest, FileTokenAnswer) {
  auto r = request("POST", "/api/files/token");
  router::RecordingResponseWriter w;
  core::RequestEvent e(app, &w, &r);
  core::FileTokenRequestEvent te;
  te.Req = &e;
  te.Token = "first";
  ASSERT_TRUE(app->RunInTransaction([&](core::App& tx) -> Status {
    // A shared pointer with no owner: it points at the transaction's app without ever deleting it,
    // as the app belongs to the running transaction.
    e.App = std::shared_ptr<core::App>(std::shared_ptr<core::App>{}, &tx);
    QS_TRY(respondWithFileToken(te));
    // Changed after the answer was registered, so the body below shows that the token is read when
    // the answer is written.
    te.Token = "changed by a hook";
    EXPECT_EQ(w.Code(), 0) << "nothing before the commit";
    return ok();
  }));
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.BodyText(), "{\"token\":\"changed by a hook\"}\n");
}

}  // namespace
}  // namespace qs::apis
