/*
 * Implements the storage that the rest of the program uses on top of a blob::Bucket, whatever
 * driver is behind it. NewLocal and NewS3 open a driver and NewSystem wraps it; after that, the
 * methods pass their keys to bucket_ together with the shared context ctx_. Uploads detect the
 * content type first, then write through a blob::Writer, where Close commits the object and Abort
 * drops it. Listings run until the iterator reports its end as an EOF error, which is not a
 * failure.
 */
#include "framework/tools/filesystem/system.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <istream>
#include <set>

#include <fmt/color.h>
#include <fmt/format.h>

#include "framework/tools/filesystem/fileblob/fileblob.h"
#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/filesystem/mime.h"
#include "framework/tools/filesystem/s3/s3_driver.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem {

namespace system_detail {

// The text as valid UTF-8 (invalid bytes become U+FFFD), cut to at most
// `maxBytes` at a character boundary: metadata must stay valid UTF-8.
std::string originalNameMetadata(std::string_view name, size_t maxBytes) {
  // The limit is applied after the conversion, because replacing an invalid byte makes the text
  // longer: U+FFFD takes three bytes.
  std::string valid;
  valid.reserve(name.size());
  for (size_t i = 0; i < name.size();) textfmt::appendUtf8(valid, textfmt::decodeUtf8(name, i));
  if (valid.size() <= maxBytes) return valid;
  // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx), so no
  // character is split. With the bytes 61 C3 A9 and a limit of 2, valid[2] is A9, the cut moves to
  // 1 and "a" remains.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(valid[cut]) & 0xC0) == 0x80) --cut;
  valid.resize(cut);
  return valid;
}

// Counts path elements: "a/b/c" has two slashes and depth 3. DeletePrefix sorts by it.
size_t depthOf(std::string_view key) { return static_cast<size_t>(std::count(key.begin(), key.end(), '/')) + 1; }

// Back to the start of the content: a seek, or a fresh stream when the
// stream cannot seek.
Status rewind(std::unique_ptr<std::istream>& in, const FileReader& reader) {
  // Reading to the end leaves the stream's error bits set, and a seek on a failed stream does
  // nothing, so they are cleared first.
  in->clear();
  in->seekg(0);
  if (*in) return ok();
  QS_ASSIGN_OR_RETURN(in, reader.Open());
  return ok();
}

}  // namespace system_detail

System::System(std::unique_ptr<blob::Bucket> bucket) : bucket_(std::move(bucket)) {}
System::~System() = default;

// Calls made from now on use this context, including the later opens of files that
// GetReuploadableFile returned.
void System::SetContext(blob::Context ctx) { ctx_ = std::move(ctx); }

Status System::Close() { return bucket_->Close(); }

Result<bool> System::Exists(std::string_view key) { return bucket_->Exists(ctx_, key); }

Result<blob::Attributes> System::Attributes(std::string_view key) { return bucket_->Attributes(ctx_, key); }

Result<std::unique_ptr<blob::Reader>> System::GetReader(std::string_view key) {
  return bucket_->NewReader(ctx_, key);
}

Result<std::unique_ptr<blob::Reader>> System::GetFile(std::string_view key) {
  fmt::print(fmt::fg(fmt::terminal_color::yellow), "Deprecated: Please replace GetFile with GetReader.\n");
  std::fflush(stdout);
  return GetReader(key);
}

Result<FilePtr> System::GetReuploadableFile(std::string_view key, bool preserveName) {
  QS_ASSIGN_OR_RETURN(blob::Attributes attrs, Attributes(key));
  const std::string base = osutils::BaseName(std::string(key));

  auto file = std::make_shared<File>();
  file->Size = attrs.Size;
  const auto stored = attrs.Metadata.find(kOriginalFilenameMetadataKey);
  // An empty stored name counts as missing, and the last element of the key is used instead.
  file->OriginalName = stored != attrs.Metadata.end() && !stored->second.empty() ? stored->second : base;
  // Each Open reads the object anew, as long as this storage is open.
  std::weak_ptr<System> weak = weak_from_this();
  // The closure may outlive the caller's `key`, so it holds its own copy. The weak pointer lets
  // the storage be destroyed while such files still exist; opening one afterwards is an error.
  file->Reader = NewFuncReader([weak, k = std::string(key)]() -> Result<std::unique_ptr<std::istream>> {
    auto self = weak.lock();
    if (!self) return fail("the storage of " + textfmt::quote(k) + " is no longer open");
    QS_ASSIGN_OR_RETURN(std::unique_ptr<blob::Reader> r, self->GetReader(k));
    return blob::NewReaderStream(std::move(r));
  });
  // Reader has to be set before this line, since the normalization is handed it.
  file->Name = preserveName ? base : normalizeFileName(file->OriginalName, file->Reader.get());
  return FilePtr(std::move(file));
}

