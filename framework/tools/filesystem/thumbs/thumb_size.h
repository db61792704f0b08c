#pragma once

// Thumbnail size texts ("100x100", "100x100t", "0x50", ...) and the
// geometry they ask of a source image, without any image library: which
// size the source is scaled to and which window of it is kept.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::filesystem::thumbs {

// How the box of a size is filled.
enum class ThumbMode {
  Fill,        // cover the box, crop around the centre
  FillTop,     // cover the box, keep the top edge
  FillBottom,  // cover the box, keep the bottom edge
  Fit,         // fit inside the box, never enlarged
  Resize,      // one side given (the other 0): follow the aspect ratio
};

struct ThumbSize {
  int64_t Width = 0;
  int64_t Height = 0;
  ThumbMode Mode = ThumbMode::Fill;
};

// The largest side a size may ask for; larger numbers are malformed.
inline constexpr int64_t kMaxThumbSide = 100'000;

// Parses width "x" height with an optional mode letter t, b or f. A side
// of 0 makes the mode Resize, whatever the letter. Fails with "thumb size
// must be in WxH, WxHt, WxHb or WxHf format" for anything else (sides
// above kMaxThumbSide included) and with "thumb width and height cannot be
// zero at the same time" for 0x0.
[[nodiscard]] Result<ThumbSize> ParseThumbSize(std::string_view text);

// What a thumbnail does to a source of the given size: scale it to
// ScaledWidth x ScaledHeight, then keep the window at (CropLeft, CropTop)
// of Width x Height (the whole scaled image unless the mode crops). Keep
// is set when the source is used as it is (a fill of exactly the box's
// size, a fit of an image that already fits).
struct ThumbPlan {
  bool Keep = false;
  int64_t ScaledWidth = 0;
  int64_t ScaledHeight = 0;
  int64_t CropLeft = 0;
  int64_t CropTop = 0;
  int64_t Width = 0;
  int64_t Height = 0;
};

// The plan for a source of sourceWidth x sourceHeight pixels (both above
// 0). Sides computed from the aspect ratio are rounded to the nearest
// integer, halves up (a fit drops the fraction), and are at least 1.
[[nodiscard]] ThumbPlan planThumb(int64_t sourceWidth, int64_t sourceHeight, const ThumbSize& size);

// The encoding of a thumbnail, chosen by the stored content type of its
// source (exact comparison): JPEG, GIF, TIFF and BMP keep their format,
// anything else becomes PNG.
enum class ThumbFormat { Jpeg, Gif, Tiff, Bmp, Png };
struct ThumbEncoding {
  ThumbFormat Format = ThumbFormat::Png;
  std::string ContentType;
};
[[nodiscard]] ThumbEncoding thumbEncodingFor(std::string_view sourceContentType);

}  // namespace qs::filesystem::thumbs
