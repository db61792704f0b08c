// MakeThumb over libvips. libvips evaluates lazily, so the pipeline below
// (load, orient, convert, resize, crop) runs only when the encoder pulls
// pixels, and a JPEG source is decoded at 1/2, 1/4 or 1/8 of its size
// when that still leaves at least the scaled size: a 4000x3000 photo
// becomes a 100x100 thumbnail without ever holding its full pixels.

#include <dlfcn.h>
#include <vips/vips.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "framework/tools/filesystem/thumbs/thumbs.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::thumbs {

namespace image_detail {

// libvips and the many libraries it pulls in (image codecs, fonts, colour
// management, ...) are loaded on the first thumbnail, not at process
// start: linked directly they add about a tenth of a second and twenty
// megabytes to every start of a server that may never make a thumbnail.
struct VipsLibrary {
  decltype(&::g_free) g_free = nullptr;
  decltype(&::g_log_set_handler) g_log_set_handler = nullptr;
  decltype(&::g_object_unref) g_object_unref = nullptr;
  decltype(&::vips_autorot) vips_autorot = nullptr;
  decltype(&::vips_cache_set_max) vips_cache_set_max = nullptr;
  decltype(&::vips_cast) vips_cast = nullptr;
  decltype(&::vips_colourspace) vips_colourspace = nullptr;
  decltype(&::vips_embed) vips_embed = nullptr;
  decltype(&::vips_error_buffer_copy) vips_error_buffer_copy = nullptr;
  decltype(&::vips_error_clear) vips_error_clear = nullptr;
  decltype(&::vips_extract_area) vips_extract_area = nullptr;
  decltype(&::vips_flatten) vips_flatten = nullptr;
  decltype(&::vips_foreign_find_load_buffer) vips_foreign_find_load_buffer = nullptr;
  decltype(&::vips_gifsave_buffer) vips_gifsave_buffer = nullptr;
  decltype(&::vips_image_get_format) vips_image_get_format = nullptr;
  decltype(&::vips_image_get_height) vips_image_get_height = nullptr;
  decltype(&::vips_image_get_interpretation) vips_image_get_interpretation = nullptr;
  decltype(&::vips_image_get_orientation) vips_image_get_orientation = nullptr;
  decltype(&::vips_image_get_width) vips_image_get_width = nullptr;
  decltype(&::vips_image_hasalpha) vips_image_hasalpha = nullptr;
  decltype(&::vips_image_new_from_buffer) vips_image_new_from_buffer = nullptr;
  decltype(&::vips_init) vips_init = nullptr;
  decltype(&::vips_jpegload_buffer) vips_jpegload_buffer = nullptr;
  decltype(&::vips_jpegsave_buffer) vips_jpegsave_buffer = nullptr;
  decltype(&::vips_magicksave_buffer) vips_magicksave_buffer = nullptr;
  decltype(&::vips_pngsave_buffer) vips_pngsave_buffer = nullptr;
  decltype(&::vips_premultiply) vips_premultiply = nullptr;
  decltype(&::vips_resize) vips_resize = nullptr;
  decltype(&::vips_tiffsave_buffer) vips_tiffsave_buffer = nullptr;
  decltype(&::vips_unpremultiply) vips_unpremultiply = nullptr;
  decltype(&::vips_version) vips_version = nullptr;
};

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
  return fn != nullptr;
}

