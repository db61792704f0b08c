/*
 * Checks how errors become client answers, first as values and then through ErrorHandler with a
 * recording writer. Table-driven cases feed NewApiError a requested status and a raw error and
 * compare the status and message that come out, including cases that must stay unchanged. The
 * later tests compare exact JSON text, so key order, escaping and the final newline are part of
 * what is fixed here.
 */
#include "framework/tools/router/api_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/response_writer.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/sqldb/wal_sync.h"
#include "framework/tools/validation/validation.h"

namespace qs::router {
namespace {

// The reference points into the detail that e shares, so it lasts only as long as some Error holds
// that detail.
const ApiError& apiOf(const Error& e) {
  const auto* a = as<ApiError>(e);
  EXPECT_NE(a, nullptr);
  return *a;
}

// Covers the three sources of the final text: the reason phrase for an empty message, a message
// that needs trimming, a capital and a full stop, and one that already ends in a mark and must not
// get a second.
TEST(ApiErrorTest, MessagesAreSentenceCased) {
  struct Case {
    int status;
    std::string in, out;
  } cases[] = {
      {400, "", "Bad Request."},
      {403, "  not allowed here ", "Not allowed here."},
      {400, "Stop!", "Stop!"},
  };
  for (const auto& c : cases) {
    const Error e = NewApiError(c.status, c.in);
    const auto& a = apiOf(e);
    EXPECT_EQ(a.Message(), c.out);
    EXPECT_EQ(a.Status(), c.status);
  }
}

TEST(ApiErrorTest, StorageFaultsAreTheServersOwn) {
  const Error diskFull("database or disk is full", std::make_shared<sqldb::SqliteError>(13, 13));
  // The second argument is the extended code, 10 | (24 << 8) = 6154. The case shows that the
  // primary code 10 decides, as 6154 itself is not in the list of faults.
  const Error ioErr("disk I/O error", std::make_shared<sqldb::SqliteError>(10, 10 | (24 << 8)));
  // A constraint failure is a database error that is no storage fault: 19 is the primary code and
  // 2067 = 19 | (8 << 8) the extended one. It must stay the client's 400.
  const Error constraint("UNIQUE constraint failed", std::make_shared<sqldb::SqliteError>(19, 2067));
  // The cases place the fault directly, under a wrap and inside a join, so all three ways of the
  // search are used. The last three must keep both the requested status and the caller's message.
  struct Case {
    std::string name;
    int status;
    Error raw;
    int want;
    std::string message;
  } cases[] = {
      {"database full", 400, Error::wrap("failed to create", diskFull), 507,
       "The server's disk is full: the request could not be stored."},
      {"no space on write", 400, osutils::detail::sysError("write", "/d/f", ENOSPC), 507,
       "The server's disk is full: the request could not be stored."},
      {"quota", 500, osutils::detail::sysError("write", "/d/f", EDQUOT), 507,
       "The server's disk is full: the request could not be stored."},
      {"sync fails", 400, Error::wrap("upload", osutils::detail::sysError("sync", "/d/f", EIO)), 500,
       "The server failed to read or write its storage."},
      {"database I/O", 400, *Error::join({Error("other"), ioErr}), 500,
       "The server failed to read or write its storage."},
      {"commit not synced", 400, Error::wrap("failed to create", Error(sqldb::ErrNotDurable)), 500,
       "The server failed to read or write its storage."},
      {"write refused", 400, Error(sqldb::ErrWritesRefused), 500, "The server failed to read or write its storage."},
      {"client's own", 400, constraint, 400, "Failed."},
      {"missing file", 400, osutils::detail::sysError("open", "/d/f", ENOENT), 400, "Failed."},
      {"forbidden stays", 403, diskFull, 403, "Failed."},
  };
  for (const auto& c : cases) {
    // The message "failed" tells the outcomes apart: it comes back as "Failed." when the caller's
    // text was kept, and as a storage sentence when it was replaced.
    const Error answered = NewApiError(c.status, "failed", c.raw);
    const auto& a = apiOf(answered);
    EXPECT_EQ(a.Status(), c.want) << c.name;
    EXPECT_EQ(a.Message(), c.message) << c.name;
  }
  // The same rule must hold when no status was chosen by a handler: ToApiError starts from 400 and
  // ends at 507.
  const Error answered = ToApiError(diskFull);
  EXPECT_EQ(apiOf(answered).Status(), 507);
}

// A statement that got no connection its client could take in time says
// nothing about the request: it is the server's load, whatever the handler
// would have answered for a failed lookup.
TEST(ApiErrorTest, ABusyServerIsNeitherABadRequestNorAMissingRecord) {
  // Joins the missing connection with a deadline error, so the match has to be found among joined
  // parts. The deadline alone, tested below, must not count as a busy server.
  const Error busy = *Error::join({Error(sqldb::ErrNoFreeConnection), Error(ErrDeadlineExceeded)});
  struct Case {
    std::string name;
    int status;
    Error raw;
    int want;
  } cases[] = {
      {"lookup of an update", 404, Error::wrap("find", busy), 429},
      {"rule check", 400, busy, 429},
      {"internal", 500, busy, 429},
      {"deadline of a slow statement", 400, Error(ErrDeadlineExceeded), 400},
      {"forbidden stays", 403, busy, 403},
  };
  for (const auto& c : cases) {
    const auto& a = apiOf(NewApiError(c.status, "", c.raw));
    EXPECT_EQ(a.Status(), c.want) << c.name;
  }
}

// The handler asks for 404, yet the raw cause makes it 429, and that final status is what adds the
// Retry-After header.
TEST(ErrorHandlerTest, ARefusalForLoadSaysWhenToComeBack) {
  Request r;
  r.Method = "GET";
  RecordingResponseWriter w;
  ErrorHandler(w, r, NewNotFoundError("", Error(sqldb::ErrNoFreeConnection)));
  EXPECT_EQ(w.Code(), 429);
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "1");
}

// Sets one entry of each kind: a plain rule, a nested map and an error that is no rule. The text
// "db exploded: secret" must not appear in the output, where the generic code and message stand in
// its place.
TEST(ApiErrorTest, JSONShapeAndSafeData) {
  validation::Errors inner;
  inner.set("min", validation::newError("validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
                                        Any::Map{{"min", Any(1)}, {"max", Any(5)}}));
  validation::Errors errs;
  errs.set("title", validation::newError("validation_required", "cannot be blank"));
  errs.set("nested", *inner.toError());
  errs.set("plain", Error("db exploded: secret"));
  auto e = NewBadRequestError("", *errs.toError());
  auto json = apiOf(e).MarshalJSON();
  ASSERT_TRUE(json);
  // Keys come out sorted, not in the order they were set: nested, plain, title, and max before min
  // within params. The {{.min}} and {{.max}} places of the rule text are filled from the same
  // params.
  EXPECT_EQ(*json,
            "{\"data\":{\"nested\":{\"min\":{\"code\":\"validation_length_out_of_range\",\"message\":\"The length must "
            "be between 1 and 5.\",\"params\":{\"max\":5,\"min\":1}}},\"plain\":{\"code\":\"validation_invalid_value\","
            "\"message\":\"Invalid value.\"},\"title\":{\"code\":\"validation_required\",\"message\":\"Cannot be "
            "blank.\"}},\"message\":\"Something went wrong while processing your request.\",\"status\":400}");
  // The raw error stays reachable for the server.
  EXPECT_NE(validation::asErrors(e), nullptr);
}

// Takes the three ways through ToApiError: an ApiError below a wrap, a wrapped no-rows error, and
// an unknown error that ends as a 400 with empty data.
TEST(ApiErrorTest, ToApiErrorMapsKinds) {
  auto forbidden = Error::wrap("context", NewForbiddenError(""));
  const Error f = ToApiError(forbidden);
  EXPECT_EQ(apiOf(f).Status(), 403);
  const Error n = ToApiError(Error::wrap("lookup", Error(sqldb::ErrNoRows)));
  EXPECT_EQ(apiOf(n).Status(), 404);
  EXPECT_EQ(apiOf(n).Message(), "The requested resource wasn't found.");
  const Error o = ToApiError(Error("boom"));
  const auto& other = apiOf(o);
  EXPECT_EQ(other.Status(), 400);
  EXPECT_TRUE(other.Data().empty());
}

}  // namespace
}  // namespace qs::router

