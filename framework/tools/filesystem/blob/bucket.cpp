/*
 * Puts key checks, a closed state and uniform errors in front of a driver. Keys are mostly checked
 * before the lock is taken, then closed_ is tested and the driver called while the shared lock is
 * still held. Driver failures go through wrapDriverError, so callers see normalised errors that
 * name their key. Listings reach the driver either through ListIterator, which pulls pages via
 * listPaged, or through ListPage, which fills a page of the requested size itself.
 */
#include "framework/tools/filesystem/blob/bucket.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <utf8proc.h>

#include "framework/tools/filesystem/blob/media_type.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::blob {

namespace bucket_detail {

bool validUtf8(std::string_view s) {
  // decodeUtf8 moves i past what it read, so the loop has no step of its own; an empty string
  // counts as valid.
  for (size_t i = 0; i < s.size();) {
    bool valid = true;
    (void)textfmt::decodeUtf8(s, i, &valid);
    if (!valid) return false;
  }
  return true;
}

// Unicode simple lower case, code point by code point.
std::string toLower(std::string_view s) {
  std::string out;
  // Only an estimate, as a lowered code point may take a different number of bytes.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t r = textfmt::decodeUtf8(s, i);
    textfmt::appendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  }
  return out;
}

Error invalidKey(std::string_view what, std::string_view key) {
  return Error(fmt::format("{} must be a valid UTF-8 string: {}", what, textfmt::quote(key)));
}

// The metadata with lower-case keys, refusing empty, invalid and
// case-insensitively duplicate keys and invalid values.
Result<Metadata> validMetadata(const Metadata& in) {
  Metadata out;
  for (const auto& [key, value] : in) {
    if (key.empty()) return fail("WriterOptions.Metadata keys may not be empty strings");
    if (!validUtf8(key)) {
      return fail(fmt::format("WriterOptions.Metadata keys must be valid UTF-8 strings: {}", textfmt::quote(key)));
    }
    if (!validUtf8(value)) {
      return fail(
          fmt::format("WriterOptions.Metadata values must be valid UTF-8 strings: {}", textfmt::quote(value)));
    }
    std::string lowered = toLower(key);
    // Comparing after lowering is what catches the clash: with "A" and "a", the first is stored as
    // "a" and the second finds it there.
    if (out.contains(lowered)) {
      return fail(fmt::format("WriterOptions.Metadata has a duplicate case-insensitive metadata key: {}",
                              textfmt::quote(lowered)));
    }
    out.emplace(std::move(lowered), value);
  }
  return out;
}

}  // namespace bucket_detail

Error wrapDriverError(const Driver& drv, const Error& err, std::string_view key) {
  // End of data must stay unwrapped, since callers test for it directly and it is no failure of
  // the key.
  if (isEOF(err)) return err;
  Error normalized = drv.NormalizeError(err);
  if (key.empty()) return normalized;
  std::string text = "[key: ";
  text += key;
  text += "] ";
  // The text is composed here and the normalised error linked as cause, so is() still finds its
  // identities: key "k" and "disk full" give "[key: k] disk full".
  text += normalized.message();
  return Error::wrapWithText(std::move(text), normalized);
}

Bucket::Bucket(DriverPtr drv) : drv_(std::move(drv)) {}

std::unique_ptr<Bucket> NewBucket(DriverPtr drv) { return std::make_unique<Bucket>(std::move(drv)); }

Error Bucket::wrapError(const Error& err, std::string_view key) const { return wrapDriverError(*drv_, err, key); }

Result<blob::Attributes> Bucket::Attributes(const Context& ctx, std::string_view key) {
  if (!bucket_detail::validUtf8(key)) return fail(bucket_detail::invalidKey("Attributes key", key));
  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrBucketClosed);
  auto attrs = drv_->Attributes(ctx, key);
  if (!attrs) return fail(wrapError(attrs.error(), key));
  // The type is qualified because inside the class the plain name means this method.
  blob::Attributes out = std::move(*attrs);
  blob::Metadata lowered;
  // If the driver returns keys that differ only in case, the one visited later replaces the
  // earlier.
  for (auto& [k, v] : out.Metadata) lowered.insert_or_assign(bucket_detail::toLower(k), std::move(v));
  out.Metadata = std::move(lowered);
  return out;
}

