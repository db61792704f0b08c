/*
 * Implements the storage driver over one sorted map of objects guarded by a mutex. Readers get
 * their own copy of the requested bytes, and writers collect bytes privately, so neither holds the
 * lock between calls. A written object appears in the map when its writer's Close calls Put.
 * Failures for absent keys carry the driver's own sentinel, which NormalizeError links to the
 * shared one.
 */
#include "framework/tools/filesystem/blob/mem_driver.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "framework/tools/filesystem/blob/md5.h"

namespace qs::filesystem::blob {

namespace mem_driver_detail {

constexpr int kDefaultPageSize = 1000;

// Adds the key to the message while keeping ErrMemNoSuchObject findable, which NormalizeError
// depends on.
Error noSuchObject(std::string_view key) {
  return Error::wrapWithText(fmt::format("no such object {}", key), Error(ErrMemNoSuchObject));
}

class MemReader final : public DriverReader {
 public:
  MemReader(std::string content, ReaderAttributes attrs) : content_(std::move(content)), attrs_(std::move(attrs)) {}
  ReaderAttributes Attributes() const override { return attrs_; }
  Status Close() override {
    closed_ = true;
    return ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return fail("read on a closed reader");
    // An empty buffer also reports the end of data, even when bytes remain.
    if (pos_ >= content_.size() || buf.empty()) return fail(ErrEOF);
    const size_t n = std::min(buf.size(), content_.size() - pos_);
    std::memcpy(buf.data(), content_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string content_;
  ReaderAttributes attrs_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace mem_driver_detail

// Buffers the bytes; Close commits them unless the context is done.
class MemWriter final : public DriverWriter {
 public:
  // Holds the driver by reference, so the driver must outlive its writers.
  MemWriter(MemDriver& drv, Context ctx, std::string key, MemDriver::Object obj)
      : drv_(drv), ctx_(std::move(ctx)), key_(std::move(key)), obj_(std::move(obj)) {}

  Status Write(std::string_view bytes) override {
    if (closed_) return fail("write on a closed writer");
    // A fault here leaves the buffer without this piece but the writer open, so a later Write or
    // Close can still succeed.
    if (auto err = drv_.fault("write", key_)) return fail(*err);
    obj_.Content.append(bytes);
    return ok();
  }

  Status Close() override {
    if (closed_) return fail("close of a closed writer");
    // Set before the checks below, so a commit that fails through the context or the hook cannot
    // be retried on this writer. Nothing has been stored in that case.
    closed_ = true;
    QS_TRY(ctx_.Err());
    if (auto err = drv_.fault("commit", key_)) return fail(*err);
    // Digest, size and time are taken from the complete buffer, before obj_ is moved into the map.
    Md5Hash md5;
    md5.Update(obj_.Content);
    obj_.Attrs.MD5 = md5.Sum();
    obj_.Attrs.Size = static_cast<int64_t>(obj_.Content.size());
    obj_.Attrs.ModTime = std::chrono::system_clock::now();
    obj_.Attrs.ETag = fmt::format("\"{}\"", obj_.Content.size());
    drv_.Put(key_, std::move(obj_));
    return ok();
  }

 private:
  MemDriver& drv_;
  Context ctx_;
  std::string key_;
  MemDriver::Object obj_;
  bool closed_ = false;
};

std::optional<Error> MemDriver::fault(std::string_view op, std::string_view key) const {
  // The hook is copied under the lock and called after its release. mu_ is not recursive, so a
  // hook that calls back into the driver, say to Put an object, would otherwise deadlock. For the
  // same reason, callers must not hold mu_ when they call fault.
  FaultHook hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  return hook ? hook(op, key) : std::nullopt;
}


void MemDriver::SetFaultHook(FaultHook hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

// Replaces an existing object and bypasses the fault hook. Attributes are stored as given, with
// nothing derived from the content, so a fixture must fill in Size itself if readers or listings
// are to report it.
void MemDriver::Put(std::string key, Object obj) {
  std::lock_guard lock(mu_);
  objects_.insert_or_assign(std::move(key), std::move(obj));
}

std::optional<std::string> MemDriver::Content(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second.Content;
}

int MemDriver::RangeReaderOpens() const {
  std::lock_guard lock(mu_);
  return rangeReaderOpens_;
}

int MemDriver::CloseCalls() const {
  std::lock_guard lock(mu_);
  return closeCalls_;
}

Result<blob::Attributes> MemDriver::Attributes(const Context& ctx, std::string_view key) {
  QS_TRY(ctx.Err());
  if (auto err = fault("attributes", key)) return fail(*err);
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return fail(mem_driver_detail::noSuchObject(key));
  return it->second.Attrs;
}

Status MemDriver::Close() {
  // A close that the hook fails is not counted.
  if (auto err = fault("close", "")) return fail(*err);
  std::lock_guard lock(mu_);
  ++closeCalls_;
  return ok();
}

Status MemDriver::Copy(const Context& ctx, std::string_view dstKey, std::string_view srcKey) {
  QS_TRY(ctx.Err());
  // The hook is given the source key, not the destination.
  if (auto err = fault("copy", srcKey)) return fail(*err);
  std::lock_guard lock(mu_);
  auto it = objects_.find(srcKey);
  if (it == objects_.end()) return fail(mem_driver_detail::noSuchObject(srcKey));
  // Works on a separate copy, so the new modification time does not touch the source. The other
  // attributes carry over unchanged.
  Object copy = it->second;
  copy.Attrs.ModTime = std::chrono::system_clock::now();
  objects_.insert_or_assign(std::string(dstKey), std::move(copy));
  return ok();
}

Status MemDriver::Delete(const Context& ctx, std::string_view key) {
  QS_TRY(ctx.Err());
  if (auto err = fault("delete", key)) return fail(*err);
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return fail(mem_driver_detail::noSuchObject(key));
  objects_.erase(it);
  return ok();
}

Result<blob::ListPage> MemDriver::ListPaged(const Context& ctx, const ListOptions& opts) {
  QS_TRY(ctx.Err());
  if (auto err = fault("list", opts.Prefix)) return fail(*err);
  const size_t pageSize = opts.PageSize > 0 ? static_cast<size_t>(opts.PageSize) : mem_driver_detail::kDefaultPageSize;
  std::vector<ListObject> entries;
  std::set<std::string> dirs;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, obj] : objects_) {
      if (!key.starts_with(opts.Prefix)) continue;
      if (!opts.Delimiter.empty()) {
        // The search starts after the prefix, so delimiters inside the prefix do not count. With
        // prefix "a/" and delimiter "/", the key "a/b/c" is found at 3 and gives the directory
        // "a/b/". The set folds further keys below it into the same entry.
        const size_t at = key.find(opts.Delimiter, opts.Prefix.size());
        if (at != std::string::npos) {
          dirs.insert(key.substr(0, at + opts.Delimiter.size()));
          continue;
        }
      }
      entries.push_back(ListObject{key, obj.Attrs.ModTime, obj.Attrs.Size, obj.Attrs.MD5, false});
    }
  }
  for (const std::string& dir : dirs) entries.push_back(ListObject{dir, {}, 0, {}, true});
  // Objects and directories must share one order by key, because the page token is compared with
  // both.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
  ListPage page;
  for (auto& e : entries) {
    if (!opts.PageToken.empty() && e.Key <= opts.PageToken) continue;
    // Reached only when a further entry exists, so a last page that is exactly full gets no token.
    // With entries a, b, c and page size 2, the first page holds a and b with token "b"; the next
    // call skips keys up to "b" and returns c.
    if (page.Objects.size() == pageSize) {
      page.NextPageToken = page.Objects.back().Key;
      break;
    }
    page.Objects.push_back(std::move(e));
  }
  return page;
}

Result<std::unique_ptr<DriverReader>> MemDriver::NewRangeReader(const Context& ctx, std::string_view key,
                                                                int64_t offset, int64_t length) {
  QS_TRY(ctx.Err());
  if (auto err = fault("read", key)) return fail(*err);
  std::lock_guard lock(mu_);
  // Counted before the lookup, so an attempt on an absent key counts too, while one stopped by the
  // context or the hook does not.
  ++rangeReaderOpens_;
  auto it = objects_.find(key);
  if (it == objects_.end()) return fail(mem_driver_detail::noSuchObject(key));
  const std::string& content = it->second.Content;
  // substr throws when the start lies beyond the content, so the offset is clamped; a range
  // starting past the end reads as empty.
  const size_t from = std::min(static_cast<size_t>(offset), content.size());
  // A negative length means up to the end of the object.
  const size_t n = length < 0 ? std::string::npos : static_cast<size_t>(length);
  // Size is that of the whole object, not of the range; Reader::Seek computes the end of the range
  // from it.
  ReaderAttributes attrs{it->second.Attrs.ContentType, it->second.Attrs.ModTime, it->second.Attrs.Size};
  return std::unique_ptr<DriverReader>(
      std::make_unique<mem_driver_detail::MemReader>(content.substr(from, n), std::move(attrs)));
}

Result<std::unique_ptr<DriverWriter>> MemDriver::NewTypedWriter(const Context& ctx, std::string_view key,
                                                                std::string_view contentType,
                                                                const WriterOptions& opts) {
  // Opening a writer does not ask the fault hook; its Write and Close do.
  QS_TRY(ctx.Err());
  Object obj;
  obj.Attrs.CacheControl = opts.CacheControl;
  obj.Attrs.ContentDisposition = opts.ContentDisposition;
  obj.Attrs.ContentEncoding = opts.ContentEncoding;
  obj.Attrs.ContentLanguage = opts.ContentLanguage;
  obj.Attrs.ContentType = std::string(contentType);
  obj.Attrs.Metadata = opts.Metadata;
  return std::unique_ptr<DriverWriter>(std::make_unique<MemWriter>(*this, ctx, std::string(key), std::move(obj)));
}

Error MemDriver::NormalizeError(const Error& err) const {
  // Joining keeps the original error and its text while making it match ErrObjectNotFound. The
  // second test avoids joining again when the error has already been normalized.
  if (is(err, ErrMemNoSuchObject) && !is(err, ErrObjectNotFound)) return *Error::join({err, Error(ErrObjectNotFound)});
  return err;
}

}  // namespace qs::filesystem::blob
