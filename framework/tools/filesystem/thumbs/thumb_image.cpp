// MakeThumb over libvips. libvips evaluates lazily, so the pipeline below
// (load, orient, convert, resize, crop) runs only when the encoder pulls
// pixels, and a JPEG source is decoded at 1/2, 1/4 or 1/8 of its size
// when that still leaves at least the scaled size: a 4000x3000 photo
// becomes a 100x100 thumbnail without ever holding its full pixels.

#include <vips/vips.h>

#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "framework/tools/filesystem/thumbs/thumbs.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::thumbs {

namespace image_detail {

struct ObjectUnref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) g_object_unref(image);
  }
};
using ImagePtr = std::unique_ptr<VipsImage, ObjectUnref>;

// The decoders that may see untrusted content. Everything else libvips
// could load (SVG, PDF, matrix and CSV files, ...) is refused.
enum class SourceKind { Jpeg, Png, Gif, Tiff, Webp, Bmp, Other };

SourceKind kindOfLoader(std::string_view loader) {
  if (loader == "VipsForeignLoadJpegBuffer") return SourceKind::Jpeg;
  if (loader == "VipsForeignLoadPngBuffer" || loader == "VipsForeignLoadSpngBuffer") return SourceKind::Png;
  if (loader == "VipsForeignLoadNsgifBuffer" || loader == "VipsForeignLoadGifBuffer") return SourceKind::Gif;
  if (loader == "VipsForeignLoadTiffBuffer") return SourceKind::Tiff;
  if (loader == "VipsForeignLoadWebpBuffer") return SourceKind::Webp;
  if (loader == "VipsForeignLoadMagickBuffer" || loader == "VipsForeignLoadMagick6Buffer" ||
      loader == "VipsForeignLoadMagick7Buffer") {
    return SourceKind::Bmp;
  }
  return SourceKind::Other;
}

void initVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("qs-thumbs") != 0) return;
    // Results are not reused across requests: the operation cache would
    // only keep decoded images alive.
    vips_cache_set_max(0);
    // Decoders warn on stderr about each damaged tile; the failure itself
    // comes back as the operation's error.
    g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

// The pending libvips error text as an error (the buffer is shared by the
// process; the copy also clears it).
Error vipsError(std::string_view what) {
  char* raw = vips_error_buffer_copy();
  std::string text = raw != nullptr ? raw : "";
  g_free(raw);
  text = std::string(textfmt::trimSpace(text));
  if (text.empty()) return Error(std::string(what));
  return Error(fmt::format("{}: {}", what, text));
}

// Runs one libvips operation that makes `out` from the pipeline so far;
// the step's output replaces the image.
template <typename Op>
Status step(ImagePtr& image, std::string_view what, Op op) {
  VipsImage* out = nullptr;
  if (op(image.get(), &out) != 0) {
    if (out != nullptr) g_object_unref(out);
    return fail(vipsError(what));
  }
  image.reset(out);
  return ok();
}

int64_t widthOf(const ImagePtr& image) { return vips_image_get_width(image.get()); }
int64_t heightOf(const ImagePtr& image) { return vips_image_get_height(image.get()); }

Status checkPixels(int64_t width, int64_t height, std::string_view what) {
  if (width * height > kMaxThumbSourcePixels) {
    return fail(Error::wrapWithText(fmt::format("{} of {}x{} pixels is larger than the limit of {} pixels", what,
                                                width, height, kMaxThumbSourcePixels),
                                    Error(ErrImageTooLarge)));
  }
  return ok();
}

// The largest JPEG decoding shrink that keeps the decoded image at least
// as large as the scaled size.
int jpegShrinkFor(int64_t width, int64_t height, const ThumbPlan& plan) {
  if (plan.Keep) return 1;
  for (int shrink : {8, 4, 2}) {
    if (width / shrink >= plan.ScaledWidth && height / shrink >= plan.ScaledHeight) return shrink;
  }
  return 1;
}

// sRGB with 8 bits per sample, alpha kept.
Status toRgb8(ImagePtr& image) {
  if (vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    QS_TRY(step(image, "failed to convert the image to sRGB", [](VipsImage* in, VipsImage** out) {
      return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
    }));
  }
  if (vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    QS_TRY(step(image, "failed to convert the image to 8 bits", [](VipsImage* in, VipsImage** out) {
      return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
    }));
  }
  return ok();
}

// Scales to exactly width x height with a linear filter; transparent
// pixels do not bleed their colour into their neighbours.
Status scaleTo(ImagePtr& image, int64_t width, int64_t height) {
  if (widthOf(image) == width && heightOf(image) == height) return ok();
  const bool alpha = vips_image_hasalpha(image.get()) != 0;
  if (alpha) {
    QS_TRY(step(image, "failed to resize the image",
                [](VipsImage* in, VipsImage** out) { return vips_premultiply(in, out, nullptr); }));
  }
  const double hscale = static_cast<double>(width) / static_cast<double>(widthOf(image));
  const double vscale = static_cast<double>(height) / static_cast<double>(heightOf(image));
  QS_TRY(step(image, "failed to resize the image", [&](VipsImage* in, VipsImage** out) {
    return vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr);
  }));
  if (alpha) {
    QS_TRY(step(image, "failed to resize the image",
                [](VipsImage* in, VipsImage** out) { return vips_unpremultiply(in, out, nullptr); }));
    QS_TRY(step(image, "failed to resize the image",
                [](VipsImage* in, VipsImage** out) { return vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr); }));
  }
  // The resampler rounds its output size itself; a pixel more or less is
  // cut or repeated from the edge, so the size is always the asked one.
  if (widthOf(image) != width || heightOf(image) != height) {
    QS_TRY(step(image, "failed to resize the image", [&](VipsImage* in, VipsImage** out) {
      return vips_embed(in, out, 0, 0, static_cast<int>(width), static_cast<int>(height), "extend",
                        VIPS_EXTEND_COPY, nullptr);
    }));
  }
  return ok();
}