Result<bool> Bucket::Exists(const Context& ctx, std::string_view key) {
  // Attributes takes the lock itself, so this method must not hold it: locking a shared_mutex
  // twice in one thread is undefined.
  auto attrs = Attributes(ctx, key);
  if (attrs) return true;
  if (is(attrs.error(), ErrObjectNotFound)) return false;
  // Already wrapped with the key by Attributes; wrapping again would repeat the prefix.
  return fail(attrs.error());
}

Result<std::unique_ptr<Reader>> Bucket::NewReader(const Context& ctx, std::string_view key,
                                                  std::source_location where) {
  return NewRangeReader(ctx, key, 0, -1, where);
}

Result<std::unique_ptr<Reader>> Bucket::NewRangeReader(const Context& ctx, std::string_view key, int64_t offset,
                                                       int64_t length, std::source_location where) {
  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrBucketClosed);
  if (offset < 0) return fail(fmt::format("NewRangeReader offset must be non-negative ({})", offset));
  if (!bucket_detail::validUtf8(key)) return fail(bucket_detail::invalidKey("NewRangeReader key", key));
  auto r = drv_->NewRangeReader(ctx, key, offset, length);
  if (!r) return fail(wrapError(r.error(), key));
  // The key is copied because the view may end before the reader does.
  return std::make_unique<Reader>(drv_, ctx, std::string(key), std::move(*r), offset, length, where);
}

Result<std::unique_ptr<Writer>> Bucket::NewWriter(const Context& ctx, std::string_view key, const WriterOptions& opts,
                                                  std::source_location where) {
  if (!bucket_detail::validUtf8(key)) return fail(bucket_detail::invalidKey("NewWriter key", key));
  WriterOptions copy = opts;
  // The type travels to the driver as its own argument in canonical form, so the options carry
  // none.
  copy.ContentType.clear();
  if (!opts.Metadata.empty()) {
    QS_ASSIGN_OR_RETURN(copy.Metadata, bucket_detail::validMetadata(opts.Metadata));
  }

  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrBucketClosed);
  // The writer gets a child context, so it can be cancelled without touching the caller's. From
  // here on each failing path cancels it before returning.
  CancelableContext wctx = WithCancel(ctx);
  // With no type given, no driver writer is opened yet; the null tells Writer to open one once it
  // has sniffed the content.
  if (opts.ContentType.empty() && !opts.DisableContentTypeDetection) {
    return std::make_unique<Writer>(drv_, std::move(wctx), std::string(key), std::move(copy), nullptr, where);
  }
  std::string contentType;
  if (!opts.ContentType.empty()) {
    auto canonical = canonicalMediaType(opts.ContentType);
    if (!canonical) {
      wctx.cancel();
      return fail(canonical.error());
    }
    contentType = std::move(*canonical);
  }
  // Reached with an empty type when detection is off and none was given.
  auto w = drv_->NewTypedWriter(wctx.ctx, key, contentType, copy);
  if (!w) {
    wctx.cancel();
    return fail(wrapError(w.error(), key));
  }
  return std::make_unique<Writer>(drv_, std::move(wctx), std::string(key), std::move(copy), std::move(*w), where);
}

Status Bucket::Copy(const Context& ctx, std::string_view dstKey, std::string_view srcKey) {
  if (!bucket_detail::validUtf8(srcKey)) return fail(bucket_detail::invalidKey("Copy srcKey", srcKey));
  if (!bucket_detail::validUtf8(dstKey)) return fail(bucket_detail::invalidKey("Copy dstKey", dstKey));
  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrBucketClosed);
  if (auto st = drv_->Copy(ctx, dstKey, srcKey); !st) {
    // Source first, as in "a -> b", although the arguments name the destination first.
    std::string keys(srcKey);
    keys += " -> ";
    keys += dstKey;
    return fail(wrapError(st.error(), keys));
  }
  return ok();
}

