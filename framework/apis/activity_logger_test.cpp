/*
 * Drives the request log end to end: requests go through an in-memory router, and the entries that
 * come out are read back from the log database. The fixture's routes each produce one outcome, and
 * entryFor turns a single request into its stored entry, whose attributes the tests compare by
 * name. Further tests measure how many bytes an entry takes and which settings change or suppress
 * it. The last two call the cutting and masking helpers directly, without an app.
 */
#include "framework/apis/activity_logger.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/tools/router/api_error.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

// The routes cover the branches logRequest takes: a success carrying meta, an API error, an API
// error wrapped in another, an error that is no API error, and an empty 204 answer.
class ActivityLoggerTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so without this check
    // build would go on with an app that may not be bootstrapped.
    if (HasFatalFailure()) return;
    build([](core::ApiRouter& r) {
      r.GET("/ok", [](core::RequestEvent& e) {
        e.Set(kRequestValueLogMeta, Any(Any::Map{{"k", Any("v")}}));
        return e.String(200, "ok");
      });
      r.GET("/api-error", [](core::RequestEvent& e) -> Status {
        return fail(e.NotFoundError("Missing thing.", Error("row 7 is gone")));
      });
      r.GET("/wrapped", [](core::RequestEvent& e) -> Status {
        return fail(Error::wrap("loading", e.BadRequestError("Bad input.", Error("raw cause"))));
      });
      r.GET("/plain", [](core::RequestEvent&) -> Status { return fail("plain failure"); });
      r.GET("/files/{name}", [](core::RequestEvent& e) { return e.NoContent(204); });
    });
  }

  // The entry of the one request sent with `target`.
  core::Log entryFor(std::string_view target, const std::string& token = "") {
    // The log keeps growing within a test, as FailedRequests calls this once per case, so the new
    // entry is awaited as one more than were stored before.
    const size_t before = storedLogs().size();
    auto r = request("GET", target);
    r.Headers.Set("User-Agent", "tests/1.0");
    r.Headers.Set("Referer", "https://ref.example/");
    if (!token.empty()) r.Headers.Set("Authorization", token);
    (void)serve(std::move(r));
    // The fixture sets the flush period to an hour; requestLogs writes the buffered batch out
    // itself until the count is reached.
    auto logs = requestLogs(before + 1);
    EXPECT_EQ(logs.size(), before + 1);
    return logs.empty() ? core::Log{} : logs.back();
  }

  // A value that is no string comes back as its kind in angle brackets, so a missing or wrongly
  // typed attribute fails the comparison with a readable message.
  static std::string text(const core::Log& log, std::string_view key) {
    const Any& v = log.Data.Get(key);
    return v.isString() ? v.asString() : "<" + std::string(kindName(v.kind())) + ">";
  }
};

TEST_F(ActivityLoggerTest, ASuccessfulRequest) {
  auto user = createAuthRecord("users", "ann@example.com");
  auto log = entryFor("/ok?a=%20b", tokenOf(user));
  EXPECT_EQ(log.Level, 0);
  // The message holds the percent-decoded URL while the url attribute keeps it as sent, so %20 is
  // a space here and stays %20 there.
  EXPECT_EQ(log.Message, "GET /ok?a= b");
  EXPECT_EQ(text(log, "type"), "request");
  EXPECT_TRUE(log.Data.Get("execTime").isNumber());
  EXPECT_GE(log.Data.Get("execTime").numberAsDouble(), 0);
  EXPECT_EQ(log.Data.Get("meta"), Any(Any::Map{{"k", Any("v")}}));
  EXPECT_TRUE(log.Data.Get("error").isNull());
  EXPECT_TRUE(log.Data.Get("details").isNull());
  EXPECT_EQ(text(log, "url"), "/ok?a=%20b");
  EXPECT_EQ(text(log, "method"), "GET");
  EXPECT_EQ(log.Data.Get("status").numberAsDouble(), 200);
  EXPECT_EQ(text(log, "referer"), "https://ref.example/");
  EXPECT_EQ(text(log, "userAgent"), "tests/1.0");
  EXPECT_EQ(text(log, "auth"), "users");
  EXPECT_TRUE(log.Data.Get("authId").isNull()) << "only when the settings ask for it";
  EXPECT_EQ(text(log, "userIP"), "127.0.0.1");
  EXPECT_EQ(text(log, "remoteIP"), "127.0.0.1");
}

