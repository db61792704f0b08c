// CreateThumb: the storage side of thumbnails.

#include "framework/tools/filesystem/thumbs/thumbs.h"

#include <array>

#include "framework/tools/filesystem/system.h"

namespace qs::filesystem::thumbs {

namespace store_detail {

struct SourceImage {
  std::string bytes;
  std::string contentType;
};

// The whole source object and its stored content type. The decoders need
// random access to the bytes; the pixel limit bounds what they make of
// them, the file field's size limit what is read here.
Result<SourceImage> readSource(System& fs, std::string_view key) {
  QS_ASSIGN_OR_RETURN(auto reader, fs.GetReader(key));
  SourceImage source;
  source.contentType = reader->ContentType();
  if (reader->Size() > 0) source.bytes.reserve(static_cast<size_t>(reader->Size()));
  std::array<char, 64 * 1024> buf{};
  while (true) {
    auto n = reader->Read(buf);
    if (!n) {
      if (blob::isEOF(n.error())) break;
      (void)reader->Close();
      return fail(n.error());
    }
    source.bytes.append(buf.data(), *n);
  }
  QS_TRY(reader->Close());
  return source;
}

// Stores the thumbnail under its content type. A failed write aborts the
// writer, so no partial object is committed.
Status storeThumb(System& fs, std::string_view key, const Thumb& thumb) {
  blob::WriterOptions opts;
  opts.ContentType = thumb.ContentType;
  QS_ASSIGN_OR_RETURN(auto writer, fs.NewWriter(key, opts));
  if (auto st = writer->Write(thumb.Bytes); !st) {
    writer->Abort();
    return st;
  }
  return writer->Close();
}

}  // namespace store_detail

Status CreateThumb(System& fs, std::string_view sourceKey, std::string_view thumbKey, std::string_view sizeText) {
  QS_ASSIGN_OR_RETURN(ThumbSize size, ParseThumbSize(sizeText));
  QS_ASSIGN_OR_RETURN(auto source, store_detail::readSource(fs, sourceKey));
  // An encoding failure returns before a writer exists: nothing is stored.
  QS_ASSIGN_OR_RETURN(Thumb thumb, MakeThumb(source.bytes, source.contentType, size));
  return store_detail::storeThumb(fs, thumbKey, thumb);
}

}  // namespace qs::filesystem::thumbs
