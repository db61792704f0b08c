#pragma once

// Thumbnails of stored images: decode (JPEG, PNG, GIF's first frame, BMP,
// TIFF, WebP, recognised by their content), stand upright by the JPEG
// orientation tag, scale and crop for a size text (thumb_size.h), encode
// in the source's format, store under another key.
//
// Decoding never starts on an image that declares more than
// kMaxThumbSourcePixels: a small file can declare a huge picture, and
// decoding it would exhaust memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/thumbs/thumb_size.h"

namespace qs::filesystem {
class System;
}

namespace qs::filesystem::thumbs {

// The most pixels a source image (and a thumbnail) may have.
inline constexpr int64_t kMaxThumbSourcePixels = 100'000'000;

// A source or thumbnail above kMaxThumbSourcePixels.
inline constexpr Sentinel ErrImageTooLarge{"image is too large"};
// Content that is no image of a supported format.
inline constexpr Sentinel ErrUnsupportedImage{"unsupported image format"};

struct Thumb {
  std::string Bytes;
  std::string ContentType;
  int64_t Width = 0;
  int64_t Height = 0;
};

// The thumbnail of the image in `image` for `size`, encoded as
// thumbEncodingFor(sourceContentType) says. Fails with an error matching
// ErrUnsupportedImage for content that no allowed decoder recognises,
// ErrImageTooLarge for a source or result above the pixel limit, and the
// decoder's or encoder's error otherwise. Safe to call from many threads.
[[nodiscard]] Result<Thumb> MakeThumb(std::string_view image, std::string_view sourceContentType,
                                      const ThumbSize& size);

// Makes the thumbnail of the object at `sourceKey` for the size text
// `size` and stores it at `thumbKey` with the thumbnail's content type.
// The size is checked first (ParseThumbSize's errors); a missing source
// fails with the reader's error (matching the storage's not-found error).
// A failure stores nothing at `thumbKey`.
[[nodiscard]] Status CreateThumb(System& fs, std::string_view sourceKey, std::string_view thumbKey,
                                 std::string_view size);

}  // namespace qs::filesystem::thumbs
