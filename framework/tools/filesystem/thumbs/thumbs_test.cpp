/*
 * Runs real images through MakeThumb and CreateThumb and inspects the results with libvips. The
 * fixture's helpers build flat-coloured images, join them so that each part can be told by its
 * colour, and encode them; the tests then decode the thumbnail and look at its size and a few
 * pixels. A derived fixture adds a local storage in a temporary directory for CreateThumb, while
 * the last test uses a memory driver to make a write fail. Other tests feed in content that must
 * be refused, including headers edited to declare huge pictures.
 */
#include "framework/tools/filesystem/thumbs/thumbs.h"

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/tools/filesystem/blob/mem_driver.h"
#include "framework/tools/filesystem/system.h"

namespace qs::filesystem::thumbs {
namespace {

// Lets a unique_ptr own one GObject reference. Dropping it doesn't necessarily free the image, as
// libvips images built from it hold references of their own.
struct Unref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) g_object_unref(image);
  }
};
using Image = std::unique_ptr<VipsImage, Unref>;

class ThumbsTest : public ::testing::Test {
 protected:
  // libvips must be started before any other call to it. The derived fixture inherits this
  // function, so it runs once more for that suite, which VIPS_INIT allows.
  static void SetUpTestSuite() { ASSERT_EQ(VIPS_INIT("thumbs-test"), 0); }

  // A width x height image of one RGB colour.
  static Image solid(int width, int height, std::array<double, 3> rgb) {
    VipsImage* black = nullptr;
    EXPECT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
    Image b(black);
    std::array<double, 3> ones{1, 1, 1};
    VipsImage* out = nullptr;
    // Computes in * 1 + rgb for each band, and since the input is all zeros the result is the
    // colour itself. The "uchar" option keeps 8 bits per band, where vips_linear would otherwise
    // produce floats.
    EXPECT_EQ(vips_linear(b.get(), &out, ones.data(), rgb.data(), 3, "uchar", TRUE, nullptr), 0);
    VipsImage* srgb = nullptr;
    EXPECT_EQ(vips_copy(out, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr), 0);
    // The copy holds its own reference to its input, so this one can go at once.
    g_object_unref(out);
    return Image(srgb);
  }

  // `first` above (or left of) `second`.
  static Image join(const Image& first, const Image& second, VipsDirection direction) {
    VipsImage* out = nullptr;
    EXPECT_EQ(vips_join(first.get(), second.get(), &out, direction, nullptr), 0);
    return Image(out);
  }

  // Sets the tag on a copy, because metadata written to the passed image would show up for
  // everyone else who shares it.
  static Image withOrientation(const Image& image, int orientation) {
    VipsImage* out = nullptr;
    EXPECT_EQ(vips_copy(image.get(), &out, nullptr), 0);
    vips_image_set_int(out, VIPS_META_ORIENTATION, orientation);
    return Image(out);
  }

  // The suffix, such as ".jpg", selects the libvips saver. The saver allocates the buffer with
  // GLib, so it is copied into the string and then released with g_free.
  static std::string encoded(const Image& image, const char* suffix) {
    void* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(vips_image_write_to_buffer(image.get(), suffix, &buf, &len, nullptr), 0) << vips_error_buffer();
    std::string bytes(static_cast<const char*>(buf), len);
    g_free(buf);
    return bytes;
  }

  // libvips neither copies the buffer nor decodes it all up front, so `bytes` must outlive the
  // returned image. Callers therefore pass a named string or a Thumb that stays in scope, not a
  // temporary.
  static Image decoded(const std::string& bytes) {
    VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    EXPECT_NE(image, nullptr) << vips_error_buffer();
    return Image(image);
  }

  // The first three bands of the pixel at (x, y).
  static std::array<double, 3> pixel(const Image& image, int x, int y) {
    // vips_getpoint allocates one double per band, to be freed here. With fewer than three bands
    // the remaining entries stay 0, and an alpha band is ignored.
    double* values = nullptr;
    int n = 0;
    EXPECT_EQ(vips_getpoint(image.get(), &values, &n, x, y, nullptr), 0);
    std::array<double, 3> out{};
    for (int i = 0; i < 3 && i < n; ++i) out[static_cast<size_t>(i)] = values[i];
    g_free(values);
    return out;
  }

