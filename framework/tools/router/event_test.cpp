/*
 * Calls the helpers of Event on requests built in memory and checks the status, headers and body
 * that reach a recording writer. Each test makes a Fixture, acts on its event and then reads the
 * recorder, so what the event reports can be compared with what was really sent. Tests of answers
 * use a new Fixture for each row, because a response that has started keeps its first status.
 * Failing helpers are checked for their error and for having sent nothing, which is what lets an
 * error handler still answer.
 */
#include "framework/tools/router/event.h"

#include <gtest/gtest.h>

#include <chrono>

#include "framework/tools/router/api_error.h"
#include "framework/tools/router/response_writer.h"
#include "framework/tools/router/router_test_support.h"
#include "framework/tools/search/provider.h"

namespace qs::router {
namespace {

using testing::newRequest;

// Adds nothing but the inherited constructor, which shows that Event can serve as a base without
// overriding a member.
struct TestEvent : Event {
  using Event::Event;
};

// One request with its recording writer under the router's tracking
// writer, as a handler sees it.
struct Fixture {
  // Members are initialised in the order they are declared, not the order written here. The
  // tracking writer needs the recorder, and the event points at the tracking writer and the
  // request, so the event must stay last; it is then also destroyed first.
  explicit Fixture(std::string target = "/", std::string method = "GET")
      : request(newRequest(std::move(method), target)), tracking(rec), event(&tracking, &request) {}
  Request request;
  RecordingResponseWriter rec;
  TrackingResponseWriter tracking;
  TestEvent event;
};

TEST(EventTest, ResponseHelpersSetTypeStatusAndBody) {
  const Any value(Any::Map{{"a", Any("<b>&\u2028")}, {"n", Any(1.5)}});
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table may capture nothing and get the event
    // and value as arguments.
    qs::Status (*act)(Event&, const Any&);
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"string", [](Event& e, const Any&) { return e.String(201, "hi <there>"); }, 201, "text/plain; charset=utf-8",
       "hi <there>"},
      {"html", [](Event& e, const Any&) { return e.HTML(200, "<p>x</p>"); }, 200, "text/html; charset=utf-8",
       "<p>x</p>"},
      {"json", [](Event& e, const Any& v) { return e.JSON(200, v); }, 200, "application/json",
       "{\"a\":\"\\u003cb\\u003e\\u0026\\u2028\",\"n\":1.5}\n"},
      {"xml", [](Event& e, const Any& v) { return e.XML(200, v); }, 200, "application/xml; charset=utf-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response><a>&lt;b&gt;&amp;\u2028</a><n>1.5</n></response>"},
      {"blob", [](Event& e, const Any&) { return e.Blob(202, "image/png", std::string("\0\1", 2)); }, 202,
       "image/png", std::string("\0\1", 2)},
      {"no content", [](Event& e, const Any&) { return e.NoContent(204); }, 204, "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(c.act(f.event, value)) << c.name;
    EXPECT_EQ(f.rec.Code(), c.status) << c.name;
    EXPECT_EQ(f.rec.SentHeader().Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(f.rec.BodyText(), c.body) << c.name;
    // The event learns its status from the tracking writer, Code() from the recorder below it;
    // both must agree.
    EXPECT_EQ(f.event.Status(), c.status) << c.name;
  }
}

TEST(EventTest, PresetContentTypeStaysExceptForStream) {
  Fixture f;
  // The type is set on the recorder, below the tracking writer, and the helper must still see it
  // there.
  f.rec.ResponseHeader().Set("Content-Type", "application/problem+json");
  ASSERT_TRUE(f.event.JSON(200, Any(Any::Map{})));
  EXPECT_EQ(f.rec.SentHeader().Get("Content-Type"), "application/problem+json");

  Fixture s;
  s.rec.ResponseHeader().Set("Content-Type", "text/plain");
  auto body = NewBytesBody("data: 1\n\n");
  ASSERT_TRUE(s.event.Stream(200, "text/event-stream", *body));
  EXPECT_EQ(s.rec.SentHeader().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.rec.BodyText(), "data: 1\n\n");
}

TEST(EventTest, JSONPicksFieldsOnlyForSuccess) {
  const Any value(Any::Map{{"a", Any(1)}, {"b", Any(2)}});
  struct Case {
    std::string target;
    int status;
    // The code the recorder should hold; 0 means that no response was started.
    int sent;
    std::string body;
  } cases[] = {
      {"/?fields=a", 200, 200, "{\"a\":1}\n"},
      {"/?fields=a", 400, 400, "{\"a\":1,\"b\":2}\n"},
      {"/?fields=", 200, 200, "{\"a\":1,\"b\":2}\n"},
      // A bad selection sends nothing, so the error handler can answer.
      {"/?fields=a:unknown(1)", 200, 0, ""},
  };
  for (const auto& c : cases) {
    Fixture f(c.target);
    auto st = f.event.JSON(c.status, value);
    EXPECT_EQ(f.rec.Code(), c.sent) << c.target;
    EXPECT_EQ(f.rec.BodyText(), c.body) << c.target;
    if (c.sent == 0) {
      // The failure must carry a 400 of its own although the caller passed 200, and the response
      // must still be unstarted.
      ASSERT_FALSE(st);
      const auto* api = as<ApiError>(st.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Status(), 400);
      EXPECT_FALSE(f.event.Written());
    } else {
      EXPECT_TRUE(st) << c.target;
    }
  }
  // A list page keeps its paging keys; only the items are picked.
  Fixture page("/?fields=a");
  // The item has the keys a and b. With fields=a it shrinks to {"a":1}, while page, perPage and
  // the totals stay although the selection does not name them.
  search::Result result;
  result.Items = {value};
  result.Page = 1;
  result.PerPage = 30;
  result.TotalItems = 1;
  result.TotalPages = 1;
  ASSERT_TRUE(page.event.JSON(200, result));
  EXPECT_EQ(page.rec.BodyText(), "{\"items\":[{\"a\":1}],\"page\":1,\"perPage\":30,\"totalItems\":1,\"totalPages\":1}\n");
}

TEST(EventTest, LaterStatusDoesNotReplaceTheFirst) {
  Fixture f;
  f.event.Response->WriteHeader(200);  // a middleware went first
  // The 201 comes too late to change the status, but this is no error: the body is still written
  // under the 200 already sent.
  ASSERT_TRUE(f.event.JSON(201, Any(Any::Map{{"ok", Any(true)}})));
  EXPECT_EQ(f.event.Status(), 200);
  EXPECT_EQ(f.rec.BodyText(), "{\"ok\":true}\n");
}

TEST(EventTest, RedirectAcceptsOnlyRedirectStatuses) {
  Fixture bad;
  auto st = bad.event.Redirect(200, "/x");
  ASSERT_FALSE(st);
  // The same error answers to the sentinel and to ApiError, so callers can test for the cause and
  // still have a message to send.
  EXPECT_TRUE(is(st.error(), ErrInvalidRedirectStatusCode()));
  EXPECT_EQ(as<ApiError>(st.error())->Message(), "Invalid redirect status code.");
  EXPECT_FALSE(bad.event.Written());

  Fixture good;
  // Unlike a preset Content-Type, a Location set earlier is replaced.
  good.rec.ResponseHeader().Set("Location", "/old");
  ASSERT_TRUE(good.event.Redirect(307, "/new"));
  EXPECT_EQ(good.rec.Code(), 307);
  EXPECT_EQ(good.rec.SentHeader().Get("Location"), "/new");
}

TEST(EventTest, XMLRejectsKeysThatAreNoElementNames) {
  Fixture f;
  // Written out as it is, this key would close its own tag and open another, so encoding fails.
  // That happens before the status is sent, hence Written() stays false.
  auto st = f.event.XML(200, Any(Any::Map{{"a><b", Any(1)}}));
  EXPECT_FALSE(st);
  EXPECT_FALSE(f.event.Written());
  Fixture list;
  ASSERT_TRUE(list.event.XML(200, Any(Any::List{Any(), Any(true), Any("x\ny\x01")})));
  // Skips the declaration, 38 characters and a newline. A null item becomes an empty element, a
  // newline a character reference, and the control character 1, which XML cannot hold, the
  // replacement character U+FFFD.
  EXPECT_EQ(list.rec.BodyText().substr(39),
            "<response><item></item><item>true</item><item>x&#xA;y\xEF\xBF\xBD</item></response>");
}

TEST(EventTest, RemoteIPIsExpanded) {
  struct Case {
    std::string addr, ip;
  } cases[] = {
      {"192.0.2.7:443", "192.0.2.7"},
      {"[2001:db8::1]:80", "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"[::ffff:1.2.3.4]:80", "0000:0000:0000:0000:0000:ffff:0102:0304"},
      {"[fe80::1%eth0]:80", "fe80:0000:0000:0000:0000:0000:0000:0001%eth0"},
      {"192.0.2.7", "invalid IP"},  // no port
      {"host.test:80", "invalid IP"},
      {"01.2.3.4:80", "invalid IP"},
      {"", "invalid IP"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Set after the event was built, which works because the event holds a pointer to this
    // request.
    f.request.RemoteAddr = c.addr;
    EXPECT_EQ(f.event.RemoteIP(), c.ip) << c.addr;
  }
}

TEST(EventTest, SetCookieWritesOneLinePerValidCookie) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  // Bad characters are removed rather than failing the cookie: the value loses its semicolon,
  // quote and backslash and is quoted for its space, and the path /p;x becomes /px. A domain loses
  // its leading dot, or is left out when invalid. A negative MaxAge is written as Max-Age=0, and
  // the default SameSite mode writes no attribute.
  struct Case {
    Cookie cookie;
    std::string line;  // "" when dropped
  } cases[] = {
      {{.Name = "a", .Value = "b"}, "a=b"},
      {{.Name = "bad name", .Value = "b"}, ""},
      {{.Name = "", .Value = "b"}, ""},
      {{.Name = "s", .Value = "x y;\"z\\"}, "s=\"x yz\""},
      {{.Name = "q", .Value = "v", .Quoted = true}, "q=\"v\""},
      {{.Name = "t",
        .Value = "1",
        .Path = "/p;x",
        .Domain = ".example.com",
        .Expires = sys_days{std::chrono::year{2030} / 1 / 2} + 3h + 4min + 5s,
        .MaxAge = 60,
        .Secure = true,
        .HttpOnly = true,
        .SameSite = SameSiteMode::Lax,
        .Partitioned = true},
       "t=1; Path=/px; Domain=example.com; Expires=Wed, 02 Jan 2030 03:04:05 GMT; Max-Age=60; HttpOnly; Secure; "
       "SameSite=Lax; Partitioned"},
      {{.Name = "d", .Value = "", .Domain = "bad_domain!", .MaxAge = -1, .SameSite = SameSiteMode::Default},
       "d=; Max-Age=0"},
      {{.Name = "ip", .Value = "1", .Domain = "10.0.0.1", .SameSite = SameSiteMode::None}, "ip=1; Domain=10.0.0.1; SameSite=None"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.event.SetCookie(c.cookie);
    // The second cookie shows that lines are added, not replaced, and makes sure the list exists
    // even when the first cookie was dropped.
    f.event.SetCookie(Cookie{.Name = "second", .Value = "2"});
    const auto* lines = f.rec.ResponseHeader().Values("Set-Cookie");
    ASSERT_NE(lines, nullptr);
    if (c.line.empty()) {
      EXPECT_EQ(lines->size(), 1u) << c.cookie.Name;
    } else {
      ASSERT_EQ(lines->size(), 2u) << c.cookie.Name;
      EXPECT_EQ(lines->front(), c.line);
    }
  }
}

TEST(EventTest, RequestScopedStore) {
  Fixture f;
  EXPECT_TRUE(f.event.Get("missing").isNull());
  f.event.Set("a", Any(1));
  // SetAll merges into the store: it overwrites a, which was 1, and adds b.
  f.event.SetAll(Any::Map{{"b", Any("x")}, {"a", Any(2)}});
  EXPECT_EQ(f.event.Get("a"), Any(2));
  EXPECT_EQ(f.event.GetAll(), (Any::Map{{"a", Any(2)}, {"b", Any("x")}}));
}

TEST(EventTest, ErrorBuildersWriteNothing) {
  Fixture f;
  // A given message gets a capital and a full stop, so "taken" becomes "Taken."; an empty one is
  // replaced by the default text of that builder.
  struct Case {
    qs::Error err;
    int status;
    std::string message;
  } cases[] = {
      {f.event.Error(409, "taken"), 409, "Taken."},
      {f.event.BadRequestError(""), 400, "Something went wrong while processing your request."},
      {f.event.NotFoundError(""), 404, "The requested resource wasn't found."},
      {f.event.ForbiddenError(""), 403, "You are not allowed to perform this request."},
      {f.event.UnauthorizedError(""), 401, "Missing or invalid authentication."},
      {f.event.TooManyRequestsError(""), 429, "Too Many Requests."},
      {f.event.InternalServerError("boom"), 500, "Boom."},
  };
  for (const auto& c : cases) {
    const auto* api = as<ApiError>(c.err);
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status(), c.status);
    EXPECT_EQ(api->Message(), c.message);
  }
  // Checked once after the loop, since all the errors were built on this one event.
  EXPECT_FALSE(f.event.Written());
  EXPECT_FALSE(f.event.IsTLS());
}

}  // namespace
}  // namespace qs::router
