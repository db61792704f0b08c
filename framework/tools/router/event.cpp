/*
 * Gives a request handler its tools for one request and its response: per-request data, body
 * binding, response writers and error builders. The text, HTML, JSON, XML and Blob writers all end
 * in send, which fixes the order of header, status and body. Stream, NoContent and Redirect write
 * the status themselves. Headers have to be set before any of these calls, since the status line
 * takes them along.
 */
#include "framework/tools/router/event.h"

#include "framework/tools/json/json.h"
#include "framework/tools/picker/pick.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/net_address.h"
#include "framework/tools/router/request_body.h"
#include "framework/tools/router/response_writer.h"
#include "framework/tools/router/xml_encoder.h"
#include "framework/tools/search/provider.h"

namespace qs::router {

namespace {

constexpr std::string_view kXMLHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The "fields" selection that applies to a response of this status.
std::string_view fieldsFor(const router::Request& request, int status) {
  // Error and redirect bodies are never cut down by "fields", so clients get them in full.
  if (status < 200 || status > 299) return {};
  const auto& query = request.Query();
  auto it = query.find("fields");
  if (it == query.end() || it->second.empty()) return {};
  // With "?fields=a&fields=b" only "a" counts.
  return it->second.front();
}

}  // namespace

bool Event::Written() const {
  // A writer chain that gives no answer counts as not written.
  auto written = getWritten(*Response);
  return written && *written;
}

int Event::Status() const {
  auto status = getStatus(*Response);
  // 0 stands for "no status known", so callers must not take it for a real code.
  return status ? *status : 0;
}

qs::Status Event::Flush() { return flushWriterChain(*Response); }

bool Event::IsTLS() const { return Request->TLS; }

void Event::SetCookie(const Cookie& cookie) {
  // A cookie with an invalid name yields an empty line and is skipped without an error.
  std::string line = cookie.String();
  // Add rather than Set, because each cookie needs a header line of its own.
  if (!line.empty()) Response->ResponseHeader().Add("Set-Cookie", std::move(line));
}

// Only RemoteAddr goes in, so forwarding headers have no say in the result.
std::string Event::RemoteIP() const { return router::RemoteIP(Request->RemoteAddr); }

qs::Result<std::vector<filesystem::FilePtr>> Event::FindUploadedFiles(std::string_view key) {
  return router::FindUploadedFiles(*Request, key);
}

Any Event::Get(std::string_view key) const { return data_.Get(key); }

Any::Map Event::GetAll() const {
  Any::Map out;
  for (auto& [key, value] : data_.GetAll()) out.emplace(key, std::move(value));
  return out;
}

void Event::Set(std::string_view key, Any value) { data_.Set(key, std::move(value)); }

// Merges into the store key by key: a key missing from `values` is not touched by this loop.
void Event::SetAll(const Any::Map& values) {
  for (const auto& [key, value] : values) data_.Set(key, value);
}

qs::Status Event::send(int status, std::string_view contentType, std::string_view body) {
  Header& header = Response->ResponseHeader();
  // A Content-Type set earlier by the handler wins; the argument is only the fallback.
  if (header.Get("Content-Type").empty()) header.Set("Content-Type", std::string(contentType));
  Response->WriteHeader(status);
  // An empty body still sends the status, but makes no Write call.
  if (body.empty()) return ok();
  QS_TRY(Response->Write(body));
  return ok();
}

qs::Status Event::String(int status, std::string_view text) {
  return send(status, "text/plain; charset=utf-8", text);
}

qs::Status Event::HTML(int status, std::string_view html) { return send(status, "text/html; charset=utf-8", html); }

qs::Status Event::JSON(int status, const Any& value) {
  // Picked and encoded before the status goes out, so that a failure can
  // still be answered as an error.
  std::string body;
  if (std::string_view fields = fieldsFor(*Request, status); !fields.empty()) {
    auto picked = picker::Pick(value, fields);
    // A selection that can't be applied is the client's mistake, so it becomes a bad request error
    // with the picker's error attached.
    if (!picked) return fail(NewBadRequestError("Invalid fields parameter.", picked.error()));
    QS_ASSIGN_OR_RETURN(body, json::marshal(*picked));
  } else {
    QS_ASSIGN_OR_RETURN(body, json::marshal(value));
  }
  body.push_back('\n');
  return send(status, "application/json", body);
}

// Same order of steps as the overload above, but a whole page encodes itself through MarshalJSON,
// while a picked one goes through the general encoder.
qs::Status Event::JSON(int status, const search::Result& page) {
  std::string body;
  if (std::string_view fields = fieldsFor(*Request, status); !fields.empty()) {
    auto picked = picker::Pick(page, fields);
    if (!picked) return fail(NewBadRequestError("Invalid fields parameter.", picked.error()));
    QS_ASSIGN_OR_RETURN(body, json::marshal(*picked));
  } else {
    QS_ASSIGN_OR_RETURN(body, page.MarshalJSON());
  }
  body.push_back('\n');
  return send(status, "application/json", body);
}

qs::Status Event::XML(int status, const Any& value) {
  // Encoding comes first here too: on failure the function returns with header and status
  // untouched.
  QS_ASSIGN_OR_RETURN(std::string xml, MarshalXML(value));
  return send(status, "application/xml; charset=utf-8", std::string(kXMLHeader) + xml);
}

qs::Status Event::Stream(int status, std::string_view contentType, ReadCloser& reader) {
  // Unlike send, this replaces a Content-Type that was set before.
  Response->ResponseHeader().Set("Content-Type", std::string(contentType));
  // The status goes out before the copy starts, so a later read error is returned to the caller
  // but can no longer change the status.
  Response->WriteHeader(status);
  // Two levels of result: an empty outer one means the writer offers no copy of its own, and the
  // loop below takes over; a filled one holds the outcome of a copy already tried, which must not
  // be run again.
  if (auto copied = Response->ReadFrom(reader)) {
    if (!*copied) return fail(copied->error());
    return ok();
  }
  QS_TRY(copyToWriter(*Response, reader));
  return ok();
}

// `contentType` gives way to a header already set, as in send.
qs::Status Event::Blob(int status, std::string_view contentType, std::string_view bytes) {
  return send(status, contentType, bytes);
}

qs::Status Event::FileFS(const ReadFS& fsys, std::string_view name) {
  return ServeFileFS(*Response, *Request, fsys, name);
}

qs::Status Event::NoContent(int status) {
  Response->WriteHeader(status);
  return ok();
}

qs::Status Event::Redirect(int status, std::string_view location) {
  // Checked before anything is written, so after a refusal the handler can still answer otherwise.
  // 300 and 399 pass, 299 and 400 don't.
  if (status < 300 || status > 399) return fail(ErrInvalidRedirectStatusCode());
  Response->ResponseHeader().Set("Location", std::string(location));
  Response->WriteHeader(status);
  return ok();
}

// This and the builders below only create an error for the handler to return; they don't touch the
// response. `raw` carries the underlying cause, if there is one.
qs::Error Event::Error(int status, std::string_view message, std::optional<qs::Error> raw) const {
  return NewApiError(status, message, std::move(raw));
}
qs::Error Event::BadRequestError(std::string_view message, std::optional<qs::Error> raw) const {
  return NewBadRequestError(message, std::move(raw));
}
qs::Error Event::NotFoundError(std::string_view message, std::optional<qs::Error> raw) const {
  return NewNotFoundError(message, std::move(raw));
}
qs::Error Event::ForbiddenError(std::string_view message, std::optional<qs::Error> raw) const {
  return NewForbiddenError(message, std::move(raw));
}
qs::Error Event::UnauthorizedError(std::string_view message, std::optional<qs::Error> raw) const {
  return NewUnauthorizedError(message, std::move(raw));
}
qs::Error Event::TooManyRequestsError(std::string_view message, std::optional<qs::Error> raw) const {
  return NewTooManyRequestsError(message, std::move(raw));
}
qs::Error Event::InternalServerError(std::string_view message, std::optional<qs::Error> raw) const {
  return NewInternalServerError(message, std::move(raw));
}

// The two overloads differ only in the destination: a generic map or a BindDestination.
qs::Status Event::BindBody(Any::Map& dst) { return router::BindBody(*Request, dst); }
qs::Status Event::BindBody(BindDestination& dst) { return router::BindBody(*Request, dst); }

}  // namespace qs::router