// The loaded library, initialised once; the error says why it is absent.
const Result<const VipsLibrary*>& loadVips() {
  static const Result<const VipsLibrary*> loaded = []() -> Result<const VipsLibrary*> {
    void* handle = ::dlopen(QS_VIPS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fail(fmt::format("thumbnails need {}: {}", QS_VIPS_LIBRARY, why != nullptr ? why : "not found"));
    }
    static VipsLibrary api;
    const bool complete = true
    && resolve(handle, "g_free", api.g_free)
    && resolve(handle, "g_log_set_handler", api.g_log_set_handler)
    && resolve(handle, "g_object_unref", api.g_object_unref)
    && resolve(handle, "vips_autorot", api.vips_autorot)
    && resolve(handle, "vips_cache_set_max", api.vips_cache_set_max)
    && resolve(handle, "vips_cast", api.vips_cast)
    && resolve(handle, "vips_colourspace", api.vips_colourspace)
    && resolve(handle, "vips_embed", api.vips_embed)
    && resolve(handle, "vips_error_buffer_copy", api.vips_error_buffer_copy)
    && resolve(handle, "vips_error_clear", api.vips_error_clear)
    && resolve(handle, "vips_extract_area", api.vips_extract_area)
    && resolve(handle, "vips_flatten", api.vips_flatten)
    && resolve(handle, "vips_foreign_find_load_buffer", api.vips_foreign_find_load_buffer)
    && resolve(handle, "vips_gifsave_buffer", api.vips_gifsave_buffer)
    && resolve(handle, "vips_image_get_format", api.vips_image_get_format)
    && resolve(handle, "vips_image_get_height", api.vips_image_get_height)
    && resolve(handle, "vips_image_get_interpretation", api.vips_image_get_interpretation)
    && resolve(handle, "vips_image_get_orientation", api.vips_image_get_orientation)
    && resolve(handle, "vips_image_get_width", api.vips_image_get_width)
    && resolve(handle, "vips_image_hasalpha", api.vips_image_hasalpha)
    && resolve(handle, "vips_image_new_from_buffer", api.vips_image_new_from_buffer)
    && resolve(handle, "vips_init", api.vips_init)
    && resolve(handle, "vips_jpegload_buffer", api.vips_jpegload_buffer)
    && resolve(handle, "vips_jpegsave_buffer", api.vips_jpegsave_buffer)
    && resolve(handle, "vips_magicksave_buffer", api.vips_magicksave_buffer)
    && resolve(handle, "vips_pngsave_buffer", api.vips_pngsave_buffer)
    && resolve(handle, "vips_premultiply", api.vips_premultiply)
    && resolve(handle, "vips_resize", api.vips_resize)
    && resolve(handle, "vips_tiffsave_buffer", api.vips_tiffsave_buffer)
    && resolve(handle, "vips_unpremultiply", api.vips_unpremultiply)
    && resolve(handle, "vips_version", api.vips_version);
    if (!complete) return fail(fmt::format("{} lacks a function thumbnails use", QS_VIPS_LIBRARY));
    // The headers this file was compiled with must describe the library.
    if (api.vips_version(3) - api.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
      return fail(fmt::format("{} has another ABI than its headers", QS_VIPS_LIBRARY));
    }
    if (api.vips_init("qs-thumbs") != 0) return fail("failed to initialise libvips");
    // Results are not reused across requests: the operation cache would
    // only keep decoded images alive.
    api.vips_cache_set_max(0);
    // Decoders warn on stderr about each damaged tile; the failure itself
    // comes back as the operation's error.
    api.g_log_set_handler(
        "VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO),
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    return &api;
  }();
  return loaded;
}

// Only called after MakeThumb checked that the library loaded.
const VipsLibrary& lib() { return **loadVips(); }

struct ObjectUnref {
  void operator()(VipsImage* image) const {
    if (image != nullptr) lib().g_object_unref(image);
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


// The pending libvips error text as an error (the buffer is shared by the
// process; the copy also clears it).
Error vipsError(std::string_view what) {
  char* raw = lib().vips_error_buffer_copy();
  std::string text = raw != nullptr ? raw : "";
  lib().g_free(raw);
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
    if (out != nullptr) lib().g_object_unref(out);
    return fail(vipsError(what));
  }
  image.reset(out);
  return ok();
}

int64_t widthOf(const ImagePtr& image) { return lib().vips_image_get_width(image.get()); }
int64_t heightOf(const ImagePtr& image) { return lib().vips_image_get_height(image.get()); }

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
  if (lib().vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB ||
      lib().vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    QS_TRY(step(image, "failed to convert the image to sRGB", [](VipsImage* in, VipsImage** out) {
      return lib().vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
    }));
  }
  if (lib().vips_image_get_format(image.get()) != VIPS_FORMAT_UCHAR) {
    QS_TRY(step(image, "failed to convert the image to 8 bits", [](VipsImage* in, VipsImage** out) {
      return lib().vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr);
    }));
  }
  return ok();
}

