/*
 * Turns a size text into a box and a mode, then works out in integer arithmetic how a source of
 * given sides is scaled and cropped to it. ParseThumbSize comes first, and planThumb builds on
 * what it guarantees: at most one side is 0, a 0 side means Resize, and no side exceeds
 * kMaxThumbSide. thumbEncodingFor is independent of both and looks only at the content type.
 * Nothing here keeps state between calls.
 */
#include "framework/tools/filesystem/thumbs/thumb_size.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace qs::filesystem::thumbs {

namespace size_detail {

constexpr std::string_view kMalformedSize = "thumb size must be in WxH, WxHt, WxHb or WxHf format";
constexpr std::string_view kZeroSize = "thumb width and height cannot be zero at the same time";

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of decimal digits as a side; nullopt when it is too large.
std::optional<int64_t> parseSide(std::string_view digits) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number too big for int64_t sets ec, one that fits but passes the bound is caught by the last
  // test; both give nullopt, which the parser reports as malformed.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || value > kMaxThumbSide) return std::nullopt;
  return value;
}

// numerator / denominator rounded to the nearest integer, halves up, and
// at least 1 (both positive; the products stay far inside 64 bits because
// sides are bounded).
int64_t roundedRatio(int64_t numerator, int64_t denominator) {
  // Adding half the denominator before dividing, with both doubled to stay in integers, rounds
  // halves up: 3/2 gives (6 + 2) / 4 = 2, and 10/1000 gives 0, lifted to 1.
  return std::max<int64_t>(1, (2 * numerator + denominator) / (2 * denominator));
}

}  // namespace size_detail

Result<ThumbSize> ParseThumbSize(std::string_view text) {
  using size_detail::kMalformedSize;
  // Splits at the first x; a second one stays in the rest and fails the digit check, as in
  // "10x10x10".
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return fail(std::string(kMalformedSize));
  const std::string_view widthText = text.substr(0, x);
  std::string_view rest = text.substr(x + 1);

  ThumbSize size;
  if (!rest.empty()) {
    switch (rest.back()) {
      case 't': size.Mode = ThumbMode::FillTop; break;
      case 'b': size.Mode = ThumbMode::FillBottom; break;
      case 'f': size.Mode = ThumbMode::Fit; break;
      default: break;
    }
    // Drops a single letter, so "10x10tt" leaves "10t" and is refused below.
    if (rest.back() == 't' || rest.back() == 'b' || rest.back() == 'f') rest.remove_suffix(1);
  }
  // Needed before parseSide, because from_chars would accept a minus sign and "-1x5" would yield a
  // negative side.
  if (!size_detail::isDigits(widthText) || !size_detail::isDigits(rest)) return fail(std::string(kMalformedSize));
  auto width = size_detail::parseSide(widthText);
  auto height = size_detail::parseSide(rest);
  if (!width || !height) return fail(std::string(kMalformedSize));
  if (*width == 0 && *height == 0) return fail(std::string(size_detail::kZeroSize));
  size.Width = *width;
  size.Height = *height;
  // Without this, "100x0f" would reach the Fit branch with a box of no height.
  if (size.Width == 0 || size.Height == 0) size.Mode = ThumbMode::Resize;
  return size;
}

ThumbPlan planThumb(int64_t sw, int64_t sh, const ThumbSize& size) {
  using size_detail::roundedRatio;
  const int64_t w = size.Width;
  const int64_t h = size.Height;
  ThumbPlan plan;
  auto scaleTo = [&plan](int64_t width, int64_t height) {
    plan.ScaledWidth = plan.Width = width;
    plan.ScaledHeight = plan.Height = height;
  };

  switch (size.Mode) {
    case ThumbMode::Resize:
      if (w == 0) {
        scaleTo(roundedRatio(h * sw, sh), h);
      } else {
        scaleTo(w, roundedRatio(w * sh, sw));
      }
      return plan;

    case ThumbMode::Fit:
      // The shapes are compared by cross-multiplying, which avoids fractions: 400x300 in 200x200
      // gives 200 * 300 < 200 * 400, so the width binds and the height is 60000 / 400 = 150.
      if (sw <= w && sh <= h) {
        plan.Keep = true;
        scaleTo(sw, sh);
      } else if (w * sh < h * sw) {
        // The box is narrower than the image's shape: its width binds.
        scaleTo(w, std::max<int64_t>(1, w * sh / sw));
      } else {
        scaleTo(std::max<int64_t>(1, h * sw / sh), h);
      }
      return plan;

    case ThumbMode::Fill:
    case ThumbMode::FillTop:
    case ThumbMode::FillBottom: break;
  }

  plan.Width = w;
  plan.Height = h;
  if (sw == w && sh == h) {
    plan.Keep = true;
    plan.ScaledWidth = sw;
    plan.ScaledHeight = sh;
    return plan;
  }
  // Scale until the image covers the box: the side that is relatively
  // shorter meets the box exactly, the other overflows.
  if (sw * h < w * sh) {
    plan.ScaledWidth = w;
    // Here w * sh / sw is greater than h, so the scaled side never falls below the box and the
    // crop offsets can't be negative.
    plan.ScaledHeight = std::max(h, roundedRatio(w * sh, sw));
  } else {
    plan.ScaledHeight = h;
    plan.ScaledWidth = std::max(w, roundedRatio(h * sw, sh));
  }
  // An odd overflow leaves its extra pixel on the right: 133 scaled to a box of 100 starts at 16
  // and drops 17 there.
  plan.CropLeft = (plan.ScaledWidth - w) / 2;
  switch (size.Mode) {
    case ThumbMode::FillTop: plan.CropTop = 0; break;
    case ThumbMode::FillBottom: plan.CropTop = plan.ScaledHeight - h; break;
    default: plan.CropTop = (plan.ScaledHeight - h) / 2; break;
  }
  return plan;
}

ThumbEncoding thumbEncodingFor(std::string_view contentType) {
  if (contentType == "image/jpeg") return {ThumbFormat::Jpeg, "image/jpeg"};
  if (contentType == "image/gif") return {ThumbFormat::Gif, "image/gif"};
  if (contentType == "image/tiff") return {ThumbFormat::Tiff, "image/tiff"};
  if (contentType == "image/bmp") return {ThumbFormat::Bmp, "image/bmp"};
  return {ThumbFormat::Png, "image/png"};
}

}  // namespace qs::filesystem::thumbs
