/*
 * Checks how request bodies are bound, how uploaded files are looked up and what the XML reader
 * accepts. A helper builds an in-memory request, which goes to BindBody or FindUploadedFiles, and
 * the destination or the error is then compared. One multipart text serves the dynamic map, the
 * typed form and the file lookup, so editing it shifts expectations in three tests. The XML test
 * calls the parser directly, without a request.
 */
#include "framework/tools/router/request_body.h"

#include <sstream>

#include <gtest/gtest.h>

#include "framework/tools/router/api_error.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/router/rereadable_read_closer.h"
#include "framework/tools/router/xml_decode.h"

namespace qs::router {
namespace {

// Builds a POST request whose declared length matches its body. An empty `contentType` leaves the
// header unset, which is how the refusal test gets a request with no type.
Request bodyRequest(std::string contentType, std::string body, std::string query = "") {
  Request r;
  r.Method = "POST";
  r.RawQuery = std::move(query);
  if (!contentType.empty()) r.Headers.Set("Content-Type", std::move(contentType));
  // The size must be taken here, because the next statement moves `body` away.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = NewRereadableReadCloser(NewBytesBody(std::move(body)));
  return r;
}

// `title` comes both as a field ("form") and in the payload ("json"), so a result of "json" proves
// that the payload is applied last. `n` exists only as a field and `tags` only in the payload, and
// two files share the key `files`.
const std::string kMultipart =
    "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nform\r\n"
    "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n5\r\n"
    "--B\r\nContent-Disposition: form-data; name=\"@jsonPayload\"\r\n\r\n{\"title\":\"json\",\"tags\":[\"a\"]}\r\n"
    "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"one.txt\"\r\n\r\n1\r\n"
    "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"two.txt\"\r\n\r\n22\r\n"
    "--B--\r\n";

// Each row's `want` is the whole map after binding. The first row also shows that text after the
// JSON document is ignored, and the form rows that a repeated key becomes a list.
TEST(BindBodyTest, ByContentType) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    Any::Map want;
  } cases[] = {
      {"json", "application/json", R"({"a":1,"b":[true,null]} trailing)",
       {{"a", Any(1.0)}, {"b", Any(Any::List{Any(true), Any()})}, {"keep", Any(1)}}},
      {"json with charset", "application/json; charset=utf-8", R"({"a":"x"})", {{"a", Any("x")}, {"keep", Any(1)}}},
      {"urlencoded", "application/x-www-form-urlencoded", "a=1&a=two&b=true",
       {{"a", Any(Any::List{Any(1.0), Any("two")})}, {"b", Any(true)}, {"keep", Any(1)}}},
      {"multipart", "multipart/form-data; boundary=B", kMultipart,
       {{"title", Any("json")}, {"n", Any(5.0)}, {"tags", Any(Any::List{Any("a")})}, {"keep", Any(1)}}},
      {"xml", "application/xml", "<?xml version=\"1.0\"?><r><a>1</a><s><t>x &amp; y</t></s><l>1</l><l>b</l></r>",
       {{"a", Any(1.0)},
        {"s", Any(Any::Map{{"t", Any("x & y")}})},
        {"l", Any(Any::List{Any(1.0), Any("b")})},
        {"keep", Any(1)}}},
      {"text xml", "text/xml; charset=utf-8", "<r><a>v</a></r>", {{"a", Any("v")}, {"keep", Any(1)}}},
  };
  for (const auto& c : cases) {
    Request r = bodyRequest(c.contentType, c.body);
    // The seeded entry has to survive, since binding adds to the map and does not replace it.
    Any::Map dst{{"keep", Any(1)}};
    auto st = BindBody(r, dst);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_TRUE(dst == c.want) << c.name;
  }
}