// Scales to exactly width x height with a linear filter; transparent
// pixels do not bleed their colour into their neighbours.
Status scaleTo(ImagePtr& image, int64_t width, int64_t height) {
  if (widthOf(image) == width && heightOf(image) == height) return ok();
  const bool alpha = lib().vips_image_hasalpha(image.get()) != 0;
  if (alpha) {
    QS_TRY(step(image, "failed to resize the image",
                [](VipsImage* in, VipsImage** out) { return lib().vips_premultiply(in, out, nullptr); }));
  }
  const double hscale = static_cast<double>(width) / static_cast<double>(widthOf(image));
  const double vscale = static_cast<double>(height) / static_cast<double>(heightOf(image));
  QS_TRY(step(image, "failed to resize the image", [&](VipsImage* in, VipsImage** out) {
    return lib().vips_resize(in, out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LINEAR, nullptr);
  }));
  if (alpha) {
    QS_TRY(step(image, "failed to resize the image",
                [](VipsImage* in, VipsImage** out) { return lib().vips_unpremultiply(in, out, nullptr); }));
    QS_TRY(step(image, "failed to resize the image",
                [](VipsImage* in, VipsImage** out) { return lib().vips_cast(in, out, VIPS_FORMAT_UCHAR, nullptr); }));
  }
  // The resampler rounds its output size itself; a pixel more or less is
  // cut or repeated from the edge, so the size is always the asked one.
  if (widthOf(image) != width || heightOf(image) != height) {
    QS_TRY(step(image, "failed to resize the image", [&](VipsImage* in, VipsImage** out) {
      return lib().vips_embed(in, out, 0, 0, static_cast<int>(width), static_cast<int>(height), "extend",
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
      if (lib().vips_image_hasalpha(image.get()) != 0) {
        QS_TRY(step(image, "failed to encode the thumbnail",
                    [](VipsImage* in, VipsImage** out) { return lib().vips_flatten(in, out, nullptr); }));
      }
      rc = lib().vips_jpegsave_buffer(image.get(), &buf, &len, "Q", 95, "strip", TRUE, nullptr);
      break;
    case ThumbFormat::Gif: rc = lib().vips_gifsave_buffer(image.get(), &buf, &len, "strip", TRUE, nullptr); break;
    case ThumbFormat::Tiff: rc = lib().vips_tiffsave_buffer(image.get(), &buf, &len, "strip", TRUE, nullptr); break;
    case ThumbFormat::Bmp:
      rc = lib().vips_magicksave_buffer(image.get(), &buf, &len, "format", "bmp", "strip", TRUE, nullptr);
      break;
    case ThumbFormat::Png:
      rc = lib().vips_pngsave_buffer(image.get(), &buf, &len, "compression", 6, "strip", TRUE, nullptr);
      break;
  }
  if (rc != 0) {
    lib().g_free(buf);
    return fail(vipsError("failed to encode the thumbnail"));
  }
  std::string bytes(static_cast<const char*>(buf), len);
  lib().g_free(buf);
  return bytes;
}

}  // namespace image_detail

Result<Thumb> MakeThumb(std::string_view data, std::string_view sourceContentType, const ThumbSize& size) {
  using namespace image_detail;  // NOLINT(google-build-using-namespace): function scope
  const auto& loaded = loadVips();
  if (!loaded) return fail(loaded.error());
  if (data.empty()) return fail(Error::wrapWithText("empty image content", Error(ErrUnsupportedImage)));

  const char* loader = lib().vips_foreign_find_load_buffer(data.data(), data.size());
  const SourceKind kind = loader != nullptr ? kindOfLoader(loader) : SourceKind::Other;
  // The general decoder behind BMP reads many formats: only real BMP
  // content reaches it.
  if (kind == SourceKind::Other || (kind == SourceKind::Bmp && !data.starts_with("BM"))) {
    lib().vips_error_clear();
    return fail(Error(ErrUnsupportedImage));
  }

  // Opening reads the header only; the declared size is checked before a
  // single pixel is decoded.
  ImagePtr image(lib().vips_image_new_from_buffer(data.data(), data.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                            "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
  if (!image) return fail(vipsError("failed to decode the image"));
  QS_TRY(checkPixels(widthOf(image), heightOf(image), "the image"));

  // Only JPEG's orientation tag is honoured; a quarter turn swaps the
  // sides the plan is made for.
  const int orientation = kind == SourceKind::Jpeg ? lib().vips_image_get_orientation(image.get()) : 1;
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
    if (lib().vips_jpegload_buffer(buf, data.size(), &out, "shrink", shrink, "access", access, "fail_on",
                             VIPS_FAIL_ON_TRUNCATED, nullptr) != 0) {
      if (out != nullptr) lib().g_object_unref(out);
      return fail(vipsError("failed to decode the image"));
    }
    image.reset(out);
  }
  if (orientation != 1) {
    QS_TRY(step(image, "failed to orient the image",
                [](VipsImage* in, VipsImage** out) { return lib().vips_autorot(in, out, nullptr); }));
  }
  QS_TRY(toRgb8(image));

  if (!plan.Keep) {
    QS_TRY(scaleTo(image, plan.ScaledWidth, plan.ScaledHeight));
    if (plan.Width != plan.ScaledWidth || plan.Height != plan.ScaledHeight) {
      QS_TRY(step(image, "failed to crop the image", [&plan](VipsImage* in, VipsImage** out) {
        return lib().vips_extract_area(in, out, static_cast<int>(plan.CropLeft), static_cast<int>(plan.CropTop),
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