Status Bucket::Delete(const Context& ctx, std::string_view key) {
  if (!bucket_detail::validUtf8(key)) return fail(bucket_detail::invalidKey("Delete key", key));
  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrBucketClosed);
  if (auto st = drv_->Delete(ctx, key); !st) return fail(wrapError(st.error(), key));
  return ok();
}

ListIterator Bucket::List(const ListOptions& opts) { return ListIterator(this, opts); }

Result<blob::ListPage> Bucket::listPaged(const Context& ctx, const ListOptions& opts) {
  // The lock is held for one page only, so a Close may fall between two pages and the next fetch
  // then fails.
  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrBucketClosed);
  auto page = drv_->ListPaged(ctx, opts);
  if (!page) return fail(wrapError(page.error(), ""));
  return page;
}

Result<blob::ListPage> Bucket::ListPage(const Context& ctx, std::string_view pageToken, int pageSize,
                                        const ListOptions& opts) {
  if (pageSize <= 0) return fail(fmt::format("pageSize must be > 0 ({})", pageSize));
  // Tested before the closed state, so a loop that feeds back NextPageToken ends with ErrEOF even
  // on a closed bucket.
  if (pageToken.empty()) return fail(ErrEOF);

  std::shared_lock lock(mu_);
  if (closed_) return fail(ErrBucketClosed);
  ListOptions dopts = opts;
  // An empty token means the start to the driver but the end to callers of this method, hence the
  // named first token.
  dopts.PageToken = pageToken == kFirstPageToken ? std::string() : std::string(pageToken);
  dopts.PageSize = pageSize;
  blob::ListPage out;
  // A driver may return short pages, so they are gathered until the page is full or the listing
  // ends. With pageSize 5 and a first batch of 2, the next call asks for 3. An error in a later
  // batch drops what was gathered.
  while (static_cast<int>(out.Objects.size()) < pageSize) {
    auto page = drv_->ListPaged(ctx, dopts);
    if (!page) return fail(wrapError(page.error(), ""));
    for (auto& obj : page->Objects) out.Objects.push_back(std::move(obj));
    // Copied here because the token is moved into dopts below.
    out.NextPageToken = page->NextPageToken;
    if (page->NextPageToken.empty()) break;
    dopts.PageSize = pageSize - static_cast<int>(out.Objects.size());
    dopts.PageToken = std::move(page->NextPageToken);
  }
  return out;
}

Status Bucket::Close() {
  bool wasClosed = false;
  {
    std::unique_lock lock(mu_);
    // The flag is set before the driver closes, so exactly one caller gets to close it, and a
    // failed driver close is not retried.
    wasClosed = std::exchange(closed_, true);
  }
  if (wasClosed) return fail(ErrBucketClosed);
  if (auto st = drv_->Close(); !st) return fail(wrapError(st.error(), ""));
  return ok();
}

Result<ListObject> ListIterator::Next(const Context& ctx) {
  // Looping rather than returning after a fetch copes with an empty page that still has a next
  // token. If a fetch fails, page_ and nextIdx_ stay as they were, so another call asks for the
  // same page again.
  while (true) {
    if (page_ && nextIdx_ < page_->Objects.size()) return page_->Objects[nextIdx_++];
    if (page_) {
      if (page_->NextPageToken.empty()) return fail(ErrEOF);
      opts_.PageToken = page_->NextPageToken;
    }
    QS_ASSIGN_OR_RETURN(blob::ListPage fetched, b_->listPaged(ctx, opts_));
    page_ = std::move(fetched);
    nextIdx_ = 0;
  }
}

}  // namespace qs::filesystem::blob