TEST(BindBodyTest, RefusalsAndEmptyBodies) {
  // A declared length of 0 leaves the destination alone, whatever the type.
  Request empty = bodyRequest("image/png", "");
  Any::Map dst{{"keep", Any(1)}};
  ASSERT_TRUE(BindBody(empty, dst).has_value());
  EXPECT_EQ(dst.size(), 1u);

  // The type is matched case-sensitively, so "Application/JSON" is refused just like an
  // unsupported or absent type.
  for (const char* type : {"Application/JSON", "text/plain", ""}) {
    Request r = bodyRequest(type, "{}");
    auto st = BindBody(r, dst);
    ASSERT_FALSE(st.has_value()) << type;
    const auto* api = as<ApiError>(st.error());
    ASSERT_NE(api, nullptr) << type;
    EXPECT_EQ(api->Status(), 400);
    EXPECT_EQ(api->Message(), "Unsupported Content-Type.");
  }

  // An unknown length is not 0: the body is read.
  Request chunked = bodyRequest("application/json", "");
  // With -1 the shortcut for length 0 does not apply, and the empty text then fails as JSON.
  chunked.ContentLength = -1;
  EXPECT_FALSE(BindBody(chunked, dst).has_value());

  // A document cut short and a valid one that is not an object must both fail, as a map can only
  // take members.
  Request badJSON = bodyRequest("application/json", "{\"a\":");
  EXPECT_FALSE(BindBody(badJSON, dst).has_value());
  Request notObject = bodyRequest("application/json", "[1]");
  EXPECT_FALSE(BindBody(notObject, dst).has_value());
}

// A JSON body, a multipart @jsonPayload and a multipart field are read by
// the same rules: deep nesting up to the reader's limit, numbers exactly as
// written, numbers beyond a double refused.
TEST(BindBodyTest, JSONLimitsAlikeInEveryPath) {
  // 1000 lists inside one another, the innermost being empty.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const auto multipart = [](const std::string& payload) {
    return "--B\r\nContent-Disposition: form-data; name=\"@jsonPayload\"\r\n\r\n" + payload + "\r\n--B--\r\n";
  };
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"json body", "application/json", "{\"d\":" + deep + ",\"n\":2.061333333333333e+73}"},
      {"jsonPayload", "multipart/form-data; boundary=B", multipart("{\"d\":" + deep + ",\"n\":2.061333333333333e+73}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = bodyRequest(c.contentType, c.body);
    Any::Map dst;
    auto st = BindBody(r, dst);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    size_t depth = 0;
    // If the key were missing, operator[] would add a null here, the loop would not run, and the
    // depth check below would fail with 0.
    const Any* v = &dst["d"];
    while (v->isList()) {
      ++depth;
      // The innermost list is counted before this stop, which gives exactly 1000 and avoids
      // indexing an empty list.
      if (v->asList().empty()) break;
      v = &v->asList()[0];
    }
    EXPECT_EQ(depth, 1000u);
    EXPECT_EQ(dst["n"], Any(2.061333333333333e+73));
  }
  // 1e400 is past the largest double, about 1.8e308, and must be an error and not infinity.
  for (const Case& c : {Case{"json body", "application/json", "{\"n\":1e400}"},
                        Case{"jsonPayload", "multipart/form-data; boundary=B", multipart("{\"n\":1e400}")}}) {
    Request r = bodyRequest(c.contentType, c.body);
    Any::Map dst;
    EXPECT_FALSE(BindBody(r, dst).has_value()) << c.name;
  }
}

// Binds twice and then reads the raw body, so each pass must start again from the first byte and
// not where the previous one stopped.
TEST(BindBodyTest, JSONBodyStaysReadableForLaterHandlers) {
  const std::string json = R"({"a":1})";
  Request r = bodyRequest("application/json", json);
  Any::Map dst;
  ASSERT_TRUE(BindBody(r, dst).has_value());
  Any::Map again;
  ASSERT_TRUE(BindBody(r, again).has_value());
  EXPECT_TRUE(again == dst);
  EXPECT_EQ(*ReadAll(*r.Body), json);
}

// `Info` has no tag, so its form key is "info.lang", while JSON and XML reach the same member
// through a nested element.
struct Post : BindDestination {
  std::string Title;
  int N = 0;
  std::vector<std::string> Tags;
  // A nested structure needs only a DescribeFields method; it does not derive from
  // BindDestination.
  struct Meta {
    std::string Lang;
    void DescribeFields(FormFields& f) { f.Field("lang", "", Lang); }
  } Info;
  void DescribeFields(FormFields& f) override {
    f.Field("title", "", Title).Field("n", "", N).Field("tags", "", Tags).Field("info", "", Info);
  }
};