// The bucket takes the destination first, so the keys change places here.
Status System::Copy(std::string_view srcKey, std::string_view dstKey) { return bucket_->Copy(ctx_, dstKey, srcKey); }

Result<std::vector<blob::ListObject>> System::List(std::string_view prefix) {
  blob::ListOptions opts;
  opts.Prefix = std::string(prefix);
  blob::ListIterator it = bucket_->List(opts);
  std::vector<blob::ListObject> out;
  while (true) {
    auto obj = it.Next(ctx_);
    if (!obj) {
      // The end of the listing is the only success; any other error discards the entries gathered
      // so far.
      if (blob::isEOF(obj.error())) return out;
      return fail(obj.error());
    }
    out.push_back(std::move(*obj));
  }
}

Status System::Upload(std::string_view content, std::string_view key) {
  QS_ASSIGN_OR_RETURN(std::string mime, DetectMimeType(content));
  blob::WriterOptions opts;
  opts.ContentType = std::move(mime);
  QS_ASSIGN_OR_RETURN(std::unique_ptr<blob::Writer> w, bucket_->NewWriter(ctx_, key, opts));
  if (auto st = w->Write(content); !st) {
    // Closing would commit the bytes that did arrive.
    w->Abort();
    return st;
  }
  // The commit may itself fail, so its status is the result of the upload.
  return w->Close();
}

Status System::UploadFile(const File& file, std::string_view key) {
  if (!file.Reader) return fail("the file has no content reader");
  QS_ASSIGN_OR_RETURN(std::unique_ptr<std::istream> in, file.Reader->Open());
  QS_ASSIGN_OR_RETURN(std::string mime, DetectMimeTypeOfStream(*in));
  // The detection has read from the stream; without going back, the stored object would lack its
  // first bytes.
  QS_TRY(system_detail::rewind(in, *file.Reader));

  blob::WriterOptions opts;
  opts.ContentType = std::move(mime);
  opts.Metadata.emplace(std::string(kOriginalFilenameMetadataKey),
                        system_detail::originalNameMetadata(file.OriginalName, kMaxOriginalFilenameMetadataBytes));
  return uploadStream(*in, key, std::move(opts));
}

Status System::uploadStream(std::istream& in, std::string_view key, blob::WriterOptions opts) {
  QS_ASSIGN_OR_RETURN(std::unique_ptr<blob::Writer> w, bucket_->NewWriter(ctx_, key, opts));
  if (auto copied = w->ReadFrom(in); !copied) {
    // Closing would commit a truncated object while failure is reported.
    w->Abort();
    return fail(copied.error());
  }
  return w->Close();
}

Result<std::unique_ptr<blob::Writer>> System::NewWriter(std::string_view key, const blob::WriterOptions& opts) {
  return bucket_->NewWriter(ctx_, key, opts);
}

Status System::Delete(std::string_view key) { return bucket_->Delete(ctx_, key); }

