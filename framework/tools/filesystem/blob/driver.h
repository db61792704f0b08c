#pragma once

// The back-end interface of blob storage, and the records it trades in.
//
// How drivers are opened: there is no registry and no URL scheme. Each
// driver package has its own constructor that returns a ready driver
//   fileblob::New(dir, options)       -> Result<std::unique_ptr<Driver>>
//   (the S3 package's own opener)     -> Result<std::unique_ptr<Driver>>
// and the caller hands it to blob::NewBucket (bucket.h), which owns it from
// then on; the storage facade (filesystem::System) owns the bucket. Nothing
// but a Bucket calls a driver: the bucket validates keys and metadata
// (valid UTF-8, lower-case unique metadata keys) before a driver sees them,
// sniffs content types, checks an expected MD5, serialises Close against
// running operations, and wraps every driver error as
// "[key: <key>] <NormalizeError(err)>" (ErrEOF excepted).
//
// What a driver must do, per operation, is written beside it below. The
// shared conformance suite (driver_conformance.h) checks it for every
// driver; a new driver instantiates that suite in its own tests.
//
// Name note: the operations Attributes() share their names with the record
// types, so inside classes that implement them spell the types
// `blob::Attributes` / `blob::ReaderAttributes` (a qualified name does not
// collide with the member).
//
// Stability: this header is implemented by drivers in other packages.
// Change it additively only (new virtual members with a default body, new
// fields with defaults) and say so here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/context.h"
#include "framework/tools/filesystem/blob/errors.h"

namespace qs::filesystem::blob {

using Time = std::chrono::system_clock::time_point;  // Time{} is "not known"

// Text metadata stored with an object. Keys reach drivers already in lower
// case and unique; drivers give them back as stored.
using Metadata = std::map<std::string, std::string, std::less<>>;

struct Attributes {
  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentType;
  blob::Metadata Metadata;
  Time CreateTime{};  // Time{} when the back end does not keep it
  Time ModTime{};
  int64_t Size = 0;
  std::string MD5;   // raw digest bytes (16), empty when the back end has none
  std::string ETag;  // opaque, as the back end gives it
};

// The attributes an open reader knows.
struct ReaderAttributes {
  std::string ContentType;
  Time ModTime{};
  int64_t Size = 0;  // of the whole object, not of the range read
};

// One entry of a listing. A collapsed pseudo-directory has IsDir set, a key
// ending with the delimiter and nothing else.
struct ListObject {
  std::string Key;
  Time ModTime{};
  int64_t Size = 0;
  std::string MD5;  // raw digest bytes, empty when unknown
  bool IsDir = false;
};

struct ListPage {
  std::vector<ListObject> Objects;
  std::string NextPageToken;  // empty on the last page
};

struct ListOptions {
  // Only keys that begin with it.
  std::string Prefix;
  // When not empty, keys that hold it after the prefix collapse into one
  // pseudo-directory per distinct prefix + text up to and including it.
  std::string Delimiter;
  // Most entries of one page; 0 = the driver's default (1000).
  int PageSize = 0;
  // The NextPageToken of the previous page; empty = from the first key.
  std::string PageToken;
};

struct WriterOptions {
  // For drivers that upload in parts: part size and parts in flight
  // (0 = the driver's default).
  int64_t BufferSize = 0;
  int MaxConcurrency = 0;

  std::string CacheControl;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  // Empty: sniffed from the first bytes written, unless
  // DisableContentTypeDetection is set (then no type is stored). Drivers
  // get the type as NewTypedWriter's argument and this field empty.
  std::string ContentType;
  bool DisableContentTypeDetection = false;
  // Expected MD5 (raw 16 bytes) of the whole content; empty = no check.
  std::string ContentMD5;
  blob::Metadata Metadata;
};

// An open range of one object. Owned by one caller at a time.
class DriverReader {
 public:
  // Destroying a reader that was not closed releases it all the same.
  virtual ~DriverReader() = default;

  [[nodiscard]] virtual blob::ReaderAttributes Attributes() const = 0;
  // Releases the reader; later Reads fail.
  [[nodiscard]] virtual Status Close() = 0;
  // Up to buf.size() bytes into buf. Returns at least one byte for a
  // non-empty buffer, or an error: ErrEOF (unwrapped) once the range is
  // used up, any other error for a failure.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// The bytes of one object on their way in. Owned by one caller at a time.
class DriverWriter {
 public:
  // Destroying a writer that was not closed stores nothing and releases
  // what it held (temporary files, running uploads).
  virtual ~DriverWriter() = default;

  // Commits the object. Fails and stores nothing when the writer's context
  // (the one given to NewTypedWriter) was cancelled or passed its deadline
  // before this call, or when the upload failed.
  [[nodiscard]] virtual Status Close() = 0;
  // All of `bytes`, or an error.
  [[nodiscard]] virtual Status Write(std::string_view bytes) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;

  // The object's attributes; a missing object (or a key naming a
  // directory on back ends that have them) fails with an error that
  // NormalizeError maps to ErrObjectNotFound.
  [[nodiscard]] virtual Result<blob::Attributes> Attributes(const Context& ctx, std::string_view key) = 0;

  // Releases the back end. Called once, by the bucket.
  [[nodiscard]] virtual Status Close() = 0;

  // Copies the source object with its attributes (content type, the four
  // header texts, metadata) to the destination key.
  [[nodiscard]] virtual Status Copy(const Context& ctx, std::string_view dstKey, std::string_view srcKey) = 0;

  // Removes one object. A missing object fails (not found after
  // normalisation) where the back end can tell; back ends whose delete is
  // idempotent may succeed.
  [[nodiscard]] virtual Status Delete(const Context& ctx, std::string_view key) = 0;

  // At most PageSize entries (1000 for 0) filtered by Prefix, collapsed by
  // Delimiter, in ascending byte order of their keys, starting after the
  // page that gave PageToken. NextPageToken is empty on the last page and
  // never skips a key that belongs after the page.
  [[nodiscard]] virtual Result<blob::ListPage> ListPaged(const Context& ctx, const ListOptions& opts) = 0;

  // `length` bytes from `offset` (offset >= 0, checked by the bucket; a
  // negative length reads to the end; a length of 0 yields no data but
  // still fails for a missing object).
  [[nodiscard]] virtual Result<std::unique_ptr<DriverReader>> NewRangeReader(const Context& ctx, std::string_view key,
                                                                             int64_t offset, int64_t length) = 0;

  // Creates or replaces the object on the writer's Close, with the given
  // content type (possibly empty) and the options' CacheControl,
  // ContentDisposition, ContentEncoding, ContentLanguage, Metadata,
  // ContentMD5, BufferSize and MaxConcurrency (opts.ContentType is empty
  // here). The writer keeps a copy of ctx: once ctx is done before Close,
  // Close fails and leaves no object.
  [[nodiscard]] virtual Result<std::unique_ptr<DriverWriter>> NewTypedWriter(const Context& ctx,
                                                                             std::string_view key,
                                                                             std::string_view contentType,
                                                                             const WriterOptions& opts) = 0;

  // The error unchanged unless it means that the object does not exist;
  // then an error that matches both the given one and ErrObjectNotFound
  // (Error::join of the two, in that order, is the usual form).
  [[nodiscard]] virtual Error NormalizeError(const Error& err) const = 0;
};

using DriverPtr = std::shared_ptr<Driver>;

}  // namespace qs::filesystem::blob