// For /wrapped the API error is only a node inside the returned error, so the entry takes its text
// from the whole chain ("loading: Bad input.") but its details from the inner error. /plain has no
// API error at all, and its 400 comes from converting the error the way the error handler does.
TEST_F(ActivityLoggerTest, FailedRequests) {
  struct Case {
    const char* target;
    int status;
    std::string error;
    std::string details;  // "" for none
  } cases[] = {
      {"/api-error", 404, "Missing thing.", "row 7 is gone"},
      {"/wrapped", 400, "loading: Bad input.", "raw cause"},
      {"/plain", 400, "plain failure", ""},
      {"/not-routed", 404, "The requested resource wasn't found.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto log = entryFor(c.target);
    // Failures are logged through Error, stored as level 8; the success above goes through Info
    // and has level 0.
    EXPECT_EQ(log.Level, 8);
    EXPECT_EQ(log.Data.Get("status").numberAsDouble(), c.status) << "the status the client gets";
    EXPECT_EQ(text(log, "error"), c.error);
    if (c.details.empty()) {
      EXPECT_TRUE(log.Data.Get("details").isNull());
    } else {
      EXPECT_EQ(text(log, "details"), c.details);
    }
    EXPECT_EQ(text(log, "auth"), "");
  }
}

TEST_F(ActivityLoggerTest, CredentialsAndLongTextsAreNotKept) {
  auto log = entryFor("/files/a.png?thumb=1&token=eyJhbGciOi.secret.sig&Token=x&tokens=keep");
  // Key matching ignores case but needs the whole name, so Token is masked and tokens is not. The
  // key keeps the spelling the client used.
  EXPECT_EQ(text(log, "url"), "/files/a.png?thumb=1&token=***&Token=***&tokens=keep");
  EXPECT_EQ(log.Message, "GET /files/a.png?thumb=1&token=***&Token=***&tokens=keep");

  // The prefix "/files/" is 7 bytes, so 2994 more make a path of 3001, one byte over the URL
  // limit.
  const std::string longPath = "/files/" + std::string(3001 - 7, 'x');
  ASSERT_EQ(longPath.size(), 3001u);
  auto cut = entryFor(longPath);
  EXPECT_EQ(text(cut, "url"), longPath.substr(0, 3000) + "...");
  // The 255 bytes count the URL alone: the method and its space come before them and the dots
  // after.
  EXPECT_EQ(cut.Message, "GET " + longPath.substr(0, 255) + "...") << "the indexed message is cut shorter";
}

TEST_F(ActivityLoggerTest, AnEntryCostsWhatItsCutValuesCost) {
  // Counts the bytes of the pages in use, leaving out those on the free list. A failed query gives
  // -1.
  auto usedBytes = [&] {
    auto db = app->AuxConcurrentDB();
    auto v = (*db)->NewQuery("SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(), "
                             "pragma_freelist_count(), pragma_page_size()")
                 .Scalar();
    return v ? v->toInt() : -1;
  };
  (void)settledRequestLogs(0);
  // Taken once the log has settled, so that growth from here on belongs to the requests below.
  const int64_t before = usedBytes();
  constexpr int kRequests = 200;
  // At 7003 bytes the target exceeds both limits. An entry then holds 3003 bytes of URL and two
  // copies of a 262-byte message (4 for "GET ", 255 and 3), about 3.5 kB before the other
  // attributes.
  const std::string target = "/x/" + std::string(7000, 'a');
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(serve("GET", target).code, 404);
  // Waits until every entry is in the database; measuring earlier would miss those still in the
  // buffer.
  ASSERT_EQ(requestLogs(kRequests).size(), static_cast<size_t>(kRequests));
  // The URL is kept cut at 3,000 bytes and the message, which is indexed,
  // at 255; with the other attributes and the pages' own room that comes to
  // about 4.5 kB, not the 13 kB of three copies of the URL.
  EXPECT_LE((usedBytes() - before) / kRequests, 6000);
}

TEST_F(ActivityLoggerTest, SettingsDecideWhatIsStored) {
  auto user = createAuthRecord("users", "ann@example.com");
  // The edit acts on the live settings, and logRequest reads them anew for each request, so no
  // restart is needed.
  editSettings([](core::SettingsRecord& s) {
    s.Logs.LogAuthId = true;
    s.Logs.LogIP = false;
  });
  auto log = entryFor("/ok", tokenOf(user));
  EXPECT_EQ(text(log, "authId"), user->Id);
  EXPECT_TRUE(log.Data.Get("userIP").isNull());
  EXPECT_TRUE(log.Data.Get("remoteIP").isNull());

  editSettings([](core::SettingsRecord& s) { s.Logs.MaxDays = 0; });
  (void)serve("GET", "/plain");
  // /plain fails, and failures are otherwise logged even where successes are skipped, so only the
  // retention check can hold it back. The one entry is that of the /ok request; the settling pause
  // gives a second one time to show up.
  EXPECT_EQ(settledRequestLogs(1).size(), 1u) << "no retention, no entry";
}

TEST(CutTextTest, Bytes) {
  EXPECT_EQ(cutText("abc", 3), "abc");
  EXPECT_EQ(cutText("abcd", 3), "abc...");
  // Each character here is two bytes, so a limit of 3 keeps the first one and the lead byte of the
  // second.
  EXPECT_EQ(cutText("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9\xc3...") << "a cut may split a character";
}

// A bare token key gains "=***", and the empty pair between two ampersands survives, so the rest
// of the query keeps its shape. %74 decodes to t for the comparison only; the output repeats the
// key as it was written.
TEST(MaskSensitiveQueryTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a", "/a"},
      {"/a?", "/a?"},
      {"/a?token", "/a?token=***"},
      {"/a?token=", "/a?token=***"},
      {"/a?x=1&&token=t&y", "/a?x=1&&token=***&y"},
      {"/a?%74oken=t", "/a?%74oken=***"},
      {"/a?mytoken=t", "/a?mytoken=t"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskSensitiveQuery(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qs::apis
