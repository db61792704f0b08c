/*
 * Tests the file routes end to end, from upload through hooks and storage to the response. The
 * fixture sets up an open "docs" collection and a "secrets" collection whose file is protected by
 * an owner rule, and builds its PNG in memory, so that bodies can be compared byte for byte and
 * thumbnail sizes read from the header. Tests call build before they send requests. Since a failed
 * thumbnail still answers 200 with the original, a download hook records each ThumbError to tell
 * the cases apart.
 */
#include "framework/apis/file_api.h"

#include <zlib.h>

#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/core/field_file.h"
#include "framework/core/request_events.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/filesystem/system.h"

namespace qs::apis {
// Named, not anonymous: the unity build may join this file with other
// tests of the package.
namespace file_api_testing {

using record_api_testing::at;
using record_api_testing::parsed;
using record_api_testing::Part;
using record_api_testing::text;
using testing::eventually;
using testing::Response;

// Most significant byte first, as PNG stores its integers: 200 becomes 00 00 00 C8. Each cast
// keeps just the low eight bits.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data. An IEND chunk thus
// has length 0 but still a checksum over its four type letters.
std::string pngChunk(std::string_view type, const std::string& data) {
  std::string body(type);
  body += data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// An 8-bit RGB PNG of a colour gradient.
std::string makePng(uint32_t width, uint32_t height) {
  std::string raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (uint32_t x = 0; x < width; ++x) {
      // Multiplying before dividing keeps the integer gradient: at width 200, column 100 gives 100
      // * 255 / 200 = 127, where dividing first would give 0 throughout.
      raw.push_back(static_cast<char>(x * 255 / width));
      raw.push_back(static_cast<char>(y * 255 / height));
      raw.push_back(static_cast<char>(128));
    }
  }
  // An upper bound, used to size the buffer. compress replaces it with the real length, and the
  // resize below cuts off the unused tail.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize, reinterpret_cast<const Bytef*>(raw.data()),
                     static_cast<uLong>(raw.size())),
            Z_OK);
  packed.resize(packedSize);
  std::string ihdr = be32(width) + be32(height);
  // The explicit length is needed because the bytes include zeros, at which a plain C string would
  // end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", packed) +
         pngChunk("IEND", "");
}

// Width and height from a PNG's header; 0x0 for anything else.
std::pair<uint32_t, uint32_t> pngSize(std::string_view png) {
  // The header needs 24 bytes: 8 of signature, 4 of chunk length, 4 of chunk type, then 4 each for
  // width and height. That puts the width at offset 16 and the height at 20.
  if (png.size() < 24 || !png.starts_with("\x89PNG")) return {0, 0};
  // Going through unsigned char matters where char is signed: the byte C8 would otherwise widen to
  // FFFFFFC8 and spoil the upper bits.
  auto at32 = [&](size_t i) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[i])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[i + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[i + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(png[i + 3]));
  };
  return {at32(16), at32(20)};
}

// Holds the sample image, the two users and the recorded thumbnail errors that the tests share.
class FileApiTest : public record_api_testing::RecordApiTest {
 protected:
  void SetUp() override {
    RecordApiTest::SetUp();
    // Wider than it is high, so a 100x100 result shows that the thumbnail was cropped and not
    // merely scaled.
    png = makePng(200, 150);

    auto docs = core::NewBaseCollection("docs");
    auto files = fileField("files", 3);
    // The one size offered besides the default, so any third size must lead to the original.
    files->Thumbs = {"50x0"};
    docs->Fields.Add(textField("title"), files);
    // Empty rules admit guests, which is why the tests can upload and download here without a
    // token.
    docs->ListRule = docs->ViewRule = docs->CreateRule = "";
    saveCollection(docs);

    auto secrets = core::NewBaseCollection("secrets");
    auto doc = fileField("doc", 1);
    doc->Protected = true;
    secrets->Fields.Add(relationField("owner", collection("users")->Id), doc);
    // Compares the relation with the id of the file token's owner, so a guest or another user does
    // not match.
    secrets->ViewRule = "owner = @request.auth.id";
    saveCollection(secrets);

    alice = createAuthRecord("users", "alice@example.com");
    bob = createAuthRecord("users", "bob@example.com");
  }