namespace qs::router {
namespace {

// What the recording writer saw of one answer, copied out so that it outlives the writer.
struct Answer {
  int code;
  std::string type;
  std::string body;
};

// Runs ErrorHandler against a fresh writer. A non-empty presetType plays the part of a handler
// that chose its content type before it failed.
Answer answer(const Error& err, std::string method = "GET", std::string presetType = "") {
  Request r;
  r.Method = std::move(method);
  RecordingResponseWriter w;
  if (!presetType.empty()) w.ResponseHeader().Set("Content-Type", presetType);
  ErrorHandler(w, r, err);
  return {w.Code(), w.SentHeader().Get("Content-Type"), w.BodyText()};
}

TEST(ErrorHandlerTest, AnswersWithTheApiErrorJSON) {
  auto plain = answer(Error("db: <secret> & more"));
  EXPECT_EQ(plain.code, 400);
  EXPECT_EQ(plain.type, "application/json");
  EXPECT_EQ(plain.body,
            "{\"data\":{},\"message\":\"Something went wrong while processing your request.\",\"status\":400}\n");
  auto wrapped = answer(Error::wrap("ctx", NewForbiddenError("No <way> & never")));
  EXPECT_EQ(wrapped.code, 403);
  EXPECT_EQ(wrapped.body, "{\"data\":{},\"message\":\"No \\u003cway\\u003e \\u0026 never.\",\"status\":403}\n");
  // HEAD must get the same status and content type as GET would, with no body, not even the
  // newline.
  auto head = answer(NewNotFoundError(""), "HEAD");
  EXPECT_EQ(head.code, 404);
  EXPECT_EQ(head.type, "application/json");
  EXPECT_EQ(head.body, "");
  // A content type that is already set is kept, although the body sent is still the JSON.
  auto typed = answer(NewBadRequestError(""), "GET", "text/plain");
  EXPECT_EQ(typed.type, "text/plain");
  EXPECT_FALSE(typed.body.empty());
}

// Once bytes are out, the status can no longer change. ErrorHandler learns this from the tracking
// writer and returns before it touches a header, which the empty Content-Type at the end confirms.
TEST(ErrorHandlerTest, WritesNothingOnceTheResponseStarted) {
  Request r;
  r.Method = "GET";
  RecordingResponseWriter rec;
  TrackingResponseWriter w(rec);
  (void)w.Write("x");
  ErrorHandler(w, r, NewInternalServerError(""));
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(), "x");
  EXPECT_TRUE(rec.SentHeader().Get("Content-Type").empty());
}

}  // namespace
}  // namespace qs::router