  // Allows 40 levels either way per band, which absorbs JPEG loss and resampling. The test colours
  // differ by 255 in at least one band, so their ranges can't overlap.
  static bool near(std::array<double, 3> got, std::array<double, 3> want) {
    for (size_t i = 0; i < 3; ++i) {
      if (got[i] < want[i] - 40 || got[i] > want[i] + 40) return false;
    }
    return true;
  }

  // Returns a value, so it can't use the ASSERT macros, which need a void function. A failed
  // thumbnail is recorded and comes back as an empty Thumb.
  static Thumb thumbOf(const std::string& bytes, std::string_view contentType, std::string_view size) {
    auto parsed = ParseThumbSize(size);
    EXPECT_TRUE(parsed);
    auto thumb = MakeThumb(bytes, contentType, *parsed);
    EXPECT_TRUE(thumb) << size << ": " << thumb.error().message();
    return thumb ? *thumb : Thumb{};
  }

  static constexpr std::array<double, 3> kRed{255, 0, 0};
  static constexpr std::array<double, 3> kBlue{0, 0, 255};
  static constexpr std::array<double, 3> kWhite{255, 255, 255};
  static constexpr std::array<double, 3> kBlack{0, 0, 0};
};

TEST_F(ThumbsTest, EachModeGivesItsSizeAndWindow) {
  // 200x400: the top square red, the bottom square blue.
  const std::string png = encoded(join(solid(200, 200, kRed), solid(200, 200, kBlue), VIPS_DIRECTION_VERTICAL), ".png");
  struct Case {
    std::string_view size;
    int64_t width, height;
    std::array<double, 3> top, bottom;  // near the top and the bottom edge
  };
  // For "100x100" the source shrinks to 100x200 with the colour seam at row 100. The centred
  // window starts at row 50 and shows both colours, the top window ends just before the seam and
  // the bottom one starts on it.
  const Case cases[] = {
      {"100x100", 100, 100, kRed, kBlue},  // the centre window holds both halves
      {"100x100t", 100, 100, kRed, kRed},
      {"100x100b", 100, 100, kBlue, kBlue},
      {"50x0", 50, 100, kRed, kBlue},
      {"0x40", 20, 40, kRed, kBlue},
      {"100x100f", 50, 100, kRed, kBlue},
      {"500x500f", 200, 400, kRed, kBlue},  // already fits: unchanged
      {"200x400", 200, 400, kRed, kBlue},   // exactly the box: unchanged
  };
  for (const auto& c : cases) {
    const Thumb thumb = thumbOf(png, "image/png", c.size);
    EXPECT_EQ(thumb.Width, c.width) << c.size;
    EXPECT_EQ(thumb.Height, c.height) << c.size;
    EXPECT_EQ(thumb.ContentType, "image/png");
    // Size is checked twice, once as reported in the Thumb and once in the encoded bytes, because
    // the two could disagree.
    const Image out = decoded(thumb.Bytes);
    ASSERT_TRUE(out) << c.size;
    EXPECT_EQ(vips_image_get_width(out.get()), c.width) << c.size;
    EXPECT_EQ(vips_image_get_height(out.get()), c.height) << c.size;
    // Samples a few pixels in from each edge, well away from the seam, where scaling mixes the
    // colours.
    EXPECT_TRUE(near(pixel(out, static_cast<int>(c.width / 2), 2), c.top)) << c.size;
    EXPECT_TRUE(near(pixel(out, static_cast<int>(c.width / 2), static_cast<int>(c.height - 3)), c.bottom)) << c.size;
  }
}

