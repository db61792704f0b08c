/*
 * Checks the form readers by feeding them request bodies and comparing the values, files and error
 * texts that come back. The tests of the multipart reader wrap a string in a ChunkedBody and call
 * ReadMultipartForm directly; those of the request-level functions build a whole Request with
 * formRequest and look at its Form, PostForm and Multipart. Uploaded content is compared through
 * contentOf, which opens a new stream on each call. One test changes the directory for temporary
 * body files, a setting that belongs to no object, so it has to change it again before it ends.
 */
#include "framework/tools/router/multipart.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/tools/router/buffer_with_file.h"
#include "framework/tools/router/rereadable_read_closer.h"
#include "framework/tools/router/router_test_support.h"

namespace qs::router {
namespace {

using testing::ChunkedBody;

// Reads the whole content through a new stream, so it can be called repeatedly on one file. A
// failed Open is recorded as a test failure and gives an empty string, which lets the caller's
// comparison go on without dereferencing an error.
std::string contentOf(const FileHeader& file) {
  auto in = file.Open();
  EXPECT_TRUE(in.has_value());
  if (!in) return {};
  std::ostringstream out;
  out << (*in)->rdbuf();
  return out.str();
}

using namespace std::string_literals;

// Given without the leading dashes: the delimiter lines in the bodies are "--" plus this text, and
// the last one has a further "--" behind it.
constexpr std::string_view kBoundary = "XyZ";

// A body with a preamble, LF-only and CRLF lines, padding after a
// boundary, boundary-like text inside data, an empty value, a part without
// a name, a file name with a path, and an epilogue.
const std::string kBody =
    "preamble to ignore\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "hello\r\n--XyZ-not-a-boundary\r\nworld\r\n"
    "--XyZ  \t\r\n"
    "Content-Disposition: form-data; name=\"title\"\n"
    "\n"
    "second\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: attachment; name=\"ignored\"\r\n"
    "\r\n"
    "dropped\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"doc\"; filename=\"dir/sub/a \\\"b\\\".txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "X-Folded: one\r\n"
    "  two\r\n"
    "\r\n"
    "file one\r\n\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=doc; filename=b.bin\r\n"
    "\r\n"
    "\x00\x01\x02"
    "\r\n--XyZ--\r\n"
    "epilogue"s;

TEST(MultipartTest, ReadsValuesAndFilesWhateverTheChunking) {
  // The explicit size matters because the content of b.bin starts with a NUL byte, where a plain C
  // string would end.
  const std::string body(kBody.data(), kBody.size());
  // The sizes run from a single byte to more than the whole body, so a delimiter, a header line or
  // a CRLF may be cut at many different places. The result must be the same each time.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{64 * 1024}}) {
    // With 16 MiB both files fit in memory; with 4 bytes the 10-byte first file can't, so the same
    // expectations also cover stored content read back from the temporary file.
    for (int64_t maxMemory : {int64_t{16 << 20}, int64_t{4}}) {
      ChunkedBody source(body, chunk);
      auto form = ReadMultipartForm(source, kBoundary, maxMemory);
      ASSERT_TRUE(form.has_value()) << "chunk " << chunk << ": " << form.error().message();
      const auto& f = **form;
      // "--XyZ-not-a-boundary" stays data because the boundary is followed by neither "--" nor
      // blanks and a line end. The line break before a real delimiter belongs to the delimiter,
      // whether CRLF or a bare LF, so "world" and "second" come back without one.
      EXPECT_EQ(f.Value.at("title"), (std::vector<std::string>{"hello\r\n--XyZ-not-a-boundary\r\nworld", "second"}))
          << "chunk " << chunk;
      // An empty part still makes its key, with one empty string, so a blank field can be told
      // from one that wasn't sent.
      EXPECT_EQ(f.Value.at("empty"), (std::vector<std::string>{""}));
      // The part has a name, but its disposition is "attachment" and not "form-data", so it adds
      // no value.
      EXPECT_FALSE(f.Value.contains("ignored"));
      ASSERT_EQ(f.File.at("doc").size(), 2u);
      const auto& first = *f.File.at("doc")[0];
      EXPECT_EQ(first.Filename, "a \"b\".txt");
      EXPECT_EQ(first.Headers.Get("Content-Type"), "text/plain");
      // A header line that starts with blanks continues the line before it; the break and the
      // indent become one space.
      EXPECT_EQ(first.Headers.Get("X-Folded"), "one two");
      // Eight characters of "file one" plus one CRLF make 10. The body has two CRLFs there, and
      // the second belongs to the delimiter.
      EXPECT_EQ(first.Size, 10);
      EXPECT_EQ(contentOf(first), "file one\r\n");
      const auto& second = *f.File.at("doc")[1];
      EXPECT_EQ(second.Filename, "b.bin");
      EXPECT_EQ(contentOf(second), std::string("\x00\x01\x02", 3));
    }
  }
}

// Each part is one letter plus 100000 bytes, 100001 in all. The first leaves 49999 of the
// 150000-byte budget, too little for either of the others, so both share the temporary file and
// must be told apart by their position in it.
TEST(MultipartTest, FilesPastTheMemoryBudgetReadBackFromTheTemporaryFile) {
  std::string body;
  const std::string big(100000, 'q');
  for (const char* name : {"a", "b", "c"}) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + std::string(name) + "\"\r\n\r\n";
    // The leading letter differs per part, so content read from the wrong part shows up in the
    // comparison.
    body += std::string(name) + big + "\r\n";
  }
  body += "--XyZ--\r\n";
  ChunkedBody source(body, 4096);
  auto form = ReadMultipartForm(source, kBoundary, 150000);  // only the first fits in memory
  ASSERT_TRUE(form.has_value()) << form.error().message();
  const auto& files = (*form)->File.at("f");
  ASSERT_EQ(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string expected = std::string(1, static_cast<char>('a' + i)) + big;
    EXPECT_EQ(files[i]->Size, static_cast<int64_t>(expected.size()));
    // Compared inside EXPECT_TRUE so that a failure prints the index and not two strings of 100
    // KB.
    EXPECT_TRUE(contentOf(*files[i]) == expected) << i;
  }
  // A seek inside a spilled part stays inside that part.
  auto in = files[2]->Open();
  ASSERT_TRUE(in.has_value());
  (*in)->seekg(-3, std::ios::end);
  std::string tail(3, '\0');
  (*in)->read(tail.data(), 3);
  EXPECT_EQ(tail, "qqq");
  char extra;
  EXPECT_FALSE((*in)->read(&extra, 1));
}

