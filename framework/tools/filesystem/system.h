#pragma once

// The file storage that the rest of the system sees: a facade over one
// blob bucket whose driver is a local directory (fileblob) or an
// S3-compatible bucket. Keys are "/"-separated; a key that would leave the
// storage is refused by the driver. A missing object is ErrNotFound (the
// blob package's ErrObjectNotFound itself), found through wrapping.
//
// A System adds no locking of its own: the bucket's lock guards its
// operations. Build one for a task (a request, a backup run), close it when
// done; after Close every operation fails with blob::ErrBucketClosed.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/blob/bucket.h"
#include "framework/tools/filesystem/file.h"

namespace qs::filesystem {

namespace fileblob {
class WriteHold;
}

// The one not-found error of file storage.
inline constexpr const Sentinel& ErrObjectNotFound = blob::ErrObjectNotFound;
inline constexpr const Sentinel& ErrNotFound = blob::ErrObjectNotFound;

// The metadata key under which every uploaded File keeps its original name.
inline constexpr std::string_view kOriginalFilenameMetadataKey = "original-filename";
// The most bytes of the original name kept in that metadata (cut at a
// character boundary).
inline constexpr size_t kMaxOriginalFilenameMetadataBytes = 255;

class System : public std::enable_shared_from_this<System> {
 public:
  explicit System(std::unique_ptr<blob::Bucket> bucket);
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The context of every later operation (a never-cancelled one until
  // then). Set it before the system is shared.
  void SetContext(blob::Context ctx);
  [[nodiscard]] const blob::Context& context() const { return ctx_; }

  // Closes the bucket; a second Close fails with blob::ErrBucketClosed.
  [[nodiscard]] Status Close();

  [[nodiscard]] Result<bool> Exists(std::string_view key);
  [[nodiscard]] Result<blob::Attributes> Attributes(std::string_view key);

  // A reader of the whole object; the caller closes it. Serving seeks and
  // reads ranges through it; ContentType(), ModTime() and Size() give the
  // object's attributes.
  [[nodiscard]] Result<std::unique_ptr<blob::Reader>> GetReader(std::string_view key);
  // Deprecated: GetReader after a console warning.
  [[nodiscard]] Result<std::unique_ptr<blob::Reader>> GetFile(std::string_view key);
  // The object as a File that can be uploaded elsewhere: OriginalName from
  // the "original-filename" metadata (else the key's last element), Size
  // from the attributes, a reader that opens the object anew each time;
  // Name is the key's last element when `preserveName` is set, else a new
  // normalised name.
  [[nodiscard]] Result<FilePtr> GetReuploadableFile(std::string_view key, bool preserveName);

  [[nodiscard]] Status Copy(std::string_view srcKey, std::string_view dstKey);
  // Every object whose key begins with `prefix`, in key order.
  [[nodiscard]] Result<std::vector<blob::ListObject>> List(std::string_view prefix);

  // Stores the bytes with their sniffed content type. A failed write
  // stores nothing.
  [[nodiscard]] Status Upload(std::string_view content, std::string_view key);
  // Stores the file's content with its sniffed content type and its
  // original name as metadata. A failed read or write stores nothing.
  [[nodiscard]] Status UploadFile(const File& file, std::string_view key);

  // A writer for callers that stream content themselves (thumbnails). Drop
  // it with Abort() on failure, so that nothing is stored.
  [[nodiscard]] Result<std::unique_ptr<blob::Writer>> NewWriter(std::string_view key,
                                                                const blob::WriterOptions& opts = {});

  // One object; ErrNotFound when it does not exist.
  [[nodiscard]] Status Delete(std::string_view key);
  // Every object under a non-empty prefix and, for a prefix ending in "/",
  // the directories that became empty, deepest first. The errors met
  // (the walk goes on after a failed deletion), empty on success.
  [[nodiscard]] std::vector<Error> DeletePrefix(std::string_view prefix);
  // Whether no object lies under dir + "/" (false as well when the listing
  // fails).
  [[nodiscard]] bool IsEmptyDir(std::string_view dir);

  // The bucket itself, for operations the facade does not wrap.
  [[nodiscard]] blob::Bucket& bucket() { return *bucket_; }

 private:
  [[nodiscard]] Status uploadStream(std::istream& in, std::string_view key, blob::WriterOptions opts);

  blob::Context ctx_;
  std::unique_ptr<blob::Bucket> bucket_;
};

using SystemPtr = std::shared_ptr<System>;

// A system over any driver (tests use the in-memory one).
[[nodiscard]] SystemPtr NewSystem(blob::DriverPtr driver);

// Storage over an S3-compatible bucket (a path-style URL with
// `forcePathStyle`). Fails with "s3blob.New: missing bucket name",
// "s3blob.New: missing endpoint" or "s3blob.New: missing region", tested in
// that order.
[[nodiscard]] Result<SystemPtr> NewS3(std::string bucketName, std::string region, std::string endpoint,
                                      std::string accessKey, std::string secretKey, bool forcePathStyle);

// Storage over a local directory, created with its parents. Directories
// and files it creates get the given modes (before the umask); storages of
// secrets (backups) pass owner-only ones.
[[nodiscard]] Result<SystemPtr> NewLocal(std::string dir, mode_t dirMode = 0777, mode_t fileMode = 0666);

// Removes the temporary files that writes to a local storage at `dir` left
// when a crash cut them short (they are never listed as objects): those
// not modified for an hour, so that a write still under way, in this
// process or another one on the same directory, keeps its file. Returns
// how many were removed.
[[nodiscard]] Result<size_t> RemoveStaleLocalTempFiles(const std::string& dir);

// Holds the writes and deletes of this process's local storages under
// `dir` while it lives: making it waits for those in progress to end,
// later ones wait until it is gone. For moving the tree that holds them.
class LocalWriteHold {
 public:
  explicit LocalWriteHold(const std::string& dir);
  ~LocalWriteHold();
  LocalWriteHold(const LocalWriteHold&) = delete;
  LocalWriteHold& operator=(const LocalWriteHold&) = delete;

 private:
  std::unique_ptr<fileblob::WriteHold> hold_;
};

// How many writes of local storages wait for a LocalWriteHold to go, now
// (for tests).
[[nodiscard]] size_t LocalWritesWaitingForAHold();

}  // namespace qs::filesystem