TEST_F(ThumbsTest, JpegOrientationIsApplied) {
  // Stored 40x20, white left half and black right half, tagged "turn a
  // quarter clockwise": upright it is 20x40 with white on top.
  const Image stored = withOrientation(join(solid(20, 20, kWhite), solid(20, 20, kBlack), VIPS_DIRECTION_HORIZONTAL), 6);
  const std::string jpeg = encoded(stored, ".jpg");
  // Shows that the turn comes before the plan: the upright 20x40 asked for width 20 keeps its
  // height of 40, whereas the stored 40x20 would give 20x10.
  const Thumb thumb = thumbOf(jpeg, "image/jpeg", "20x0");
  EXPECT_EQ(thumb.Width, 20);
  EXPECT_EQ(thumb.Height, 40);
  const Image out = decoded(thumb.Bytes);
  EXPECT_EQ(vips_image_get_width(out.get()), 20);
  EXPECT_EQ(vips_image_get_height(out.get()), 40);
  EXPECT_TRUE(near(pixel(out, 10, 3), kWhite));
  EXPECT_TRUE(near(pixel(out, 10, 36), kBlack));
  // The thumbnail carries no orientation of its own, so no viewer turns
  // it a second time.
  EXPECT_EQ(vips_image_get_orientation(out.get()), 1);

  // Upside down (3) keeps the sides and swaps top and bottom.
  const Image flipped =
      withOrientation(join(solid(20, 20, kWhite), solid(20, 20, kBlack), VIPS_DIRECTION_VERTICAL), 3);
  // Stored white over black, so the upright picture must have black on top. Swapped colours are
  // the only sign of the turn here, as the sides don't change.
  const Thumb turned = thumbOf(encoded(flipped, ".jpg"), "image/jpeg", "0x40");
  const Image upright = decoded(turned.Bytes);
  EXPECT_EQ(turned.Width, 20);
  EXPECT_TRUE(near(pixel(upright, 10, 3), kBlack));
  EXPECT_TRUE(near(pixel(upright, 10, 36), kWhite));
}

TEST_F(ThumbsTest, EncodesBySourceType) {
  const Image source = solid(64, 48, kRed);
  struct Case {
    const char* suffix;
    std::string_view sourceType;
    std::string_view contentType;
    std::string_view magic;
  };
  // The encoding follows the given type, not the bytes: WebP becomes PNG, and so does a JPEG
  // labelled "application/octet-stream", which still has to be decoded by its content. The first
  // bytes of the output prove the format; "II*" expects a little-endian TIFF.
  const Case cases[] = {
      {".jpg", "image/jpeg", "image/jpeg", "\xff\xd8"},   {".png", "image/png", "image/png", "\x89PNG"},
      {".gif", "image/gif", "image/gif", "GIF8"},         {".tif", "image/tiff", "image/tiff", "II*"},
      {".bmp", "image/bmp", "image/bmp", "BM"},           {".webp", "image/webp", "image/png", "\x89PNG"},
      {".jpg", "application/octet-stream", "image/png", "\x89PNG"},
  };
  for (const auto& c : cases) {
    // 32x24 has the same shape as the 64x48 source, so nothing is cropped and only the format is
    // at stake.
    const Thumb thumb = thumbOf(encoded(source, c.suffix), c.sourceType, "32x24");
    EXPECT_EQ(thumb.ContentType, c.contentType) << c.suffix;
    EXPECT_TRUE(thumb.Bytes.starts_with(c.magic)) << c.suffix << " as " << c.sourceType;
    EXPECT_EQ(thumb.Width, 32) << c.suffix;
    EXPECT_EQ(thumb.Height, 24) << c.suffix;
  }
}

TEST_F(ThumbsTest, RefusesWhatIsNoSupportedImage) {
  auto size = ParseThumbSize("10x10");
  ASSERT_TRUE(size);
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>";
  // SVG and PDF are real formats that libvips can load when built with their loaders, so they
  // check that MakeThumb limits which decoders it allows. Claiming "image/png" must not help any
  // of these contents.
  for (const std::string& content : {std::string(), std::string("plain text, not an image"), svg,
                                     std::string("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")}) {
    auto thumb = MakeThumb(content, "image/png", *size);
    ASSERT_FALSE(thumb) << content;
    EXPECT_TRUE(is(thumb.error(), ErrUnsupportedImage)) << thumb.error().message();
  }
  // A PNG cut in the middle of its pixels is a decoding error, not a
  // thumbnail of half an image.
  const std::string png = encoded(solid(300, 300, kRed), ".png");
  // The first half still has the PNG signature, so the data is recognised and the failure has to
  // come from reading on. Only the presence of an error is checked, not which one.
  auto cut = MakeThumb(std::string_view(png).substr(0, png.size() / 2), "image/png", *size);
  EXPECT_FALSE(cut);
}

