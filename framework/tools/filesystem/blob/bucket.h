#pragma once

// A bucket wraps exactly one driver and adds what every back end shares:
// key and metadata validation, a closed state, missing-object errors that
// match ErrObjectNotFound and name their key, paging over listings,
// seekable range readers and writers that sniff content types and verify an
// expected MD5.
//
// Locking: each operation holds the read lock only for its one driver
// call, so any number of them reach the driver at once; Close takes the
// write lock and so waits for them. Readers and writers made earlier live
// on after Close and keep using the driver (the bucket shares it with
// them).

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "framework/tools/filesystem/blob/driver.h"
#include "framework/tools/filesystem/blob/reader.h"
#include "framework/tools/filesystem/blob/writer.h"

namespace qs::filesystem::blob {

class Bucket;

// The entries of one listing, fetched a page at a time. Not safe for use
// by several threads at once.
class ListIterator {
 public:
  // The next entry; ErrEOF (unwrapped) once none is left, any other error
  // as the driver gave it (normalised).
  [[nodiscard]] Result<ListObject> Next(const Context& ctx);

 private:
  friend class Bucket;
  ListIterator(Bucket* b, ListOptions opts) : b_(b), opts_(std::move(opts)) {}

  Bucket* b_;
  ListOptions opts_;
  std::optional<blob::ListPage> page_;
  size_t nextIdx_ = 0;
};

class Bucket {
 public:
  explicit Bucket(DriverPtr drv);
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // A copy of the object's attributes, metadata keys in lower case.
  [[nodiscard]] Result<blob::Attributes> Attributes(const Context& ctx, std::string_view key);
  // False without error for a missing object.
  [[nodiscard]] Result<bool> Exists(const Context& ctx, std::string_view key);

  [[nodiscard]] Result<std::unique_ptr<Reader>> NewReader(
      const Context& ctx, std::string_view key, std::source_location where = std::source_location::current());
  // A negative length reads to the end.
  [[nodiscard]] Result<std::unique_ptr<Reader>> NewRangeReader(
      const Context& ctx, std::string_view key, int64_t offset, int64_t length,
      std::source_location where = std::source_location::current());

  [[nodiscard]] Result<std::unique_ptr<Writer>> NewWriter(
      const Context& ctx, std::string_view key, const WriterOptions& opts = {},
      std::source_location where = std::source_location::current());

  [[nodiscard]] Status Copy(const Context& ctx, std::string_view dstKey, std::string_view srcKey);
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view key);

  // Nothing is fetched until the first Next. The iterator must not outlive
  // the bucket.
  [[nodiscard]] ListIterator List(const ListOptions& opts = {});

  // One page of up to pageSize entries. The first page is asked for with
  // kFirstPageToken; the result's NextPageToken is empty on the last page,
  // and an empty token given here ends at once with ErrEOF.
  [[nodiscard]] Result<blob::ListPage> ListPage(const Context& ctx, std::string_view pageToken, int pageSize,
                                                const ListOptions& opts = {});
  static constexpr std::string_view kFirstPageToken = "first page";

  // Closes the driver once; a second Close fails with ErrBucketClosed.
  [[nodiscard]] Status Close();

 private:
  friend class ListIterator;

  // The driver's error normalised and, with a key, wrapped "[key: k] ...";
  // ErrEOF passes unchanged.
  [[nodiscard]] Error wrapError(const Error& err, std::string_view key) const;
  [[nodiscard]] Result<blob::ListPage> listPaged(const Context& ctx, const ListOptions& opts);

  DriverPtr drv_;
  std::shared_mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

[[nodiscard]] std::unique_ptr<Bucket> NewBucket(DriverPtr drv);

// The error wrapping shared by the bucket, its readers and writers.
[[nodiscard]] Error wrapDriverError(const Driver& drv, const Error& err, std::string_view key);

}  // namespace qs::filesystem::blob