std::vector<Error> System::DeletePrefix(std::string_view prefix) {
  // An empty prefix would match every key and so delete the whole storage.
  if (prefix.empty()) return {Error("prefix mustn't be empty")};

  std::vector<Error> errs;
  // Only a prefix with a final slash names a directory. "a/b" without one also matches "a/bc.txt",
  // and then no directories are cleaned up.
  const bool dirPrefix = prefix.ends_with('/');
  std::string prefixDir(prefix);
  while (prefixDir.ends_with('/')) prefixDir.pop_back();
  std::set<std::string> dirs;
  // Added before the listing, so the directory is tried even when nothing is found under it.
  if (dirPrefix) dirs.insert(prefixDir);

  blob::ListOptions opts;
  opts.Prefix = std::string(prefix);
  blob::ListIterator it = bucket_->List(opts);
  while (true) {
    auto obj = it.Next(ctx_);
    if (!obj) {
      // A listing error is recorded and ends the loop, but the directories collected until then
      // are still tried.
      if (!blob::isEOF(obj.error())) errs.push_back(obj.error());
      break;
    }
    if (auto st = Delete(obj->Key); !st) {
      // One failed deletion does not stop the others. Its directories are not collected, as they
      // still hold the object.
      errs.push_back(st.error());
      continue;
    }
    if (!dirPrefix) continue;
    // Every directory between the deleted object and the prefix may have
    // become empty.
    std::string dir = obj->Key;
    // Cuts the key at its last slash again and again. For "a/b/c/d.txt" under "a/b/" this collects
    // "a/b/c" and "a/b", then stops at "a", which is shorter than the prefix.
    for (size_t slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
      dir.resize(slash);
      if (dir.size() < prefixDir.size()) break;
      dirs.insert(dir);
    }
  }

  std::vector<std::string> ordered(dirs.begin(), dirs.end());
  // Deepest first, because a directory can only go once its subdirectories are gone; the set's own
  // order would put "a/b" before "a/b/c".
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return system_detail::depthOf(a) > system_detail::depthOf(b);
  });
  for (const std::string& dir : ordered) {
    if (!dir.empty()) (void)Delete(dir);  // a directory that still holds something stays
  }
  return errs;
}

bool System::IsEmptyDir(std::string_view dir) {
  std::string prefix(dir);
  // The slash keeps "a/b" from matching its neighbour "a/bc". An empty `dir` stays empty and asks
  // about the whole storage.
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  blob::ListOptions opts;
  opts.Prefix = std::move(prefix);
  opts.PageSize = 1;  // one entry tells
  blob::ListIterator it = bucket_->List(opts);
  auto first = it.Next(ctx_);
  // True only when the listing ends at once; a failed listing counts as not empty.
  return !first && blob::isEOF(first.error());
}

// The object must be owned by a shared_ptr, or weak_from_this in GetReuploadableFile would give a
// pointer that never locks.
SystemPtr NewSystem(blob::DriverPtr driver) { return std::make_shared<System>(blob::NewBucket(std::move(driver))); }

Result<SystemPtr> NewS3(std::string bucketName, std::string region, std::string endpoint, std::string accessKey,
                        std::string secretKey, bool forcePathStyle) {
  s3::S3Config config;
  config.Bucket = std::move(bucketName);
  config.Region = std::move(region);
  config.Endpoint = std::move(endpoint);
  config.AccessKey = std::move(accessKey);
  config.Secret = std::move(secretKey);
  config.ForcePathStyle = forcePathStyle;
  QS_ASSIGN_OR_RETURN(blob::DriverPtr driver, s3::OpenS3Driver(config));
  return NewSystem(std::move(driver));
}

Result<SystemPtr> NewLocal(std::string dir, mode_t dirMode, mode_t fileMode) {
  if (dir.empty()) return fail("the storage directory is empty");
  fileblob::Options opts;
  opts.NoTempDir = true;  // temporary files beside their targets: renames stay on one file system
  opts.CreateDir = true;
  // The content type and the original file name given at upload are to be kept with the local
  // files; GetReuploadableFile looks for that name later.
  opts.Metadata = fileblob::MetadataOption::Write;
  opts.DirFileMode = dirMode;
  opts.FileMode = fileMode;
  QS_ASSIGN_OR_RETURN(std::unique_ptr<blob::Driver> driver, fileblob::New(dir, opts));
  return NewSystem(blob::DriverPtr(std::move(driver)));
}

Result<size_t> RemoveStaleLocalTempFiles(const std::string& dir) { return fileblob::RemoveStaleTempFiles(dir); }

// The hold lasts as long as this object, which owns it.
LocalWriteHold::LocalWriteHold(const std::string& dir) : hold_(std::make_unique<fileblob::WriteHold>(dir)) {}
LocalWriteHold::~LocalWriteHold() = default;

size_t LocalWritesWaitingForAHold() { return fileblob::detail::writesWaitingForAHold(); }

}  // namespace qs::filesystem
