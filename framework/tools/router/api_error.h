#pragma once

// The one error form HTTP clients see: a status, a sentence-cased message
// and "data" holding only the safe part of the underlying error (field
// validation codes, messages and parameters). The raw error stays on the
// server. An ApiError travels as an Error detail, so any layer may return
// it and the HTTP layer finds it again with qs::as<ApiError>.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::router {

struct Request;
class ResponseWriter;

class ApiError final : public ErrorDetail {
 public:
  ApiError(int status, std::string message, Any::Map data, std::optional<Error> raw)
      : status_(status), message_(std::move(message)), data_(std::move(data)), raw_(std::move(raw)) {}

  [[nodiscard]] int Status() const { return status_; }
  [[nodiscard]] const std::string& Message() const { return message_; }
  [[nodiscard]] const Any::Map& Data() const { return data_; }
  [[nodiscard]] const std::optional<Error>& RawData() const { return raw_; }
  // {"data":...,"message":...,"status":...} in that order.
  [[nodiscard]] Result<std::string> MarshalJSON() const;

 private:
  int status_;
  std::string message_;
  Any::Map data_;
  std::optional<Error> raw_;
};

// What a failed step says of the server's storage, searched through every
// wrapped and joined cause: DiskFull for no space left (the database's or
// the file system's), IO for a device or database file that fails (a
// commit whose sync failed among them).
enum class StorageFault { None, DiskFull, IO };
[[nodiscard]] StorageFault storageFaultOf(const Error& err);

// The reason phrase of an HTTP status ("Bad Request"), "" when unknown.
[[nodiscard]] std::string_view StatusText(int status);

// An error carrying a new ApiError: an empty message becomes the status's
// reason phrase; the message is sentence-cased; the data is the safe data
// of `raw`. A 400 or 500 whose `raw` is a storage fault is the server's
// own: 507 with a message saying the disk is full, or 500 saying the
// storage failed. The error's text is the message; `raw` stays reachable by
// qs::is / qs::as.
[[nodiscard]] Error NewApiError(int status, std::string_view message, std::optional<Error> raw = std::nullopt);
[[nodiscard]] Error NewBadRequestError(std::string_view message, std::optional<Error> raw = std::nullopt);
[[nodiscard]] Error NewNotFoundError(std::string_view message, std::optional<Error> raw = std::nullopt);
[[nodiscard]] Error NewForbiddenError(std::string_view message, std::optional<Error> raw = std::nullopt);
[[nodiscard]] Error NewUnauthorizedError(std::string_view message, std::optional<Error> raw = std::nullopt);
[[nodiscard]] Error NewTooManyRequestsError(std::string_view message, std::optional<Error> raw = std::nullopt);
[[nodiscard]] Error NewInternalServerError(std::string_view message, std::optional<Error> raw = std::nullopt);

// An error carrying the ApiError that `err` is answered with: `err` itself
// when it carries one; 404 for a no-rows or not-found error; else 400 with
// `err` as raw data.
[[nodiscard]] Error ToApiError(const Error& err);

// The fixed errors of the HTTP layer, made once and shared by all
// requests: 400 "Unsupported Content-Type." (body binding), 500 "Invalid
// redirect status code." (redirects), 404 "File not found." (file serving).
[[nodiscard]] const Error& ErrUnsupportedContentType();
[[nodiscard]] const Error& ErrInvalidRedirectStatusCode();
[[nodiscard]] const Error& ErrFileNotFound();

// Answers a failed handler chain: unless the response was already started
// (as the writer chain tells), sets "Content-Type: application/json" when
// no content type is set, sends the status of ToApiError(err) and, except
// for HEAD, its JSON and a newline. A failing write is only logged on the
// process's plain log; the client gets nothing more.
void ErrorHandler(ResponseWriter& writer, const Request& request, const Error& err);

// What clients may see of an error: its validation error map resolved to
// {"code","message"[,"params"]} items (nested maps kept nested), else {}.
[[nodiscard]] Any::Map safeErrorsData(const Error& err);

}  // namespace qs::router
