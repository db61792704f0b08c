/*
 * Reads a range of an object through a driver reader and makes it seekable. Seek just changes the
 * wanted offset; Read compares it with where the open driver reader stands and opens a new range
 * if they differ. Offsets in Reader are relative to the start of its range, and the base offset is
 * added when a range is opened. A stream buffer at the end adapts this to std::istream and
 * corrects positions for the bytes it has read ahead.
 */
#include "framework/tools/filesystem/blob/reader.h"

#include <array>
#include <utility>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <streambuf>

#include <fmt/format.h>

#include "framework/tools/filesystem/blob/bucket.h"
#include "framework/tools/filesystem/blob/log_detail.h"
#include "framework/tools/filesystem/blob/writer.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::blob {

namespace reader_detail {

constexpr size_t kCopyBufferSize = 32 * 1024;

}  // namespace reader_detail

Reader::Reader(DriverPtr drv, Context ctx, std::string key, std::unique_ptr<DriverReader> r, int64_t offset,
               int64_t length, std::source_location where)
    : drv_(std::move(drv)),
      ctx_(std::move(ctx)),
      key_(std::move(key)),
      r_(std::move(r)),
      baseOffset_(offset),
      baseLength_(length),
      where_(where) {}

Reader::~Reader() {
  if (closed_) return;
  routine::plainLog(fmt::format("A blob.Reader reading from {} was never closed{}", textfmt::quote(key_),
                                 detail::whereText(where_)));
  if (r_) (void)r_->Close();
}

Result<size_t> Reader::Read(std::span<char> buf) {
  if (closed_) return fail(ErrBucketClosed);
  // While a seek is pending, savedOffset_ is where r_ really stands and relativeOffset_ is where
  // the caller wants to be. If seeks lead back to the same place, the open reader is kept.
  if (savedOffset_ != -1) {
    if (relativeOffset_ == savedOffset_) {
      savedOffset_ = -1;
    } else {
      int64_t length = baseLength_;
      if (baseLength_ >= 0) {
        // The remaining length shrinks with the offset: a range at 100 of length 50, sought to 20,
        // is reopened at 120 with length 30. A negative base length passes through as "to the
        // end".
        length = baseLength_ - relativeOffset_;
        if (length < 0) {
          return fail(
              fmt::format("invalid Seek (base length {}, relative offset {})", baseLength_, relativeOffset_));
        }
      }
      auto reopened = drv_->NewRangeReader(ctx_, key_, baseOffset_ + relativeOffset_, length);
      // The old reader is given up only after the new one has opened. If opening fails, the seek
      // stays pending and the next Read tries again.
      if (!reopened) return fail(wrapDriverError(*drv_, reopened.error(), key_));
      (void)r_->Close();
      r_ = std::move(*reopened);
      savedOffset_ = -1;
    }
  }
  auto n = r_->Read(buf);
  if (!n) return fail(wrapDriverError(*drv_, n.error(), key_));
  relativeOffset_ += static_cast<int64_t>(*n);
  return *n;
}

Result<int64_t> Reader::Seek(int64_t offset, int whence) {
  // Only the first of several seeks records the position, since r_ does not move until the next
  // Read.
  if (savedOffset_ == -1) savedOffset_ = relativeOffset_;
  // The end is relative to the range. For an object of 200 bytes and a base offset of 100 it is
  // 100, or 50 if the base length is 50.
  int64_t end = r_->Attributes().Size - baseOffset_;
  if (baseLength_ >= 0 && baseLength_ < end) end = baseLength_;
  switch (whence) {
    case 0:
      relativeOffset_ = offset;
      break;
    case 1:
      relativeOffset_ += offset;
      break;
    case 2:
      relativeOffset_ = end + offset;
      break;
    default:
      break;
  }
  if (relativeOffset_ < 0) {
    const int64_t computed = relativeOffset_;
    // The seek to 0 remains in force despite the error, so the next Read starts at the beginning
    // of the range.
    relativeOffset_ = 0;
    return fail(fmt::format("Seek resulted in invalid offset {}, using 0", computed));
  }
  if (relativeOffset_ > end) {
    routine::plainLog(fmt::format(
        "blob.Reader.Seek set an offset after EOF (base offset/length from NewRangeReader {}, {}; actual blob size "
        "{}; relative offset {} -> absolute offset {}).",
        baseOffset_, baseLength_, Size(), relativeOffset_, baseOffset_ + relativeOffset_));
    relativeOffset_ = end;
  }
  return relativeOffset_;
}