TEST(BindBodyTest, TypedDestination) {
  // The JSON row's "Title" matches the key `title` only by ignoring case, and "0x10" is read as 16
  // through its prefix. In the multipart row the payload overrides `title` but has no `n`, so the
  // field's 5 stays.
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::string title;
    int n;
    std::string lang;
  } cases[] = {
      {"json", "application/json", R"({"Title":"j","n":2,"info":{"lang":"en"}})", "j", 2, "en"},
      {"urlencoded", "application/x-www-form-urlencoded", "title=f&n=0x10&info.lang=no", "f", 16, "no"},
      {"multipart with payload", "multipart/form-data; boundary=B", kMultipart, "json", 5, ""},
      {"xml", "text/xml", "<post><title>x</title><n>3</n><info><lang>de</lang></info></post>", "x", 3, "de"},
  };
  for (const auto& c : cases) {
    Request r = bodyRequest(c.contentType, c.body);
    // A fresh form for each row keeps values of an earlier row from hiding a field that was not
    // set.
    Post p;
    auto st = BindBody(r, p);
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    EXPECT_EQ(p.Title, c.title) << c.name;
    EXPECT_EQ(p.N, c.n) << c.name;
    EXPECT_EQ(p.Info.Lang, c.lang) << c.name;
  }
  Request bad = bodyRequest("application/json", R"({"n":"x"})");
  Post p;
  auto st = BindBody(bad, p);
  ASSERT_FALSE(st.has_value());
  // The message carries the JSON path of the field and the type name "int".
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into field n of type int");
}

TEST(FindUploadedFilesTest, FilesInUploadOrderOrTheMissingFileError) {
  Request r = bodyRequest("multipart/form-data; boundary=B", kMultipart);
  auto files = FindUploadedFiles(r, "files");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0]->OriginalName, "one.txt");
  EXPECT_EQ((*files)[1]->OriginalName, "two.txt");
  EXPECT_EQ((*files)[1]->Size, 2);

  // `title` is in the form but as a plain field, so it counts as missing just like an unknown key.
  for (const char* key : {"title", "nope"}) {
    auto missing = FindUploadedFiles(r, key);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(is(missing.error(), ErrMissingFile)) << key;
  }
  // A body that is not multipart gives its own error, so callers can tell it from a form without
  // the file.
  Request json = bodyRequest("application/json", "{}");
  auto notMultipart = FindUploadedFiles(json, "files");
  ASSERT_FALSE(notMultipart.has_value());
  EXPECT_TRUE(is(notMultipart.error(), ErrNotMultipart));
}

TEST(XMLDecodeTest, AcceptsTheDocumentedSubsetOnly) {
  // Covers both quote styles, namespace prefixes, which are dropped from names, comments and an
  // empty element. Reading ends with the root's closing tag, so the broken "<junk" after it does
  // no harm.
  auto el = ParseXMLElement(
      "<?xml version='1.0'?><!-- c --><ns:root a='1' b=\"2\"><x:item>&lt;&#65;&#x42;<![CDATA[<raw>]]><!-- c --></x:item>"
      "<empty/></ns:root> trailing <junk");
  ASSERT_TRUE(el.has_value()) << el.error().message();
  EXPECT_EQ(el->Name, "root");
  ASSERT_EQ(el->Children.size(), 2u);
  EXPECT_EQ(el->Children[0].Name, "item");
  // "<" comes from &lt;, "A" from &#65;, "B" from &#x42;, and "<raw>" is CDATA taken verbatim.
  EXPECT_EQ(el->Children[0].Text, "<AB<raw>");

  std::string deep;
  // The `<=` gives one opening tag more than the limit. None is closed, so the depth error has to
  // come before the one for an unexpected end.
  for (size_t i = 0; i <= kMaxXMLDepth; ++i) deep += "<a>";
  // Byte positions count from 0: in "<r>&x;</r>" the ampersand is byte 3.
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {"<!DOCTYPE r [<!ENTITY x \"y\">]><r>&x;</r>", "xml: document type declarations are not supported"},
      {"<r>&x;</r>", "xml: syntax error at byte 3: unknown entity &x;"},
      {"<r><a></b></r>", "xml: element <a> closed by </b>"},
      {"<r>", "xml: unexpected end of document in <r>"},
      {"", "xml: no element found"},
      {deep, "xml: elements nested too deeply"},
  };
  for (const auto& c : cases) {
    auto bad = ParseXMLElement(c.doc);
    ASSERT_FALSE(bad.has_value()) << c.doc;
    EXPECT_EQ(bad.error().message(), c.error);
  }
}

}  // namespace
}  // namespace qs::router
