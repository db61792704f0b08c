#pragma once

// Form bodies: the multipart/form-data reader with its uploaded files, and
// the request's form values (query and URL-encoded or multipart body).
//
// The multipart reader streams the body once. Text values are kept in
// memory; file parts stay in memory while they fit the memory budget and
// otherwise go to one temporary file of the form, which is removed from the
// directory as soon as it is made, so its space returns to the system when
// the last reader of its content is gone, even after a crash.
//
// Limits, so that a hostile body costs a clear error rather than the
// server's memory: at most kMaxMultipartParts parts and
// kMaxMultipartHeaderLines header lines in all, a part's header block at
// most kMaxPartHeaderBytes, and text values with their keys within the
// memory budget plus 10 MiB. A URL-encoded body is read up to 10 MiB.

#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/router/http.h"

namespace qs::router {

inline constexpr Sentinel ErrNotMultipart{"request Content-Type isn't multipart/form-data"};
inline constexpr Sentinel ErrMissingBoundary{"no multipart boundary param in Content-Type"};
// Every limit above, wrapped with the limit that was hit.
inline constexpr Sentinel ErrMessageTooLarge{"multipart: message too large"};

inline constexpr int kMaxMultipartParts = 1000;
inline constexpr int kMaxMultipartHeaderLines = 10000;
inline constexpr size_t kMaxPartHeaderBytes = 64 * 1024;
inline constexpr int64_t kMaxFormBytes = 10LL << 20;

// One uploaded file of a multipart form.
struct FileHeader {
  // The client's file name reduced to its last path element.
  std::string Filename;
  // The part's own header (Content-Disposition, Content-Type, ...).
  Header Headers;
  int64_t Size = 0;
  // The stored content; each Open gives a new stream at its start.
  std::shared_ptr<const filesystem::FileReader> Content;

  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const;
};

class MultipartForm {
 public:
  // Text parts, key to values in body order.
  Values Value;
  // File parts, key to files in body order.
  std::map<std::string, std::vector<std::shared_ptr<const FileHeader>>, std::less<>> File;
};

// A media type and its parameters ("Multipart/Form-Data; boundary=x" ->
// "multipart/form-data", {"boundary": "x"}); type and parameter names are
// lower-cased.
struct MediaType {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
};
[[nodiscard]] Result<MediaType> ParseMediaType(std::string_view text);

// Reads a whole multipart body with the given boundary; file parts beyond
// `maxMemory` bytes in all go to the form's temporary file.
[[nodiscard]] Result<std::shared_ptr<MultipartForm>> ReadMultipartForm(ReadCloser& body, std::string_view boundary,
                                                                       int64_t maxMemory);

// Fills Request::PostForm (the URL-encoded body, read only for POST, PUT and
// PATCH) and Request::Form (the body values, then the query values) unless
// they are filled already. An error of the query or the body is returned
// after both were filled with what was valid.
[[nodiscard]] Status ParseForm(Request& request);

// Parses a multipart/form-data body into Request::Multipart (once) and adds
// its text values to Request::PostForm and, after the query values, to
// Request::Form.
[[nodiscard]] Status ParseMultipartForm(Request& request, int64_t maxMemory);

// The storage file of an uploaded part: its content read through the part,
// OriginalName the part's file name, Name the normalised storage name.
[[nodiscard]] Result<filesystem::FilePtr> NewFileFromMultipart(std::shared_ptr<const FileHeader> header);

}  // namespace qs::router
