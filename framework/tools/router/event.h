#pragma once

// The event every routed request is handled through: the request, the
// response writer, a store of request-scoped values, and the helpers with
// which handlers answer (text, HTML, JSON, XML, streams, blobs, files,
// redirects), read the body and build API errors. The application's own
// request event derives from it.
//
// Note for derived classes: this class has members named Status, Error
// and Request, so inside its (and a derived class's) member functions the
// types must be written qs::Status, qs::Error and router::Request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/hook/event.h"
#include "framework/tools/router/cookie.h"
#include "framework/tools/router/http.h"
#include "framework/tools/store/store.h"

namespace qs::search {
struct Result;
}

namespace qs::router {

class BindDestination;  // request_data.h
class ReadFS;           // file_fs.h

class Event : public hook::Event {
 public:
  // Neither is owned; both must outlive the event.
  Event(ResponseWriter* response, router::Request* request) : Response(response), Request(request) {}
  virtual ~Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The writer of this response: at first the router's tracking writer;
  // a middleware may put its own wrapper here (exposing the previous
  // writer through Unwrap).
  ResponseWriter* Response;
  router::Request* Request;

  // Whether the response was started / its status, as the first writer in
  // the chain that tracks them tells (false / 0 when none does).
  [[nodiscard]] bool Written() const;
  [[nodiscard]] int Status() const;
  // Flushes through the writer chain; ErrNotSupported when no writer can.
  [[nodiscard]] qs::Status Flush();
  // Whether the request came over a TLS connection of this server (proxy
  // headers play no part).
  [[nodiscard]] bool IsTLS() const;
  // Adds one "Set-Cookie" line; a cookie with an invalid name is dropped.
  void SetCookie(const Cookie& cookie);
  // The peer's IP in expanded form (IPv6 as eight groups of four digits),
  // "invalid IP" when the connection's address does not parse.
  [[nodiscard]] std::string RemoteIP() const;
  // The files uploaded under the form key, in upload order;
  // ErrMissingFile when there are none.
  [[nodiscard]] qs::Result<std::vector<filesystem::FilePtr>> FindUploadedFiles(std::string_view key);

  // Request-scoped values (null when absent). Safe to use across threads.
  [[nodiscard]] Any Get(std::string_view key) const;
  [[nodiscard]] Any::Map GetAll() const;
  void Set(std::string_view key, Any value);
  void SetAll(const Any::Map& values);

  // Response helpers. Each sets its content type unless one is set
  // (Stream always replaces it), sends the status, then the body, and
  // returns only the error of the encoding or the write.
  [[nodiscard]] qs::Status String(int status, std::string_view text);
  [[nodiscard]] qs::Status HTML(int status, std::string_view html);
  // Compact JSON and a newline. For a 2xx status a non-empty "fields"
  // query parameter trims the value first; a bad selection (or a value
  // with no JSON form) fails before anything is sent, with a 400 API
  // error for the selection, so the error handler can still answer.
  [[nodiscard]] qs::Status JSON(int status, const Any& value);
  // A list page: "fields" trims its items.
  [[nodiscard]] qs::Status JSON(int status, const search::Result& page);
  // The XML declaration line and the value's XML (xml_encoder.h); an
  // encoding error fails before anything is sent.
  [[nodiscard]] qs::Status XML(int status, const Any& value);
  [[nodiscard]] qs::Status Stream(int status, std::string_view contentType, ReadCloser& reader);
  [[nodiscard]] qs::Status Blob(int status, std::string_view contentType, std::string_view bytes);
  // One file of a read-only file system (a directory's index.html), with
  // ranges and conditional requests; ErrFileNotFound when it cannot be
  // opened.
  [[nodiscard]] qs::Status FileFS(const ReadFS& fsys, std::string_view name);
  [[nodiscard]] qs::Status NoContent(int status);
  // ErrInvalidRedirectStatusCode (nothing sent) for a status outside
  // 300..399; otherwise sets "Location" and sends the status.
  [[nodiscard]] qs::Status Redirect(int status, std::string_view location);

  // API errors to return; they write nothing.
  [[nodiscard]] qs::Error Error(int status, std::string_view message,
                                std::optional<qs::Error> raw = std::nullopt) const;
  [[nodiscard]] qs::Error BadRequestError(std::string_view message, std::optional<qs::Error> raw = std::nullopt) const;
  [[nodiscard]] qs::Error NotFoundError(std::string_view message, std::optional<qs::Error> raw = std::nullopt) const;
  [[nodiscard]] qs::Error ForbiddenError(std::string_view message, std::optional<qs::Error> raw = std::nullopt) const;
  [[nodiscard]] qs::Error UnauthorizedError(std::string_view message,
                                            std::optional<qs::Error> raw = std::nullopt) const;
  [[nodiscard]] qs::Error TooManyRequestsError(std::string_view message,
                                               std::optional<qs::Error> raw = std::nullopt) const;
  [[nodiscard]] qs::Error InternalServerError(std::string_view message,
                                              std::optional<qs::Error> raw = std::nullopt) const;

  // Reads the body into the destination by its content type.
  [[nodiscard]] qs::Status BindBody(Any::Map& dst);
  [[nodiscard]] qs::Status BindBody(BindDestination& dst);

 private:
  // Sends the status and the body; `contentType` only when none is set.
  qs::Status send(int status, std::string_view contentType, std::string_view body);

  store::Store<Any> data_;
};

}  // namespace qs::router