// CRC-32 as PNG chunks carry it.
uint32_t crc32Of(std::string_view bytes) {
  // Bitwise form of the reflected CRC-32: start with all ones, finish with the complement. `0U -
  // (crc & 1U)` is all ones when the low bit is set and 0 otherwise, so the polynomial is applied
  // without a branch.
  uint32_t crc = 0xffffffffU;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

// Most significant byte first, the order PNG uses for its integers: 20000 is 0x4e20 and becomes 00
// 00 4e 20. Each cast keeps just the low byte.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, while the checksum covers type and data. An empty chunk such
// as IEND thus still takes 12 bytes: length, type and checksum.
std::string pngChunk(std::string_view type, std::string_view data) {
  std::string body(type);
  body += data;
  return be32(static_cast<uint32_t>(data.size())) + body + be32(crc32Of(body));
}

TEST_F(ThumbsTest, RefusesImagesDeclaringTooManyPixels) {
  // A 60-byte PNG that declares a 20000x20000 picture: refused from the header,
  // before anything is decoded.
  std::string ihdr = be32(20000) + be32(20000);
  // The length is given explicitly because these bytes include zeros, and a string built from a
  // plain char pointer would stop at the first one.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) +
                           pngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                           pngChunk("IEND", "");
  // A small JPEG whose baseline frame header is rewritten to declare
  // 20000x20000: the decoder would need 1.2 GB for its pixels.
  std::string jpegBomb = encoded(solid(16, 16, kRed), ".jpg");
  // FF C0 marks a baseline frame header. A progressive JPEG uses a different marker, so the
  // assertion guards against rewriting bytes at a position that was never found.
  const size_t sof = jpegBomb.find(std::string("\xff\xc0", 2));
  ASSERT_NE(sof, std::string::npos);
  // After the marker: length (2), precision (1), height (2), width (2).
  jpegBomb.replace(sof + 5, 4, std::string("\x4e\x20\x4e\x20", 4));
  // `bytes` is a reference, so the table copies neither image and depends on both strings above
  // staying alive.
  const struct {
    const char* name;
    const std::string& bytes;
    std::string_view type;
  } bombs[] = {{"png", bomb, "image/png"}, {"jpeg", jpegBomb, "image/jpeg"}};
  auto size = ParseThumbSize("100x100");
  ASSERT_TRUE(size);
  for (const auto& b : bombs) {
    auto thumb = MakeThumb(b.bytes, b.type, *size);
    ASSERT_FALSE(thumb) << b.name;
    // The exact error matters: a decoder that gave up on the missing pixels would fail as well,
    // but would not show that the limit was applied.
    EXPECT_TRUE(is(thumb.error(), ErrImageTooLarge)) << b.name << ": " << thumb.error().message();
  }

  // A small source asked for a huge thumbnail is refused the same way.
  const std::string png = encoded(solid(10, 10, kRed), ".png");
  // Each side is just within kMaxThumbSide, so the text parses, yet together they ask for
  // 10,000,000,000 pixels. The source has only 100, so the refusal must come from the size of the
  // result.
  auto huge = MakeThumb(png, "image/png", *ParseThumbSize("100000x100000"));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(is(huge.error(), ErrImageTooLarge)) << huge.error().message();
}

// Adds a storage on local disk to the image helpers, opened anew for each test and removed after
// it.
class CreateThumbTest : public ThumbsTest {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run side by side, in one or several
    // processes, out of each other's directory.
    root = std::filesystem::temp_directory_path() / ("qs_thumbs_test_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    auto made = NewLocal(root.string());
    ASSERT_TRUE(made) << made.error().message();
    fs = *made;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when an assertion in SetUp failed, in which case `fs` is
    // still null. The storage is closed before its directory is deleted.
    if (fs) (void)fs->Close();
    std::error_code ec;
    // The overload with an error code doesn't throw, so a failed cleanup can't fail the test.
    std::filesystem::remove_all(root, ec);
  }

  // Read signals the end of the object as an error, so the loop stops at the first error of any
  // kind and returns what it has by then.
  std::string readAll(std::string_view key) {
    auto reader = fs->GetReader(key);
    EXPECT_TRUE(reader) << reader.error().message();
    if (!reader) return {};
    std::string out;
    std::array<char, 4096> buf{};
    while (true) {
      auto n = (*reader)->Read(buf);
      if (!n) break;
      out.append(buf.data(), *n);
    }
    EXPECT_TRUE((*reader)->Close());
    return out;
  }

  std::filesystem::path root;
  SystemPtr fs;
};

TEST_F(CreateThumbTest, StoresTheThumbnail) {
  ASSERT_TRUE(fs->Upload(encoded(solid(400, 300, kBlue), ".jpg"), "c/r/photo.jpg"));
  // Height follows from the width: 100 * 300 / 400 = 75, the value checked at the end.
  ASSERT_TRUE(CreateThumb(*fs, "c/r/photo.jpg", "c/r/thumbs_photo.jpg/100x0_photo.jpg", "100x0"));
  auto attrs = fs->Attributes("c/r/thumbs_photo.jpg/100x0_photo.jpg");
  ASSERT_TRUE(attrs) << attrs.error().message();
  // Asks the storage rather than the Thumb, which shows that the content type was saved along with
  // the bytes.
  EXPECT_EQ(attrs->ContentType, "image/jpeg");
  const std::string bytes = readAll("c/r/thumbs_photo.jpg/100x0_photo.jpg");
  ASSERT_TRUE(bytes.starts_with("\xff\xd8"));
  const Image out = decoded(bytes);
  EXPECT_EQ(vips_image_get_width(out.get()), 100);
  EXPECT_EQ(vips_image_get_height(out.get()), 75);
}

TEST_F(CreateThumbTest, AFailureStoresNothing) {
  ASSERT_TRUE(fs->Upload("just some text", "c/r/notes.txt"));
  ASSERT_TRUE(fs->Upload(encoded(solid(40, 30, kBlue), ".png"), "c/r/a.png"));
  struct Case {
    std::string_view source;
    std::string_view size;
  };
  // The cases fail at different steps: the text file after it was read, when it turns out to be no
  // image, the missing file when its reader is opened, and the last two in the size parser, before
  // the storage is touched.
  const Case cases[] = {{"c/r/notes.txt", "10x10"}, {"c/r/missing.png", "10x10"}, {"c/r/a.png", "10x"},
                        {"c/r/a.png", "0x0"}};
  for (const auto& c : cases) {
    const std::string thumbKey = "c/r/thumbs/" + std::string(c.size) + "_out.png";
    EXPECT_FALSE(CreateThumb(*fs, c.source, thumbKey, c.size)) << c.source << " " << c.size;
    auto exists = fs->Exists(thumbKey);
    // The query itself has to succeed; otherwise a storage error could pass for an absent
    // thumbnail.
    ASSERT_TRUE(exists) << exists.error().message();
    EXPECT_FALSE(*exists) << c.source << " " << c.size;
  }
  auto missing = CreateThumb(*fs, "c/r/missing.png", "c/r/t.png", "10x10");
  ASSERT_FALSE(missing);
  // CreateThumb must hand on the storage's error in a form that still matches ErrNotFound, so that
  // callers can tell a missing source from a bad image.
  EXPECT_TRUE(is(missing.error(), ErrNotFound)) << missing.error().message();
}

// A thumbnail whose write fails halfway is not committed: the storage
// keeps nothing under its key.
TEST_F(ThumbsTest, AThumbnailWhoseWriteFailsIsNotStored) {
  auto drv = std::make_shared<blob::MemDriver>();
  SystemPtr storage = NewSystem(drv);
  ASSERT_TRUE(storage->Upload(encoded(solid(40, 30, kBlue), ".png"), "c/r/a.png"));
  // Installed after the upload and limited to writes of the thumbnail's key, so the source is
  // stored and read normally and just the final step fails.
  drv->SetFaultHook([](std::string_view op, std::string_view key) -> std::optional<Error> {
    if (op == "write" && key == "c/r/t.png") return Error("connection reset");
    return std::nullopt;
  });
  auto st = CreateThumb(*storage, "c/r/a.png", "c/r/t.png", "10x10");
  ASSERT_FALSE(st);
  // The key in front of the hook's message shows that the error comes from the thumbnail's write
  // and not from an earlier step.
  EXPECT_EQ(st.error().message(), "[key: c/r/t.png] connection reset");
  // Looks in the driver directly, below the storage layer, for anything left behind after
  // storeThumb gave up on the write.
  EXPECT_FALSE(drv->Content("c/r/t.png"));
}

}  // namespace
}  // namespace qs::filesystem::thumbs
