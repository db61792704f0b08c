#include "framework/tools/filesystem/s3/uploader.h"

#include <algorithm>

#include "framework/tools/filesystem/s3/escape.h"
#include "framework/tools/filesystem/s3/task_group.h"
#include "framework/tools/filesystem/s3/xml.h"
#include "framework/tools/security/base64.h"

namespace qs::filesystem::s3 {

namespace uploader_detail {

constexpr std::string_view kUsed = "the Uploader has been already used";
constexpr size_t kFirstReadSize = 64 * 1024;

std::string completionBody(const std::vector<mpPart>& parts) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
  for (const mpPart& p : parts) {
    out += "<Part><ETag>";
    out += xmlEscapeText(p.ETag);
    out += "</ETag><PartNumber>";
    out += std::to_string(p.PartNumber);
    out += "</PartNumber></Part>";
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

// Our own headers first, then the caller's options.
RequestOptions withFirst(RequestOption first, const RequestOptions& opts) {
  RequestOptions all;
  all.reserve(opts.size() + 1);
  all.push_back(std::move(first));
  all.insert(all.end(), opts.begin(), opts.end());
  return all;
}

}  // namespace uploader_detail

Status Uploader::Upload(const blob::Context& ctx, const RequestOptions& opts) {
  {
    std::lock_guard lock(mu_);
    if (used_) return fail(std::string(uploader_detail::kUsed));
  }
  QS_TRY(validateAndNormalize());

  QS_ASSIGN_OR_RETURN(Part first, nextPart());
  if (static_cast<int64_t>(first.Bytes.size()) < MinPartSize) return singleUpload(ctx, std::move(first.Bytes), opts);

  if (Status st = multipartInit(ctx, opts); !st) return fail(Error::wrap("multipart init error", st.error()));
  if (Status st = multipartUpload(ctx, std::move(first), opts); !st) {
    return fail(failAfterStart(ctx, opts, "multipart upload error", st.error()));
  }
  if (Status st = multipartComplete(ctx, opts); !st) {
    return fail(failAfterStart(ctx, opts, "multipart complete error", st.error()));
  }
  return ok();
}

Error Uploader::failAfterStart(const blob::Context& ctx, const RequestOptions& opts, std::string_view what,
                               const Error& cause) {
  Error wrapped = Error::wrap(what, cause);
  if (Status aborted = multipartAbort(ctx, opts); !aborted) return *Error::join({aborted.error(), wrapped});
  return wrapped;
}

Status Uploader::validateAndNormalize() {
  if (!S3) return fail("Uploader.S3 must be a non-empty and properly initialized S3 client instance");
  if (Key.empty()) return fail("Uploader.Key is required");
  if (!Payload) return fail("Uploader.Payload must be non-nill");
  if (MaxConcurrency <= 0) MaxConcurrency = kDefaultMaxConcurrency;
  if (MinPartSize <= 0) MinPartSize = kDefaultMinPartSize;
  return ok();
}

Result<Uploader::Part> Uploader::nextPart() {
  std::lock_guard lock(mu_);
  Part part;
  part.Number = ++lastPartNumber_;
  // Most objects are far smaller than a part: the full part buffer is only
  // taken once the first bytes have filled a small one.
  const size_t full = static_cast<size_t>(MinPartSize);
  part.Bytes.resize(std::min(full, uploader_detail::kFirstReadSize));
  size_t filled = 0;
  for (;;) {
    if (filled == part.Bytes.size()) {
      if (filled == full) break;
      part.Bytes.resize(full);
    }
    QS_ASSIGN_OR_RETURN(size_t n,
                        Payload->Read(std::span<char>(part.Bytes.data() + filled, part.Bytes.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  part.Bytes.resize(filled);
  if (filled < full / 2) part.Bytes.shrink_to_fit();
  part.End = filled == 0;
  return part;
}

std::string Uploader::subresource(std::string_view query) const {
  std::string path = Key;
  path += '?';
  path += query;
  return path;
}

void Uploader::addMetadata(Request& req) const {
  for (const auto& [name, value] : Metadata) req.Header.Set("x-amz-meta-" + name, value);
}

Status Uploader::singleUpload(const blob::Context& ctx, std::string bytes, const RequestOptions& opts) {
  {
    std::lock_guard lock(mu_);
    if (used_) return fail(std::string(uploader_detail::kUsed));
  }
  auto ownHeaders = [this](Request& req) {
    addMetadata(req);
    if (!ContentMD5.empty()) req.Header.Set("Content-MD5", security::base64Encode(ContentMD5, security::Base64::Std));
  };
  return S3->PutObject(ctx, Key, std::move(bytes), uploader_detail::withFirst(std::move(ownHeaders), opts));
}

Status Uploader::multipartInit(const blob::Context& ctx, const RequestOptions& opts) {
  {
    std::lock_guard lock(mu_);
    if (used_) return fail(std::string(uploader_detail::kUsed));
  }
  QS_ASSIGN_OR_RETURN(Request req, S3->NewRequest(ctx, "POST", subresource("uploads")));
  addMetadata(req);
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, S3->SignAndSend(std::move(req)));
  Result<std::string> body = ReadAll(*resp.Body);
  (void)resp.Body->Close();
  if (!body) return fail(body.error());
  QS_ASSIGN_OR_RETURN(XMLNode root, parseXMLRoot(*body, "InitiateMultipartUploadResult"));
  uploadId_ = root.ChildText("UploadId");
  return ok();
}

Result<mpPart> Uploader::uploadPart(const blob::Context& ctx, int number, std::string bytes,
                                    const RequestOptions& opts) {
  const std::string query = encodeForm({{"partNumber", std::to_string(number)}, {"uploadId", uploadId_}});
  const size_t size = bytes.size();
  QS_ASSIGN_OR_RETURN(Request req, S3->NewRequest(ctx, "PUT", subresource(query), std::move(bytes)));
  req.Header.Set("Content-Length", std::to_string(size));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, S3->SignAndSend(std::move(req)));
  mpPart part{resp.Header.Get("ETag"), number};
  (void)resp.Body->Close();
  return part;
}

Status Uploader::multipartUpload(const blob::Context& ctx, Part first, const RequestOptions& opts) {
  TaskGroup group(MaxConcurrency);
  int remaining = MaxConcurrency;
  auto record = [this](mpPart part) {
    std::lock_guard lock(mu_);
    uploadedParts_.push_back(std::move(part));
  };
  if (!first.Bytes.empty()) {
    group.Go([&, part = std::make_shared<Part>(std::move(first))]() -> Status {
      QS_ASSIGN_OR_RETURN(mpPart done, uploadPart(ctx, part->Number, std::move(part->Bytes), opts));
      record(std::move(done));
      return ok();
    });
    --remaining;
  }
  for (int i = 0; i < std::max(remaining, 1); ++i) {
    group.Go([&]() -> Status {
      for (;;) {
        QS_ASSIGN_OR_RETURN(Part part, nextPart());
        if (part.End) return ok();
        QS_ASSIGN_OR_RETURN(mpPart done, uploadPart(ctx, part.Number, std::move(part.Bytes), opts));
        record(std::move(done));
      }
    });
  }
  return group.Wait();
}

Status Uploader::multipartComplete(const blob::Context& ctx, const RequestOptions& opts) {
  std::lock_guard lock(mu_);
  used_ = true;
  std::sort(uploadedParts_.begin(), uploadedParts_.end(),
            [](const mpPart& a, const mpPart& b) { return a.PartNumber < b.PartNumber; });
  QS_ASSIGN_OR_RETURN(Request req, S3->NewRequest(ctx, "POST", subresource(encodeForm({{"uploadId", uploadId_}})),
                                                  uploader_detail::completionBody(uploadedParts_)));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, S3->SignAndSend(std::move(req)));
  (void)resp.Body->Close();
  return ok();
}

Status Uploader::multipartAbort(const blob::Context& ctx, const RequestOptions& opts) {
  std::lock_guard lock(mu_);
  used_ = true;
  // An upload cut short by its context must still be aborted, or its parts
  // stay stored (and billed) on the server.
  const blob::Context abortCtx = ctx.Done() ? blob::Context::Background() : ctx;
  QS_ASSIGN_OR_RETURN(Request req,
                      S3->NewRequest(abortCtx, "DELETE", subresource(encodeForm({{"uploadId", uploadId_}}))));
  applyOptions(req, opts);
  QS_ASSIGN_OR_RETURN(Response resp, S3->SignAndSend(std::move(req)));
  (void)resp.Body->Close();
  return ok();
}

}  // namespace qs::filesystem::s3