  // A docs record holding the given uploads; the stored names in order.
  std::pair<std::string, std::vector<std::string>> createDoc(const std::vector<Part>& uploads) {
    // Sent without a token, which the collection's empty create rule permits.
    auto created = sendMultipart("POST", "/api/collections/docs/records", uploads);
    EXPECT_EQ(created.code, 200) << created.body;
    const std::string id = text(at(parsed(created), "id"));
    auto stored = find("docs", id);
    EXPECT_NE(stored, nullptr);
    // EXPECT_NE does not stop the function, so a missing record must still be kept from being
    // dereferenced.
    return {id, stored ? stored->GetStringSlice("files") : std::vector<std::string>{}};
  }

  // Saved directly through the app, since this collection sets no create rule for the API to
  // apply.
  core::RecordPtr createSecret(const core::RecordPtr& owner) {
    return saveRecord("secrets", {{"owner", Any(owner->Id)},
                                  {"doc", filesystem::fileToAny(filesystem::NewFileFromBytes(png, "secret.png"))}});
  }

  // Takes the sign-in token of the record and trades it for a file token over the real route.
  std::string fileTokenFor(const core::RecordPtr& record) {
    const Response r = serve("POST", "/api/files/token", tokenOf(record));
    EXPECT_EQ(r.code, 200) << r.body;
    return text(at(parsed(r), "token"));
  }

  // Looks in the storage itself, because a response alone does not show whether a thumbnail was
  // written.
  bool stored(const std::string& key) {
    auto fs = app->NewFilesystem();
    EXPECT_TRUE(fs);
    auto exists = (*fs)->Exists(key);
    (void)(*fs)->Close();
    return exists && *exists;
  }

  // The ThumbError of every download, in order.
  void watchThumbErrors() {
    // Shared between the hook and the fixture, so the list lives as long as either of them uses
    // it.
    auto errors = std::make_shared<std::vector<std::optional<std::string>>>();
    watched = errors;
    (void)app->OnFileDownloadRequest().BindFunc([errors](core::FileDownloadRequestEvent& e) {
      // Read before Next, when fileDownload has already settled the error but the file has not
      // been sent. A download without an error adds an empty entry, which keeps positions equal to
      // the request order.
      errors->push_back(e.ThumbError ? std::optional<std::string>(e.ThumbError->message()) : std::nullopt);
      return e.Next();
    });
  }

  std::string png;
  core::RecordPtr alice;
  core::RecordPtr bob;
  std::shared_ptr<std::vector<std::optional<std::string>>> watched;
};

// Covers the plain download: unchanged bytes, response headers, forced attachment, a byte range,
// and the collection addressed by id.
TEST_F(FileApiTest, ServesTheStoredBytes) {
  build();
  auto [id, names] = createDoc({Part{"files", png, "Pic.png"}});
  ASSERT_EQ(names.size(), 1U);
  const std::string url = "/api/files/docs/" + id + "/" + names[0];

  const Response r = serve("GET", url);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.body, png);
  EXPECT_EQ(r.header.Get("Content-Type"), "image/png");
  EXPECT_EQ(r.header.Get("Content-Disposition"),
            "inline; filename=\"" + names[0] + "\"; filename*=UTF-8''" + names[0]);
  EXPECT_EQ(r.header.Get("Content-Security-Policy"),
            "default-src 'none'; media-src 'self'; style-src 'unsafe-inline'; sandbox");
  EXPECT_FALSE(r.header.Has("X-Frame-Options"));

  const Response attachment = serve("GET", url + "?download=1");
  EXPECT_TRUE(attachment.header.Get("Content-Disposition").starts_with("attachment; ")) << attachment.body;

  auto ranged = request("GET", url);
  ranged.Headers.Set("Range", "bytes=0-9");
  const Response part = serve(std::move(ranged));
  EXPECT_EQ(part.code, 206);
  // Range ends are inclusive, so bytes 0 to 9 are ten bytes.
  EXPECT_EQ(part.body, png.substr(0, 10));

  // Same collection by id.
  EXPECT_EQ(serve("GET", "/api/files/" + collection("docs")->Id + "/" + id + "/" + names[0]).code, 200);
}