// The descriptors of this process open on files under `dir` (removed
// files included).
int openFilesUnder(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  // With an error code, a directory that can't be opened gives an empty range, not an exception,
  // and the count is then 0.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code readEc;
    auto target = std::filesystem::read_symlink(entry.path(), readEc);
    // On Linux the link of a removed file still begins with its old path, so a prefix test finds
    // it. The added slash keeps out a sibling: for "/tmp/x", a file in "/tmp/xy" doesn't count.
    // Descriptors whose link can't be read are skipped.
    if (!readEc && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

TEST(MultipartTest, LargeFilePartsSpillToTheBodyTempDirAndGoWithTheForm) {
  // A writable array, because mkdtemp replaces the X characters in place; the directory's name can
  // be copied only after that call.
  char pattern[] = "/tmp/qs-body-temp-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  SetBodyTempDir(dir);
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n\r\n";
  // 3 MiB, which has to be more than DefaultMaxMemory for the part to spill.
  const std::string big(3 << 20, 'z');
  body += big + "\r\n--XyZ--\r\n";
  ChunkedBody source(body, 64 * 1024);
  auto form = ReadMultipartForm(source, kBoundary, DefaultMaxMemory);
  ASSERT_TRUE(form.has_value()) << form.error().message();
  EXPECT_EQ(openFilesUnder(dir), 1) << "the file part went to a temporary file there";
  EXPECT_TRUE(contentOf(*(*form)->File.at("f").front()) == big);
  // Drops the test's reference to the form. The stream opened by contentOf is already gone, so
  // nothing keeps the temporary file open and its descriptor must be closed.
  form->reset();
  EXPECT_EQ(openFilesUnder(dir), 0);
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing is left in the directory";
  // Changed before the directory is deleted, so that later spills aren't sent to a path that no
  // longer exists.
  SetBodyTempDir("");
  std::filesystem::remove_all(dir);
}

TEST(MultipartTest, MalformedBodiesFailClearly) {
  std::string manyParts;
  // The "<=" makes 1001 parts, one more than the limit.
  for (int i = 0; i <= kMaxMultipartParts; ++i) manyParts += "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n";
  manyParts += "--XyZ--\r\n";
  std::string bigHeader = "--XyZ\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'h') + "\r\n\r\nv\r\n--XyZ--\r\n";
  // The budget passed below is 1000, so values may take 10485760 + 1000 bytes; this one has
  // 10485760 + 2000 and goes over.
  std::string bigValue = "--XyZ\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\n" +
                         std::string(static_cast<size_t>(kMaxFormBytes) + 2000, 'v') + "\r\n--XyZ--\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
    bool tooLarge;
  } cases[] = {
      {"empty body", "", "multipart: boundary not found in body", false},
      {"no boundary at all", "just some text\r\n", "multipart: boundary not found in body", false},
      {"no closing boundary", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue",
       "multipart: unexpected end of body", false},
      {"body ends in the header", "--XyZ\r\nContent-Disposition: form-data", "multipart: unexpected end of body",
       false},
      {"header line without colon", "--XyZ\r\nnot a header\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed MIME header line: \"not a header\"", false},
      {"header name with a blank", "--XyZ\r\nBad Name: x\r\n\r\nx\r\n--XyZ--",
       "multipart: malformed MIME header line: \"Bad Name: x\"", false},
      {"text after the boundary", "--XyZ \tjunk\r\n\r\n--XyZ--", "multipart: malformed boundary line", false},
      {"too many parts", manyParts, "multipart: too many parts", true},
      {"huge part header", bigHeader, "multipart: part header too large", true},
      {"values over the budget", bigValue, "multipart: form values too large", true},
  };
  for (const auto& c : cases) {
    ChunkedBody source(c.body, 1000);
    auto form = ReadMultipartForm(source, kBoundary, 1000);
    ASSERT_FALSE(form.has_value()) << c.name;
    EXPECT_EQ(form.error().message(), c.error) << c.name;
    // Only the exceeded limits wrap ErrMessageTooLarge; syntax errors must not, so a caller can
    // tell the two kinds apart.
    EXPECT_EQ(is(form.error(), ErrMessageTooLarge), c.tooLarge) << c.name;
  }
}

// A closing delimiter with no part before it is a valid form, unlike the empty body above, which
// is an error.
TEST(MultipartTest, OnlyTheClosingBoundaryIsAnEmptyForm) {
  ChunkedBody source("--XyZ--\r\n", 100);
  auto form = ReadMultipartForm(source, kBoundary, 100);
  ASSERT_TRUE(form.has_value());
  EXPECT_TRUE((*form)->Value.empty());
  EXPECT_TRUE((*form)->File.empty());
}

TEST(MultipartTest, ParseMediaType) {
  struct Case {
    std::string in;
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
    std::string error;
  } cases[] = {
      {"Multipart/Form-Data; Boundary=abc", "multipart/form-data", {{"boundary", "abc"}}, ""},
      {"multipart/form-data; boundary=\"a b;c\"; charset=utf-8;", "multipart/form-data",
       {{"boundary", "a b;c"}, {"charset", "utf-8"}}, ""},
      {"form-data; name=\"x\"; filename=\"C:\\dir\\f.txt\"", "form-data",
       {{"filename", "C:\\dir\\f.txt"}, {"name", "x"}}, ""},
      {"", "", {}, "mime: no media type"},
      {"text/", "", {}, "mime: expected token after slash"},
      {"text plain", "", {}, "mime: expected slash after first token"},
      {"text/plain; charset", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=\"open", "", {}, "mime: invalid media parameter"},
      {"text/plain; a=1; A=2", "", {}, "mime: duplicate parameter name"},
  };
  for (const auto& c : cases) {
    auto media = ParseMediaType(c.in);
    // An empty error text marks a case that must parse. The failing cases stop here, since their
    // result holds no media type to compare.
    if (!c.error.empty()) {
      ASSERT_FALSE(media.has_value()) << c.in;
      EXPECT_EQ(media.error().message(), c.error) << c.in;
      continue;
    }
    ASSERT_TRUE(media.has_value()) << c.in << ": " << media.error().message();
    EXPECT_EQ(media->type, c.type);
    // Backslashes in a quoted value stay when they precede ordinary characters, as in
    // "C:\dir\f.txt", though one before a quote is dropped, as the file name in kBody shows.
    EXPECT_EQ(media->params, c.params) << c.in;
  }
}

Request formRequest(std::string method, std::string contentType, std::string body, std::string query) {
  Request r;
  r.Method = std::move(method);
  r.RawQuery = std::move(query);
  r.Headers.Set("Content-Type", std::move(contentType));
  // Taken before the body is moved away on the next line; afterwards its size would no longer be
  // reliable.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = NewBytesBody(std::move(body));
  return r;
}

TEST(MultipartTest, CombinedFormOrder) {
  // URL-encoded: body values before query values.
  Request encoded = formRequest("POST", "application/x-www-form-urlencoded", "a=body&b=2", "a=query");
  ASSERT_TRUE(ParseForm(encoded).has_value());
  EXPECT_EQ(encoded.Form->at("a"), (std::vector<std::string>{"body", "query"}));
  EXPECT_EQ(encoded.PostForm->at("a"), (std::vector<std::string>{"body"}));

  // Only POST, PUT and PATCH bodies are read.
  Request get = formRequest("GET", "application/x-www-form-urlencoded", "a=body", "a=query");
  ASSERT_TRUE(ParseForm(get).has_value());
  EXPECT_EQ(get.Form->at("a"), (std::vector<std::string>{"query"}));
  // PostForm is filled even when the body isn't read, so it can be dereferenced and is just empty.
  EXPECT_TRUE(get.PostForm->empty());

  // Multipart: query values before body values.
  Request multi = formRequest("POST", "multipart/form-data; boundary=XyZ",
                              "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nbody\r\n--XyZ--\r\n",
                              "a=query");
  ASSERT_TRUE(ParseMultipartForm(multi, 1 << 20).has_value());
  EXPECT_EQ(multi.Form->at("a"), (std::vector<std::string>{"query", "body"}));
  EXPECT_EQ(multi.PostForm->at("a"), (std::vector<std::string>{"body"}));
  // Parsed once: a second call changes nothing.
  ASSERT_TRUE(ParseMultipartForm(multi, 1 << 20).has_value());
  // Adding the values again would make the list longer than two.
  EXPECT_EQ(multi.Form->at("a").size(), 2u);
}

TEST(MultipartTest, FormErrors) {
  // The two bytes of "a=" put the body just over the 10 MiB limit.
  Request tooLarge = formRequest("POST", "application/x-www-form-urlencoded",
                                 "a=" + std::string(static_cast<size_t>(kMaxFormBytes), 'x'), "");
  auto st = ParseForm(tooLarge);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "http: POST too large");

  // A bad query still lets the valid pairs through, and is reported.
  Request badQuery = formRequest("POST", "application/x-www-form-urlencoded", "a=1", "b=2;c=3&d=4");
  st = ParseForm(badQuery);
  ASSERT_FALSE(st.has_value());
  // The query splits at "&" into "b=2;c=3", which is refused for its semicolon, and "d=4", which
  // is kept along with the body's "a=1".
  EXPECT_EQ(badQuery.Form->at("a"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(badQuery.Form->at("d"), (std::vector<std::string>{"4"}));

  Request notMultipart = formRequest("POST", "application/json", "{}", "");
  st = ParseMultipartForm(notMultipart, 100);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrNotMultipart));

  Request noBoundary = formRequest("POST", "multipart/form-data", "--x--", "");
  st = ParseMultipartForm(noBoundary, 100);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(is(st.error(), ErrMissingBoundary));
}

TEST(MultipartTest, NewFileFromMultipartKeepsNameAndContent) {
  Request r = formRequest("POST", "multipart/form-data; boundary=XyZ",
                          "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"../../My Photo.PNG\"\r\n"
                          "\r\npixels\r\n--XyZ--\r\n",
                          "");
  ASSERT_TRUE(ParseMultipartForm(r, 1 << 20).has_value());
  auto file = NewFileFromMultipart(r.Multipart->File.at("f").front());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->OriginalName, "My Photo.PNG");
  EXPECT_EQ((*file)->Size, 6);
  // A prefix test: lower case and underscores are fixed, while what follows "my_photo_" is left
  // open.
  EXPECT_EQ((*file)->Name.rfind("my_photo_", 0), 0u) << (*file)->Name;
  // The content outlives the form it came from.
  r.Multipart.reset();
  // The storage file shares ownership of the content, so it can still be opened after the request
  // has let go of its form.
  auto in = (*file)->Reader->Open();
  ASSERT_TRUE(in.has_value());
  std::ostringstream out;
  out << (*in)->rdbuf();
  EXPECT_EQ(out.str(), "pixels");
}

}  // namespace
}  // namespace qs::router