Status Reader::Close() {
  // Set even if the driver's close fails, so later reads are refused and the destructor neither
  // warns nor closes again.
  closed_ = true;
  if (auto st = r_->Close(); !st) return fail(wrapDriverError(*drv_, st.error(), key_));
  return ok();
}

std::string Reader::ContentType() const { return r_->Attributes().ContentType; }
Time Reader::ModTime() const { return r_->Attributes().ModTime; }
int64_t Reader::Size() const { return r_->Attributes().Size; }

Result<int64_t> Reader::WriteTo(std::ostream& out) {
  std::array<char, reader_detail::kCopyBufferSize> buf;
  int64_t written = 0;
  while (true) {
    auto n = Read(buf);
    if (!n) {
      // The end of data is the normal way out. On other errors the count is dropped, although out
      // may already hold part of the data.
      if (isEOF(n.error())) return written;
      return fail(n.error());
    }
    out.write(buf.data(), static_cast<std::streamsize>(*n));
    if (!out) return fail("write failed");
    written += static_cast<int64_t>(*n);
  }
}

Result<int64_t> Reader::WriteTo(Writer& out) { return out.ReadFrom(*this); }

namespace reader_detail {

// A read-only stream buffer over a blob reader; seeks go to the reader.
class ReaderStreamBuf final : public std::streambuf {
 public:
  explicit ReaderStreamBuf(std::unique_ptr<Reader> r) : r_(std::move(r)) {}
  // Closing here keeps the Reader's destructor from warning about an unclosed reader.
  ~ReaderStreamBuf() override { (void)r_->Close(); }
  ReaderStreamBuf(const ReaderStreamBuf&) = delete;
  ReaderStreamBuf& operator=(const ReaderStreamBuf&) = delete;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    auto n = r_->Read(buf_);
    if (!n) {
      if (isEOF(n.error())) return traits_type::eof();
      // The stream turns this into badbit; it never leaves the stream.
      throw std::runtime_error(n.error().message());
    }
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
    // The reader is ahead of the stream by the bytes still in the buffer. After a read of 32768
    // bytes of which 10 were consumed, 32758 are buffered and the stream's position is 10.
    const off_type buffered = egptr() - gptr();
    if (dir == std::ios_base::cur && off == 0) {
      // A position query: nothing moves, the buffer stays.
      auto here = r_->Seek(0, 1);
      return here ? pos_type(*here - buffered) : pos_type(off_type(-1));
    }
    int whence = 0;
    if (dir == std::ios_base::cur) {
      whence = 1;
      // In the same example a relative seek of 5 moves the reader by 5 - 32758, to 15.
      off -= buffered;  // what is buffered has not been consumed
    } else if (dir == std::ios_base::end) {
      whence = 2;
    }
    // Empties the buffer so that the next read calls underflow and does not return bytes from the
    // old position.
    setg(buf_.data(), buf_.data(), buf_.data());
    auto pos = r_->Seek(off, whence);
    if (!pos) return pos_type(off_type(-1));
    return pos_type(*pos);
  }

  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  std::unique_ptr<Reader> r_;
  std::array<char, kCopyBufferSize> buf_{};
};

class ReaderStream final : public std::istream {
 public:
  // The base class is built before buf_ exists, so it starts without a buffer. Attaching buf_
  // through rdbuf also clears the badbit set by the null one.
  explicit ReaderStream(std::unique_ptr<Reader> r) : std::istream(nullptr), buf_(std::move(r)) { rdbuf(&buf_); }

 private:
  ReaderStreamBuf buf_;
};

}  // namespace reader_detail

std::unique_ptr<std::istream> NewReaderStream(std::unique_ptr<Reader> reader) {
  return std::make_unique<reader_detail::ReaderStream>(std::move(reader));
}

}  // namespace qs::filesystem::blob