// Walks through each outcome of a thumbnail request in a fixed order, which the checks on the
// recorded errors at the end rely on.
TEST_F(FileApiTest, Thumbnails) {
  watchThumbErrors();
  build();
  // The third file begins with a valid PNG signature but has no image behind it. It passes as an
  // image by type and fails only when the thumbnail is made.
  auto [id, names] = createDoc({Part{"files", png, "pic.png"}, Part{"files", "plain words", "notes.txt"},
                                Part{"files", std::string("\x89PNG\r\n\x1a\n", 8) + "not really", "broken.png"}});
  ASSERT_EQ(names.size(), 3U);
  const std::string base = "/api/files/docs/" + id + "/";
  const std::string folder = collection("docs")->Id + "/" + id;

  const Response thumb = serve("GET", base + names[0] + "?thumb=100x100");
  ASSERT_EQ(thumb.code, 200) << thumb.body;
  EXPECT_EQ(pngSize(thumb.body), std::make_pair(100U, 100U));
  EXPECT_EQ(thumb.header.Get("Content-Type"), "image/png");
  const std::string thumbKey = folder + "/thumbs_" + names[0] + "/100x100_" + names[0];
  EXPECT_TRUE(stored(thumbKey));
  EXPECT_TRUE(thumb.header.Get("Content-Disposition").starts_with("inline; filename=\"100x100_" + names[0]));
  // The stored thumbnail is served the next time.
  EXPECT_EQ(serve("GET", base + names[0] + "?thumb=100x100").body, thumb.body);

  // A size of the field's own list.
  EXPECT_EQ(pngSize(serve("GET", base + names[0] + "?thumb=50x0").body), std::make_pair(50U, 38U));

  // A size the field does not offer, and a file that is no image, get the
  // original.
  EXPECT_EQ(serve("GET", base + names[0] + "?thumb=70x70").body, png);
  EXPECT_EQ(serve("GET", base + names[1] + "?thumb=100x100").body, "plain words");

  // An image that cannot be decoded falls back to the original; no
  // thumbnail is stored.
  const Response broken = serve("GET", base + names[2] + "?thumb=100x100");
  EXPECT_EQ(broken.code, 200);
  EXPECT_EQ(broken.body, std::string("\x89PNG\r\n\x1a\n", 8) + "not really");
  EXPECT_FALSE(stored(folder + "/thumbs_" + names[2] + "/100x100_" + names[2]));

  // One entry for each of the six downloads: three thumbnails without an error, then the size not
  // offered, the text file and the broken image.
  ASSERT_EQ(watched->size(), 6U);
  EXPECT_FALSE((*watched)[0].has_value());
  EXPECT_FALSE((*watched)[1].has_value());
  EXPECT_FALSE((*watched)[2].has_value());
  EXPECT_EQ((*watched)[3], "the thumb size \"70x70\" or the original file format are not supported");
  EXPECT_EQ((*watched)[4], "the thumb size \"100x100\" or the original file format are not supported");
  // Only presence is checked, since the text comes from the failed decoding and not from
  // fileDownload.
  EXPECT_TRUE((*watched)[5].has_value());
}

// Occupies the only worker, so that the download runs into the wait limit and must fall back.
TEST_F(FileApiTest, WithoutAFreeWorkerTheOriginalIsServed) {
  watchThumbErrors();
  // One worker makes the shortage certain, and 20 ms keeps the test short.
  auto gen = std::make_shared<thumbGenerator>(1, std::chrono::milliseconds(20));
  build([gen](core::ApiRouter& r) {
    r.GET("/limited/{collection}/{recordId}/{filename}",
          [gen](core::RequestEvent& e) { return fileDownload(e, *gen); });
  });
  auto [id, names] = createDoc({Part{"files", png, "pic.png"}});
  ASSERT_EQ(names.size(), 1U);

  std::latch release(1);
  std::atomic<bool> holding{false};
  std::jthread holder([&] {
    // The key differs from the thumbnail's path, so the download does not join this run but has to
    // wait for a worker of its own.
    EXPECT_TRUE(gen->run("busy", {}, [&]() -> Status {
      holding = true;
      release.wait();
      return ok();
    }));
  });
  // The request must not start before the worker is taken, or it would simply get its thumbnail.
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  const Response r = serve("GET", "/limited/docs/" + id + "/" + names[0] + "?thumb=100x100");
  // Released before the checks: a failing ASSERT returns at once, and the jthread's destructor
  // would then wait for a holder that is still blocked.
  release.count_down();
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, png);
  ASSERT_EQ(watched->size(), 1U);
  EXPECT_EQ((*watched)[0], "context deadline exceeded");
}

