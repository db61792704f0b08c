/*
 * Checks file naming, the readers over memory and disk, the trip through a dynamic value, and the
 * MIME helpers that naming relies on. Names contain random characters, so the tests match them
 * against full patterns or compare their fixed parts and length.
 */
#include "framework/tools/filesystem/file.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "framework/tools/filesystem/mime.h"

namespace qs::filesystem {
namespace {

// The signature and header chunk of a PNG. The length 33 is given because the data contains NUL
// bytes, at the first of which a plain literal would end: 8 signature bytes, 4 of length, 4 of
// chunk type, 13 of header and 4 of checksum.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

// Opens a new stream at each call, which lets FromBytes read the same file twice.
std::string readAll(const File& f) {
  auto in = f.Reader->Open();
  EXPECT_TRUE(in);
  std::ostringstream out;
  out << (*in)->rdbuf();
  return out.str();
}

TEST(FileTest, NormalizedNames) {
  struct Case {
    std::string original;
    std::string pattern;  // full match
  };
  // A base under 3 bytes gets 10 random characters directly after it, so "a" has two random runs
  // and "noext" one. In "../../etc/passwd" the last two dots start the extension; its slashes are
  // dropped, and nothing usable is left for the base. The 26-letter extension keeps its last 20
  // letters, starting at "g".
  const Case cases[] = {
      {"My Holiday Photo.JPG", R"(my_holiday_photo_[a-z0-9]{10}\.JPG)"},
      {"a.tar.gz", R"(a[a-z0-9]{10}_[a-z0-9]{10}\.tar\.gz)"},
      {"x.y.z.png", R"(x_y_[a-z0-9]{10}\.z\.png)"},
      {"noext", R"(noext_[a-z0-9]{10})"},
      {"weird.p$n g", R"(weird_[a-z0-9]{10}\.png)"},
      {"../../etc/passwd", R"([a-z0-9]{10}_[a-z0-9]{10}\.etcpasswd)"},
      {"name.abcdefghijklmnopqrstuvwxyz", R"(name_[a-z0-9]{10}\.ghijklmnopqrstuvwxyz)"},
      {"", R"([a-z0-9]{10}_[a-z0-9]{10})"},
  };
  for (const auto& c : cases) {
    const std::string name = normalizeFileName(c.original);
    EXPECT_TRUE(RE2::FullMatch(name, c.pattern)) << c.original << " -> " << name;
  }
}

TEST(FileTest, LongNamesCountByTheirEnd) {
  // 404 bytes in total; the last 300 are 296 times "b" and ".txt", so no "a" can reach the result.
  const std::string original = std::string(100, 'a') + std::string(300, 'b') + ".txt";
  const std::string name = normalizeFileName(original);
  // The first 100 bytes of the kept tail, which are all "b".
  EXPECT_EQ(name.substr(0, 100), std::string(100, 'b'));
  EXPECT_TRUE(name.ends_with(".txt")) << name;
  // The cut base, the underscore, the random part and ".txt" make 115 bytes.
  EXPECT_EQ(name.size(), 100 + 1 + 10 + 4u);
}

TEST(FileTest, ExtensionDetectedFromContent) {
  auto png = NewFileFromBytes(kPNG, "picture");
  EXPECT_TRUE(RE2::FullMatch(png->Name, R"(picture_[a-z0-9]{10}\.png)")) << png->Name;
  // Content of no known type must leave the name without an extension instead of failing.
  auto unknown = NewFileFromBytes(std::string("\x01\x02\x03\xfe\xff", 5), "blob");
  EXPECT_TRUE(RE2::FullMatch(unknown->Name, R"(blob_[a-z0-9]{10})")) << unknown->Name;
}

TEST(FileTest, FromBytes) {
  auto f = NewFileFromBytes("hello", "Greeting.txt");
  EXPECT_EQ(f->Size, 5);
  EXPECT_EQ(f->OriginalName, "Greeting.txt");
  EXPECT_EQ(readAll(*f), "hello");
  EXPECT_EQ(readAll(*f), "hello") << "every Open starts over";

  // Seeking to 2 skips "he", which exercises the seek support of the in-memory stream.
  auto in = f->Reader->Open();
  ASSERT_TRUE(in);
  (*in)->seekg(2);
  std::string rest;
  **in >> rest;
  EXPECT_EQ(rest, "llo");
}

TEST(FileTest, FromPath) {
  const std::string path = ::testing::TempDir() + "/qs_file_test_from_path.txt";
  {
    // The inner scope closes the stream, so the content is on disk before NewFileFromPath asks for
    // the size.
    std::ofstream out(path, std::ios::binary);
    out << "content";
  }
  auto f = NewFileFromPath(path, "");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ((*f)->Size, 7);
  EXPECT_EQ((*f)->OriginalName, "qs_file_test_from_path.txt");
  EXPECT_EQ(readAll(**f), "content");
  std::remove(path.c_str());
  // The file is gone by now, so the stat call itself fails; the directory below passes stat and is
  // refused for not being a regular file.
  EXPECT_FALSE(NewFileFromPath(path, ""));
  EXPECT_FALSE(NewFileFromPath(::testing::TempDir(), "")) << "a directory is no file";
}

TEST(FileTest, TravelsInsideAny) {
  auto f = NewFileFromBytes("abc", "a.txt");
  Any v = fileToAny(f);
  // Compares pointers, so an equal copy would not pass.
  EXPECT_EQ(fileFromAny(v), f) << "shared, not copied";
  ASSERT_TRUE(v.isObject());
  const Any plain = v.asObject()->toAny();
  ASSERT_TRUE(plain.isMap());
  EXPECT_EQ(plain.asMap(), f->AsMap());
  EXPECT_EQ(*plain.find("size"), Any(3));
  EXPECT_EQ(v.asObject()->toString(), f->Name);
  // A string that looks like a file name is still not a file object.
  EXPECT_EQ(fileFromAny(Any("a.txt")), nullptr);
}

TEST(MimeTest, DetectsAndAliases) {
  EXPECT_EQ(mediaTypeOf(*DetectMimeType(kPNG)), "image/png");
  const std::string text = *DetectMimeType("just some text\n");
  EXPECT_EQ(mediaTypeOf(text), "text/plain");
  EXPECT_NE(text.find("charset="), std::string::npos) << text;
  // The media type is expected without its parameters, trimmed and in lower case.
  EXPECT_EQ(mediaTypeOf(" Text/Plain ; charset=utf-8"), "text/plain");

  const auto zip = mimeTypeAliases("application/zip");
  EXPECT_EQ(zip, (std::vector<std::string>{"application/zip", "application/x-zip", "application/x-zip-compressed"}));
  EXPECT_EQ(mimeTypeAliases("image/png"), std::vector<std::string>{"image/png"});
  EXPECT_EQ(extensionOfMimeType("image/jpeg"), ".jpg");
  // An unknown type gives an empty string, which normalizeFileName can append without harm.
  EXPECT_EQ(extensionOfMimeType("application/x-unknown"), "");
}

}  // namespace
}  // namespace qs::filesystem
