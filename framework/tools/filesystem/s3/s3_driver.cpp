#include "framework/tools/filesystem/s3/s3_driver.h"
#include "framework/tools/textfmt/textfmt.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "framework/tools/filesystem/blob/hex_escape.h"
#include "framework/tools/filesystem/s3/client.h"
#include "framework/tools/filesystem/s3/escape.h"
#include "framework/tools/filesystem/s3/pipe.h"
#include "framework/tools/filesystem/s3/response_error.h"
#include "framework/tools/filesystem/s3/uploader.h"
#include "framework/tools/routine/plain_log.h"

namespace qs::filesystem::s3 {

namespace driver_detail {

constexpr int kDefaultPageSize = 1000;

// Control characters, and the "/" of every "../", so that no key sent can
// climb out of a path on servers that read keys as paths, nor carry a line
// break into a header or a log.
std::string escapeKey(std::string_view key) {
  return blob::HexEscape(key, [](std::span<const char32_t> r, size_t i) {
    if (r[i] < 0x20) return true;
    return r[i] == '/' && i >= 2 && r[i - 1] == '.' && r[i - 2] == '.';
  });
}

// Header names hold no ":" and the percent-encoding keeps "@", ":" and "="
// as they are, so those three are hex-escaped on top.
std::string escapeMetadataKey(std::string_view key) {
  return blob::HexEscape(escapePathSegment(key), [](std::span<const char32_t> r, size_t i) {
    return r[i] == '@' || r[i] == ':' || r[i] == '=';
  });
}

std::string unescapeMetadataText(const std::string& text) { return unescapePath(text).value_or(text); }

// The MD5 of a plain upload's quoted hex ETag; none for a multipart ETag
// ("...-3") or an unquoted one.
std::string eTagToMD5(std::string_view etag) {
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return {};
  const std::string_view hex = etag.substr(1, etag.size() - 2);
  if (hex.size() % 2 != 0) return {};
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = textfmt::hexDigitValue(hex[2 * i]), lo = textfmt::hexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return {};
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The whole object's size: the total of "bytes a-b/total" when there is
// one, else the answer's length.
int64_t getSize(int64_t contentLength, std::string_view contentRange) {
  if (contentRange.empty()) return contentLength;
  const size_t slash = contentRange.find('/');
  if (slash == std::string_view::npos || contentRange.find('/', slash + 1) != std::string_view::npos) {
    return contentLength;
  }
  const std::string_view total = contentRange.substr(slash + 1);
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(total.data(), total.data() + total.size(), v);
  if (total.empty() || ec != std::errc() || ptr != total.data() + total.size()) return contentLength;
  return v;
}

std::string rangeHeader(int64_t offset, int64_t length) {
  if (length == 0) return fmt::format("bytes={}-{}", offset, offset);
  if (length > 0) return fmt::format("bytes={}-{}", offset, offset + length - 1);
  if (offset > 0) return fmt::format("bytes={}-", offset);
  return {};
}

// The body of a range answer. A server that ignored the range (it sent no
// Content-Range) gives the whole object: the bytes before the offset are
// dropped and no more than the length is handed on, so a reader never
// yields bytes outside the range asked for.
class S3Reader final : public blob::DriverReader {
 public:
  S3Reader(blob::ReaderAttributes attrs, std::unique_ptr<Body> body, int64_t skip, int64_t limit)
      : attrs_(std::move(attrs)), body_(std::move(body)), skip_(skip), left_(limit) {}
  ~S3Reader() override {
    if (body_) (void)body_->Close();
  }

  blob::ReaderAttributes Attributes() const override { return attrs_; }

  Status Close() override {
    if (!body_) return ok();
    Status st = body_->Close();
    body_.reset();
    return st;
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (!body_) return fail("read of a closed reader");
    if (buf.empty()) return size_t{0};
    while (skip_ > 0) {
      char scratch[16384];
      QS_ASSIGN_OR_RETURN(size_t n, body_->Read(std::span<char>(scratch, std::min<size_t>(sizeof scratch, skip_))));
      if (n == 0) return fail(blob::ErrEOF);
      skip_ -= static_cast<int64_t>(n);
    }
    if (left_ == 0) return fail(blob::ErrEOF);
    if (left_ > 0 && static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    QS_ASSIGN_OR_RETURN(size_t n, body_->Read(buf));
    if (n == 0) return fail(blob::ErrEOF);
    if (left_ > 0) left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  blob::ReaderAttributes attrs_;
  std::unique_ptr<Body> body_;
  int64_t skip_;  // bytes still to drop before the range
  int64_t left_;  // bytes still to hand on; negative: up to the end
};

class S3Writer final : public blob::DriverWriter {
 public:
  S3Writer(const blob::Context& ctx, std::unique_ptr<Uploader> uploader, RequestOptions reqOptions)
      : ctx_(blob::WithCancel(ctx)), uploader_(std::move(uploader)), reqOptions_(std::move(reqOptions)) {}

  // Unclosed: the upload is cancelled (a started multipart upload is
  // aborted) and nothing is stored.
  ~S3Writer() override {
    if (!task_.joinable()) return;
    ctx_.cancel();
    if (pipe_) pipe_->CloseWrite(Error(ErrCanceled));
    task_.join();
  }

  Status Write(std::string_view bytes) override {
    if (closed_) return fail("write on a closed writer");
    if (bytes.empty()) return ok();
    if (!pipe_) {
      pipe_ = std::make_unique<Pipe>(ctx_.ctx);
      open(pipe_.get(), true);
    }
    return pipe_->Write(bytes);
  }

  Status Close() override {
    if (closed_) return fail("close of a closed writer");
    closed_ = true;
    std::unique_ptr<Body> empty;
    if (pipe_) {
      // A context that ended before Close must not commit what was
      // written: the upload reads the context's error instead of the end.
      Status live = ctx_.ctx.Err();
      pipe_->CloseWrite(live ? std::nullopt : std::optional<Error>(live.error()));
    } else {
      empty = NewEmptyBody();
      open(empty.get(), false);
    }
    task_.join();
    if (pipe_) pipe_->CloseRead(Error("io: read/write on closed pipe"));
    ctx_.cancel();
    if (err_) return fail(*err_);
    return ok();
  }

 private:
  void open(ByteReader* source, bool closePipeOnFailure) {
    uploader_->Payload = source;
    task_ = std::thread([this, closePipeOnFailure] {
      Status st = uploader_->Upload(ctx_.ctx, reqOptions_);
      if (st) return;
      if (closePipeOnFailure) pipe_->CloseRead(st.error());
      err_ = st.error();
    });
  }

  blob::CancelableContext ctx_;
  std::unique_ptr<Uploader> uploader_;
  RequestOptions reqOptions_;
  std::unique_ptr<Pipe> pipe_;
  std::thread task_;
  std::optional<Error> err_;  // written by the task before it ends, read after the join
  bool closed_ = false;
};

class S3Driver final : public blob::Driver {
 public:
  explicit S3Driver(std::shared_ptr<const S3> s3) : s3_(std::move(s3)) {}

  Result<blob::Attributes> Attributes(const blob::Context& ctx, std::string_view key) override {
    QS_ASSIGN_OR_RETURN(HeadObjectResponse head, s3_->HeadObject(ctx, escapeKey(key)));
    blob::Attributes out;
    out.CacheControl = head.CacheControl;
    out.ContentDisposition = head.ContentDisposition;
    out.ContentEncoding = head.ContentEncoding;
    out.ContentLanguage = head.ContentLanguage;
    out.ContentType = head.ContentType;
    for (const auto& [k, v] : head.Metadata) {
      out.Metadata.insert_or_assign(blob::HexUnescape(unescapeMetadataText(k)), unescapeMetadataText(v));
    }
    out.ModTime = head.LastModified;
    out.Size = head.ContentLength;
    out.MD5 = eTagToMD5(head.ETag);
    out.ETag = head.ETag;
    return out;
  }

  Status Close() override { return ok(); }

  Status Copy(const blob::Context& ctx, std::string_view dstKey, std::string_view srcKey) override {
    QS_TRY(s3_->CopyObject(ctx, escapeKey(srcKey), escapeKey(dstKey)));
    return ok();
  }

  Status Delete(const blob::Context& ctx, std::string_view key) override {
    return s3_->DeleteObject(ctx, escapeKey(key));
  }

  Result<blob::ListPage> ListPaged(const blob::Context& ctx, const blob::ListOptions& opts) override {
    ListParams params;
    params.ContinuationToken = opts.PageToken;
    if (!opts.Prefix.empty()) params.Prefix = escapeKey(opts.Prefix);
    if (!opts.Delimiter.empty()) params.Delimiter = escapeKey(opts.Delimiter);
    params.MaxKeys = opts.PageSize == 0 ? kDefaultPageSize : opts.PageSize;
    QS_ASSIGN_OR_RETURN(ListObjectsResponse resp, s3_->ListObjects(ctx, params));

    blob::ListPage page;
    page.NextPageToken = resp.NextContinuationToken;
    page.Objects.reserve(resp.Contents.size() + resp.CommonPrefixes.size());
    for (const ListObjectContent& c : resp.Contents) {
      blob::ListObject o;
      o.Key = blob::HexUnescape(c.Key);
      o.ModTime = c.LastModified;
      o.Size = c.Size;
      o.MD5 = eTagToMD5(c.ETag);
      page.Objects.push_back(std::move(o));
    }
    for (const ListObjectCommonPrefix& p : resp.CommonPrefixes) {
      blob::ListObject o;
      o.Key = blob::HexUnescape(p.Prefix);
      o.IsDir = true;
      page.Objects.push_back(std::move(o));
    }
    if (!resp.Contents.empty() && !resp.CommonPrefixes.empty()) {
      std::sort(page.Objects.begin(), page.Objects.end(),
                [](const blob::ListObject& a, const blob::ListObject& b) { return a.Key < b.Key; });
    }
    return page;
  }

  Result<std::unique_ptr<blob::DriverReader>> NewRangeReader(const blob::Context& ctx, std::string_view key,
                                                             int64_t offset, int64_t length) override {
    RequestOptions opts;
    if (std::string range = rangeHeader(offset, length); !range.empty()) {
      opts.push_back([range = std::move(range)](Request& req) { req.Header.Set("Range", range); });
    }
    QS_ASSIGN_OR_RETURN(GetObjectResponse resp, s3_->GetObject(ctx, escapeKey(key), opts));
    blob::ReaderAttributes attrs;
    attrs.ContentType = resp.ContentType;
    attrs.ModTime = resp.LastModified;
    attrs.Size = getSize(resp.ContentLength, resp.ContentRange);
    std::unique_ptr<Body> body = std::move(resp.Body);
    if (length == 0) {
      (void)body->Close();
      body = NewEmptyBody();
    }
    const bool rangeIgnored = !opts.empty() && resp.ContentRange.empty();
    return std::unique_ptr<blob::DriverReader>(
        std::make_unique<S3Reader>(std::move(attrs), std::move(body), rangeIgnored ? offset : 0, length));
  }

  Result<std::unique_ptr<blob::DriverWriter>> NewTypedWriter(const blob::Context& ctx, std::string_view key,
                                                             std::string_view contentType,
                                                             const blob::WriterOptions& opts) override {
    auto uploader = std::make_unique<Uploader>();
    uploader->S3 = s3_;
    uploader->Key = escapeKey(key);
    if (opts.BufferSize != 0) uploader->MinPartSize = opts.BufferSize;
    if (opts.MaxConcurrency != 0) uploader->MaxConcurrency = opts.MaxConcurrency;
    for (const auto& [k, v] : opts.Metadata) uploader->Metadata[escapeMetadataKey(k)] = escapePathSegment(v);
    // A digest of the whole object is only true of a single PUT; the
    // uploader sends it there and never on the parts of a multipart upload.
    uploader->ContentMD5 = opts.ContentMD5;

    RequestOptions reqOptions{[contentType = std::string(contentType), opts](Request& req) {
      req.Header.Set("Content-Type", contentType);
      if (!opts.CacheControl.empty()) req.Header.Set("Cache-Control", opts.CacheControl);
      if (!opts.ContentDisposition.empty()) req.Header.Set("Content-Disposition", opts.ContentDisposition);
      if (!opts.ContentEncoding.empty()) req.Header.Set("Content-Encoding", opts.ContentEncoding);
      if (!opts.ContentLanguage.empty()) req.Header.Set("Content-Language", opts.ContentLanguage);
    }};
    return std::unique_ptr<blob::DriverWriter>(
        std::make_unique<S3Writer>(ctx, std::move(uploader), std::move(reqOptions)));
  }

  Error NormalizeError(const Error& err) const override {
    if (is(err, blob::ErrObjectNotFound)) return err;
    if (const ResponseError* re = asResponseError(err)) {
      if (re->Status == 404 || re->Code == "NoSuchBucket" || re->Code == "NoSuchKey" || re->Code == "NotFound") {
        return *Error::join({err, Error(blob::ErrObjectNotFound)});
      }
    }
    return err;
  }

 private:
  std::shared_ptr<const S3> s3_;
};

bool isLoopbackHost(std::string_view endpoint) {
  std::string_view host = endpoint.substr(0, endpoint.find('/'));
  if (host.starts_with('[')) return host.starts_with("[::1]");
  host = host.substr(0, host.rfind(':'));
  return host == "localhost" || host.starts_with("127.");
}

// Storages are opened per request and per task: the plain-HTTP warning is
// given once per endpoint and process, not on every opening.
bool firstOpeningOf(const std::string& endpoint) {
  static std::mutex mu;
  static auto* seen = new std::set<std::string>;  // never destroyed: openings may race exit
  std::lock_guard lock(mu);
  return seen->insert(endpoint).second;
}

}  // namespace driver_detail

Result<blob::DriverPtr> New(std::shared_ptr<const S3> client) {
  if (!client) return fail("s3blob.New: missing client");
  if (client->Bucket.empty()) return fail("s3blob.New: missing bucket name");
  if (client->Endpoint.empty()) return fail("s3blob.New: missing endpoint");
  if (client->Region.empty()) return fail("s3blob.New: missing region");
  return blob::DriverPtr(std::make_shared<driver_detail::S3Driver>(std::move(client)));
}

Result<blob::DriverPtr> OpenS3Driver(const S3Config& config) {
  auto client = std::make_shared<S3>();
  client->Client = config.Client;
  client->Bucket = config.Bucket;
  client->Region = config.Region;
  client->Endpoint = config.Endpoint;
  client->AccessKey = config.AccessKey;
  client->SecretKey = config.Secret;
  client->UsePathStyle = config.ForcePathStyle;
  QS_ASSIGN_OR_RETURN(blob::DriverPtr drv, New(std::move(client)));
  const std::string_view ep = config.Endpoint;
  if (ep.starts_with("http://") && !driver_detail::isLoopbackHost(ep.substr(7)) &&
      driver_detail::firstOpeningOf(config.Endpoint)) {
    routine::plainLog(fmt::format(
        "WARNING: the S3 endpoint {} is plain HTTP: requests and their unsigned bodies travel unprotected",
        config.Endpoint));
  }
  return drv;
}

}  // namespace qs::filesystem::s3