// The unknown collection has its own message, which is not the default text that fileDownload
// gives its 404s.
TEST_F(FileApiTest, WhatCannotBeFoundIs404) {
  build();
  auto [id, names] = createDoc({Part{"files", png, "pic.png"}});
  struct Case {
    std::string url;
    std::string_view message;
  };
  const Case cases[] = {
      {"/api/files/docs/" + id + "/other.png", "The requested resource wasn't found."},
      {"/api/files/docs/missingid123456/" + names[0], "The requested resource wasn't found."},
      {"/api/files/nope/" + id + "/" + names[0], "Missing or invalid collection context."},
  };
  for (const auto& c : cases) {
    const Response r = serve("GET", c.url);
    EXPECT_EQ(r.code, 404) << c.url;
    EXPECT_EQ(text(at(parsed(r), "message")), c.message) << c.url;
    // Both searches hit the same position when the first "data" member is an empty object, so no
    // detail is sent along.
    EXPECT_EQ(r.body.find("\"data\":{}"), r.body.find("\"data\"")) << r.body;
  }
}

TEST_F(FileApiTest, ProtectedFilesNeedAFileTokenTheRuleAdmits) {
  build();
  auto secret = createSecret(alice);
  const std::string name = secret->GetString("doc");
  const std::string url = "/api/files/secrets/" + secret->Id + "/" + name;

  // Without a token the rule sees a guest. The answer is 404 and not 403, which would reveal that
  // the file exists.
  EXPECT_EQ(serve("GET", url).code, 404);

  const std::string aliceToken = fileTokenFor(alice);
  ASSERT_FALSE(aliceToken.empty());
  const Response allowed = serve("GET", url + "?token=" + aliceToken);
  EXPECT_EQ(allowed.code, 200) << allowed.body;
  EXPECT_EQ(allowed.body, png);

  // Another user's file token, the file token of a record of another auth
  // collection, a sign-in token instead of a file token, and garbage are
  // all refused alike.
  ASSERT_TRUE(app->Save(core::NewAuthCollection("members")));
  // Has the same email as alice but another id, so a match by email would show up here.
  const auto member = createAuthRecord("members", "alice@example.com");
  // The third token does belong to the owner, and is refused for its type alone.
  for (const std::string& token :
       {fileTokenFor(bob), fileTokenFor(member), tokenOf(alice), std::string("garbage")}) {
    const Response refused = serve("GET", url + "?token=" + token);
    EXPECT_EQ(refused.code, 404) << token;
    EXPECT_EQ(text(at(parsed(refused), "message")), "The requested resource wasn't found.");
  }

  // A superuser's file token passes any rule.
  EXPECT_EQ(serve("GET", url + "?token=" + fileTokenFor(createSuperuser())).code, 200);
}

// Checks the guest's refusal, the owner of the issued token, and a token replaced by a hook.
TEST_F(FileApiTest, FileTokenRoute) {
  build();
  const Response guest = serve("POST", "/api/files/token");
  EXPECT_EQ(guest.code, 401);
  EXPECT_EQ(text(at(parsed(guest), "message")), "The request requires valid record authorization token.");

  const Response r = serve("POST", "/api/files/token", tokenOf(alice));
  ASSERT_EQ(r.code, 200) << r.body;
  const std::string token = text(at(parsed(r), "token"));
  // Looked up with the same token type that the download uses, so a token issued with another type
  // would fail here.
  auto owner = app->FindAuthRecordByToken(token, {"file"});
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ((*owner)->Id, alice->Id);

  // A hook may change the token.
  (void)app->OnFileTokenRequest().BindFunc([](core::FileTokenRequestEvent& e) {
    e.Token = "replaced";
    return e.Next();
  });
  EXPECT_EQ(text(at(parsed(serve("POST", "/api/files/token", tokenOf(alice))), "token")), "replaced");
}

}  // namespace file_api_testing
}  // namespace qs::apis
