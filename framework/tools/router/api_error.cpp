/*
 * Turns errors raised anywhere in the server into the one JSON answer an HTTP client may see.
 * ErrorHandler passes an error to ToApiError, which keeps an ApiError already in the chain or
 * builds one through the New...Error helpers; these end in NewApiError, where the final status and
 * message are settled. There the raw error's chain is searched for a busy database or a storage
 * fault, which may replace the status the caller asked for. Client-visible data is built
 * separately by safeErrorsData, so raw text goes no further than the server unless a validation
 * rule produced it.
 */
#include "framework/tools/router/api_error.h"

#include <cerrno>

#include "framework/tools/filesystem/system.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/response_writer.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/sqldb/wal_sync.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/validation.h"

namespace qs::router {

// The views point at string literals and so stay valid for the whole program. An unlisted status
// such as 418 gives an empty view, which leaves NewApiError without a text when its message is
// empty too.
std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

namespace {

// Text reaches the client only from a rule error. Any other error becomes the fixed code and
// message below, because its own text may hold internals such as a database message.
Any resolveItem(const Error& item) {
  Any::Map out;
  if (const auto* rule = validation::asRuleError(item)) {
    out.emplace("code", Any(rule->code()));
    out.emplace("message", Any(inflector::Sentenize(rule->text())));
    // Clients must expect "params" to be absent: an empty map is left out rather than sent as {}.
    if (!rule->params().empty()) out.emplace("params", Any(rule->params()));
  } else {
    out.emplace("code", Any("validation_invalid_value"));
    out.emplace("message", Any("Invalid value."));
  }
  return Any(std::move(out));
}

// Recurses once per nested map, so the output has the same tree shape as the validation errors,
// with a resolved item at each leaf.
Any::Map resolveErrors(const validation::Errors& errs) {
  Any::Map out;
  for (const auto& [key, err] : errs.items()) {
    // A nested map only when the entry is itself a map (not a rule error
    // that happens to wrap one).
    const auto* nested = dynamic_cast<const validation::Errors*>(err.detail());
    if (nested) {
      out.emplace(key, Any(resolveErrors(*nested)));
    } else {
      out.emplace(key, resolveItem(err));
    }
  }
  return out;
}

}  // namespace

// The lookup through asErrors also finds a map below wrapping errors, unlike the direct detail
// check used for nested entries. An error without such a map gives an empty map, sent as
// "data":{}.
Any::Map safeErrorsData(const Error& err) {
  if (const auto* errs = validation::asErrors(err)) return resolveErrors(*errs);
  return {};
}

Result<std::string> ApiError::MarshalJSON() const {
  json::Writer w;
  w.beginObject();
  w.key("data");
  // Writing the data is the step that can fail here; its error is returned at once and the partly
  // built text is dropped.
  QS_TRY(w.value(Any(data_)));
  w.key("message");
  w.string(message_);
  w.key("status");
  w.integer(status_);
  w.endObject();
  return w.take();
}

namespace {

// Judges this one node of the error chain and follows no causes; storageFaultOf does the walking.
// A database or system error with an unlisted code gives None, so a constraint failure or ENOENT
// does not count as a storage fault.
StorageFault faultOfNode(const Error& err) {
  if (const auto* db = dynamic_cast<const sqldb::SqliteError*>(err.detail())) {
    // The code compared is the primary one, without the extended bits: an error built with 10 and
    // 10 | (24 << 8) = 6154 matches case 10.
    switch (db->code) {
      case 13:  // SQLITE_FULL
        return StorageFault::DiskFull;
      case 10:  // SQLITE_IOERR
      case 11:  // SQLITE_CORRUPT
      case 14:  // SQLITE_CANTOPEN
      case 26:  // SQLITE_NOTADB
        return StorageFault::IO;
      default:
        return StorageFault::None;
    }
  }
  if (const auto* sys = dynamic_cast<const osutils::SysErrno*>(err.detail())) {
    switch (sys->Code()) {
      case ENOSPC:
      // An exhausted quota is answered like a full disk, since the write fails for lack of room in
      // both cases.
      case EDQUOT:
        return StorageFault::DiskFull;
      case EIO:
      case EROFS:
        return StorageFault::IO;
      default:
        return StorageFault::None;
    }
  }
  return StorageFault::None;
}

}  // namespace

StorageFault storageFaultOf(const Error& err) {
  // A commit made but not synced, or a write refused after a failed
  // sync: the device failed, whatever the error's own text says.
  if (is(err, sqldb::ErrNotDurable) || is(err, sqldb::ErrWritesRefused)) return StorageFault::IO;
  // The search goes from this node to its joined parts in order and then to its cause, and stops
  // at the first fault found. With both a full disk and an I/O error in one join, the earlier part
  // decides the answer.
  if (StorageFault own = faultOfNode(err); own != StorageFault::None) return own;
  for (const Error& part : err.joined()) {
    if (StorageFault found = storageFaultOf(part); found != StorageFault::None) return found;
  }
  if (auto cause = err.unwrap()) return storageFaultOf(*cause);
  return StorageFault::None;
}

// The two checks run in a fixed order. A busy server turns the status into 429, which the storage
// check then passes over because it looks at 400 and 500 alone. Other statuses, such as 403, keep
// what the caller chose whatever raw holds.
Error NewApiError(int status, std::string_view message, std::optional<Error> raw) {
  // A 404 is included because a lookup that never got a connection says nothing about whether the
  // record exists.
  if ((status == 400 || status == 404 || status == 500) && raw && is(*raw, sqldb::ErrNoFreeConnection)) {
    // The statement found no connection its client could take in time: the
    // server is busy (or the client past its share), the request itself may
    // be fine and is not answered as wrong or as missing.
    status = 429;
    message = "The server is busy, please try again later.";
  }
  if ((status == 400 || status == 500) && raw) {
    // Not the client's mistake: the answer says what the server lacks.
    switch (storageFaultOf(*raw)) {
      case StorageFault::DiskFull:
        status = 507;
        message = "The server's disk is full: the request could not be stored.";
        break;
      case StorageFault::IO:
        status = 500;
        message = "The server failed to read or write its storage.";
        break;
      case StorageFault::None:
        break;
    }
  }
  std::string msg(message);
  // Uses the status as it stands after the checks above, so the phrase fits the answer that is
  // really sent.
  if (msg.empty()) msg = std::string(StatusText(status));
  // Trims and sentence-cases the text: "  not allowed here " becomes "Not allowed here.", while
  // "Stop!" keeps its own end mark.
  msg = std::string(textfmt::trimSpace(inflector::Sentenize(msg)));
  Any::Map data = raw ? safeErrorsData(*raw) : Any::Map{};
  // raw is copied into the detail rather than moved, because the wrap below needs it again to keep
  // the original cause in the chain.
  auto detail = std::make_shared<const ApiError>(status, msg, std::move(data), raw);
  if (raw) return Error::wrapWithDetail(msg, std::move(detail), *raw);
  return Error(msg, detail);
}

namespace {
// An empty message is replaced here, before NewApiError could fall back on the reason phrase.
// NewBadRequestError("") therefore says "Something went wrong while processing your request."
// where NewApiError(400, "") says "Bad Request."
Error withDefault(int status, std::string_view message, std::string_view fallback, std::optional<Error> raw) {
  return NewApiError(status, message.empty() ? fallback : message, std::move(raw));
}
}  // namespace

Error NewBadRequestError(std::string_view m, std::optional<Error> raw) {
  return withDefault(400, m, "Something went wrong while processing your request.", std::move(raw));
}
Error NewNotFoundError(std::string_view m, std::optional<Error> raw) {
  return withDefault(404, m, "The requested resource wasn't found.", std::move(raw));
}
Error NewForbiddenError(std::string_view m, std::optional<Error> raw) {
  return withDefault(403, m, "You are not allowed to perform this request.", std::move(raw));
}
Error NewUnauthorizedError(std::string_view m, std::optional<Error> raw) {
  return withDefault(401, m, "Missing or invalid authentication.", std::move(raw));
}
Error NewTooManyRequestsError(std::string_view m, std::optional<Error> raw) {
  return withDefault(429, m, "Too Many Requests.", std::move(raw));
}
Error NewInternalServerError(std::string_view m, std::optional<Error> raw) {
  return withDefault(500, m, "Something went wrong while processing your request.", std::move(raw));
}

Error ToApiError(const Error& err) {
  // An ApiError is found below wrapping context too, and err is returned whole: a wrapped 403
  // stays a 403 instead of becoming the raw cause of a new 400.
  if (as<ApiError>(err)) return err;
  if (is(err, sqldb::ErrNoRows) || is(err, filesystem::ErrNotFound)) return NewNotFoundError("", err);
  // The 400 is a starting point: NewApiError still turns it into 507, 500 or 429 when err holds a
  // storage fault or a missing connection.
  return NewBadRequestError("", err);
}

const Error& ErrUnsupportedContentType() {
  // A function-local static is built on the first call, with thread-safe initialisation, and later
  // calls return a reference to the same object.
  static const Error err = NewBadRequestError("Unsupported Content-Type");
  return err;
}

const Error& ErrInvalidRedirectStatusCode() {
  static const Error err = NewInternalServerError("Invalid redirect status code");
  return err;
}

const Error& ErrFileNotFound() {
  static const Error err = NewNotFoundError("File not found");
  return err;
}

// Order matters: headers are completed before WriteHeader sends them, and the status goes out
// before the body is built. A failure after that point can be logged but can no longer change the
// answer.
void ErrorHandler(ResponseWriter& writer, const Request& request, const Error& err) {
  // A writer chain that cannot tell counts as not started.
  if (auto written = getWritten(writer); written && *written) return;
  Header& header = writer.ResponseHeader();
  if (header.Get("Content-Type").empty()) header.Set("Content-Type", "application/json");
  // This copy must outlive api, which points into the detail it carries. The pointer is not null,
  // as both ways out of ToApiError return an error holding an ApiError.
  const Error converted = ToApiError(err);
  const ApiError* api = as<ApiError>(converted);
  // A refusal for load tells the client when to come back.
  if (api->Status() == 429 && header.Get("Retry-After").empty()) header.Set("Retry-After", "1");
  writer.WriteHeader(api->Status());
  if (request.Method == "HEAD") return;
  auto body = api->MarshalJSON();
  if (!body) {
    routine::plainLog(body.error().message());
    return;
  }
  body->push_back('\n');
  if (auto wrote = writer.Write(*body); !wrote) routine::plainLog(wrote.error().message());
}

}  // namespace qs::router