Result<std::string> encode(ImagePtr& image, ThumbFormat format) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = 0;
  switch (format) {
    case ThumbFormat::Jpeg:
      if (vips_image_hasalpha(image.get()) != 0) {
        QS_TRY(step(image, "failed to encode the thumbnail",
                    [](VipsImage* in, VipsImage** out) { return vips_flatten(in, out, nullptr); }));
      }
      rc = vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 95, "strip", TRUE, nullptr);
      break;
    case ThumbFormat::Gif: rc = vips_gifsave_buffer(image.get(), &buf, &len, "strip", TRUE, nullptr); break;
    case ThumbFormat::Tiff: rc = vips_tiffsave_buffer(image.get(), &buf, &len, "strip", TRUE, nullptr); break;
    case ThumbFormat::Bmp:
      rc = vips_magicksave_buffer(image.get(), &buf, &len, "format", "bmp", "strip", TRUE, nullptr);
      break;
    case ThumbFormat::Png:
      rc = vips_pngsave_buffer(image.get(), &buf, &len, "compression", 6, "strip", TRUE, nullptr);
      break;
  }
  if (rc != 0) {
    g_free(buf);
    return fail(vipsError("failed to encode the thumbnail"));
  }
  std::string bytes(static_cast<const char*>(buf), len);
  g_free(buf);
  return bytes;
}

}  // namespace image_detail

Result<Thumb> MakeThumb(std::string_view data, std::string_view sourceContentType, const ThumbSize& size) {
  using namespace image_detail;  // NOLINT(google-build-using-namespace): function scope
  initVips();
  if (data.empty()) return fail(Error::wrapWithText("empty image content", Error(ErrUnsupportedImage)));

  const char* loader = vips_foreign_find_load_buffer(data.data(), data.size());
  const SourceKind kind = loader != nullptr ? kindOfLoader(loader) : SourceKind::Other;
  // The general decoder behind BMP reads many formats: only real BMP
  // content reaches it.
  if (kind == SourceKind::Other || (kind == SourceKind::Bmp && !data.starts_with("BM"))) {
    vips_error_clear();
    return fail(Error(ErrUnsupportedImage));
  }

  // Opening reads the header only; the declared size is checked before a
  // single pixel is decoded.
  ImagePtr image(vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                            "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
  if (!image) return fail(vipsError("failed to decode the image"));
  QS_TRY(checkPixels(widthOf(image), heightOf(image), "the image"));

  // Only JPEG's orientation tag is honoured; a quarter turn swaps the
  // sides the plan is made for.
  const int orientation = kind == SourceKind::Jpeg ? vips_image_get_orientation(image.get()) : 1;
  const bool swap = orientation >= 5 && orientation <= 8;
  const int64_t width = swap ? heightOf(image) : widthOf(image);
  const int64_t height = swap ? widthOf(image) : heightOf(image);
  const ThumbPlan plan = planThumb(width, height, size);
  QS_TRY(checkPixels(plan.Width, plan.Height, "the thumbnail"));

  // Turning the image needs random access to its pixels; every other
  // step streams them top to bottom.
  const VipsAccess access = orientation != 1 ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL;
  const int shrink = kind == SourceKind::Jpeg ? jpegShrinkFor(width, height, plan) : 1;
  if (kind == SourceKind::Jpeg && (shrink != 1 || access != VIPS_ACCESS_SEQUENTIAL)) {
    VipsImage* out = nullptr;
    // libvips reads the buffer without changing it; its signature simply
    // is not const.
    void* buf = const_cast<char*>(data.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    if (vips_jpegload_buffer(buf, data.size(), &out, "shrink", shrink, "access", access, "fail_on",
                             VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
      if (out != nullptr) g_object_unref(out);
      return fail(vipsError("failed to decode the image"));
    }
    image.reset(out);
  }
  if (orientation != 1) {
    QS_TRY(step(image, "failed to orient the image",
                [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); }));
  }
  QS_TRY(toRgb8(image));

  if (!plan.Keep) {
    QS_TRY(scaleTo(image, plan.ScaledWidth, plan.ScaledHeight));
    if (plan.Width != plan.ScaledWidth || plan.Height != plan.ScaledHeight) {
      QS_TRY(step(image, "failed to crop the image", [&plan](VipsImage* in, VipsImage** out) {
        return vips_extract_area(in, out, static_cast<int>(plan.CropLeft), static_cast<int>(plan.CropTop),
                                 static_cast<int>(plan.Width), static_cast<int>(plan.Height), nullptr);
      }));
    }
  }

  const ThumbEncoding encoding = thumbEncodingFor(sourceContentType);
  Thumb thumb;
  thumb.Width = widthOf(image);
  thumb.Height = heightOf(image);
  QS_ASSIGN_OR_RETURN(thumb.Bytes, encode(image, encoding.Format));
  thumb.ContentType = encoding.ContentType;
  return thumb;
}

}  // namespace qs::filesystem::thumbs
