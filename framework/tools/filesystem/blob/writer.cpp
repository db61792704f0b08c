/*
 * Turns a stream of Write calls into one stored object through a driver writer. If the constructor
 * got no driver writer, bytes gather in buf_ until 512 are there; open then sniffs the type,
 * creates the driver writer and hands the held bytes on, and later writes go straight through.
 * Close checks the optional MD5 and commits, while Abort, the destructor and the failure paths in
 * Close cancel the context before closing the driver writer. That order decides between storing
 * and dropping.
 */
#include "framework/tools/filesystem/blob/writer.h"

#include <array>
#include <utility>
#include <istream>

#include <fmt/format.h>

#include "framework/tools/filesystem/blob/bucket.h"
#include "framework/tools/filesystem/blob/log_detail.h"
#include "framework/tools/filesystem/blob/reader.h"
#include "framework/tools/filesystem/blob/sniff.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::blob {

namespace writer_detail {

constexpr size_t kCopyBufferSize = 32 * 1024;

// Used for the mismatch message only; the digests themselves are compared as raw bytes.
std::string upperHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

}  // namespace writer_detail

Writer::Writer(DriverPtr drv, CancelableContext ctx, std::string key, WriterOptions opts,
               std::unique_ptr<DriverWriter> w, std::source_location where)
    : drv_(std::move(drv)),
      ctx_(std::move(ctx)),
      key_(std::move(key)),
      opts_(std::move(opts)),
      w_(std::move(w)),
      where_(where) {}

Writer::~Writer() {
  if (closed_) return;
  routine::plainLog(fmt::format("A blob.Writer writing to {} was never closed{}", textfmt::quote(key_),
                                 detail::whereText(where_)));
  // Never closed commits nothing: the cancelled context makes the driver
  // writer drop what it received.
  ctx_.cancel();
  if (w_) (void)w_->Close();
}

Error Writer::wrapped(const Error& err) const { return wrapDriverError(*drv_, err, key_); }

Status Writer::open(std::string_view firstBytes) {
  const std::string contentType = DetectContentType(firstBytes);
  auto w = drv_->NewTypedWriter(ctx_.ctx, key_, contentType, opts_);
  if (!w) return fail(wrapped(w.error()));
  w_ = std::move(*w);
  // `firstBytes` may be a view of buf_, as when Write calls open(buf_), so buf_ may be cleared
  // only after the driver has taken the bytes.
  Status st = w_->Write(firstBytes);
  buf_.clear();
  buf_.shrink_to_fit();
  if (!st) return fail(wrapped(st.error()));
  return ok();
}

Status Writer::Write(std::string_view bytes) {
  if (closed_) return fail(ErrBucketClosed);
  // The hash is fed before the bytes are buffered or passed on, so held bytes are counted once and
  // open must not hash them again.
  if (!opts_.ContentMD5.empty()) md5_.Update(bytes);
  if (w_) {
    if (auto st = w_->Write(bytes); !st) return fail(wrapped(st.error()));
    return ok();
  }
  // A large first write skips the copy into buf_. Smaller ones add up: 300 bytes and then 300 more
  // call open with 600, of which the first 512 are sniffed.
  if (buf_.empty() && bytes.size() >= kSniffBytes) return open(bytes);
  buf_.append(bytes);
  if (buf_.size() < kSniffBytes) return ok();
  return open(buf_);
}

Status Writer::Close() {
  if (closed_) return fail(ErrBucketClosed);
  // Set before the outcome is known, so after a failed Close a second one returns ErrBucketClosed
  // and the destructor does nothing.
  closed_ = true;
  if (!opts_.ContentMD5.empty()) {
    const std::string actual = md5_.Sum();
    if (actual != opts_.ContentMD5) {
      ctx_.cancel();
      if (w_) (void)w_->Close();
      return fail(fmt::format("the WriterOptions.ContentMD5 you specified ({}) did not match what was written ({})",
                              writer_detail::upperHex(opts_.ContentMD5), writer_detail::upperHex(actual)));
    }
  }
  if (!w_) {
    // Fewer than the sniffing bytes arrived (maybe none).
    const std::string held = std::move(buf_);
    // An object with no bytes passes here as well: open("") gives it the type text/plain;
    // charset=utf-8.
    if (auto st = open(held); !st) {
      ctx_.cancel();
      if (w_) (void)w_->Close();
      return st;
    }
  }
  Status st = w_->Close();
  // Cancelling must follow the driver's Close; done earlier, it would make the driver drop the
  // object instead of storing it.
  ctx_.cancel();
  if (!st) return fail(wrapped(st.error()));
  return ok();
}

void Writer::Abort() {
  if (closed_) return;
  closed_ = true;
  ctx_.cancel();
  if (w_) (void)w_->Close();
}

// Does not close the writer; the caller still has to call Close to commit.
Result<int64_t> Writer::ReadFrom(std::istream& in) {
  std::array<char, writer_detail::kCopyBufferSize> buf;
  int64_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets the fail bit, yet gcount still tells how much
    // arrived. For 40000 bytes the loop writes 32768 and then 7232 before `while (in)` ends it.
    const auto n = in.gcount();
    if (n > 0) {
      total += n;
      QS_TRY(Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
  }
  if (in.bad()) return fail("read failed");
  return total;
}

Result<int64_t> Writer::ReadFrom(Reader& in) {
  std::array<char, writer_detail::kCopyBufferSize> buf;
  int64_t total = 0;
  while (true) {
    auto n = in.Read(buf);
    if (!n) {
      // The end of the source arrives as an error value, so it is told apart from real failures
      // here and gives the total.
      if (isEOF(n.error())) return total;
      return fail(n.error());
    }
    total += static_cast<int64_t>(*n);
    QS_TRY(Write(std::string_view(buf.data(), *n)));
  }
}

}  // namespace qs::filesystem::blob
