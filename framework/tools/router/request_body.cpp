/*
 * Decodes request bodies into a destination, collects uploaded files and serves single files from
 * a ReadFS. Both BindBody overloads share one template that picks a decoder by Content-Type; form
 * bodies are first parsed into request.Form and bound from there. FindUploadedFiles works from
 * request.Multipart, parsing the body only when that is not yet set.
 */
#include "framework/tools/router/request_body.h"

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/router/content_serving.h"
#include "framework/tools/router/file_fs.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/router/rereadable_read_closer.h"
#include "framework/tools/router/xml_decode.h"

namespace qs::router {

namespace {

namespace bj = boost::json;

// The first JSON value of the body; what follows it is not looked at. The
// whole body is read, so a rereadable body is back at its start after.
Result<bj::value> decodeFirstJSONValue(ReadCloser& body) {
  QS_ASSIGN_OR_RETURN(std::string text, ReadAll(body));
  return json::parseFirst(text);
}

// One name for both destination kinds, so that bindBody can stay a single template.
Status applyJSON(const bj::value& document, Any::Map& dst) { return UnmarshalJSONValue(document, dst); }
Status applyJSON(const bj::value& document, BindDestination& dst) { return dst.UnmarshalJSON(document); }

template <class Dst>
Status bindBody(Request& request, Dst& dst) {
  // An unknown length (-1, a chunked body) is read like any other.
  if (request.ContentLength == 0) return ok();
  // The media type is compared as sent: "Application/JSON" is not JSON here.
  const std::string contentType = request.Headers.Get("Content-Type");
  // A prefix test, so parameters may follow, as in "application/json; charset=utf-8".
  if (contentType.starts_with("application/json")) {
    QS_ASSIGN_OR_RETURN(bj::value document, decodeFirstJSONValue(*request.Body));
    QS_TRY(applyJSON(document, dst));
    // Reached only after the document has been applied; a failed decode or bind returns earlier.
    // AsRereader gives null for a body that cannot be reread.
    if (Rereader* rereader = AsRereader(*request.Body)) rereader->Reread();
    return ok();
  }
  if (contentType.starts_with("multipart/form-data")) {
    // Has to succeed first, because request.Form is dereferenced on the next line.
    QS_TRY(ParseMultipartForm(request, DefaultMaxMemory));
    return UnmarshalRequestData(*request.Form, dst);
  }
  if (contentType.starts_with("application/x-www-form-urlencoded")) {
    QS_TRY(ParseForm(request));
    return UnmarshalRequestData(*request.Form, dst);
  }
  if (contentType.starts_with("text/xml") || contentType.starts_with("application/xml")) {
    QS_ASSIGN_OR_RETURN(std::string text, ReadAll(*request.Body));
    return UnmarshalXMLInto(text, dst);
  }
  return fail(ErrUnsupportedContentType());
}

}  // namespace

Status BindBody(Request& request, Any::Map& dst) { return bindBody(request, dst); }
Status BindBody(Request& request, BindDestination& dst) { return bindBody(request, dst); }

Result<std::vector<filesystem::FilePtr>> FindUploadedFiles(Request& request, std::string_view key) {
  // Skipped when the form is already parsed, so several keys can be looked up on one request.
  if (!request.Multipart) QS_TRY(ParseMultipartForm(request, DefaultMaxMemory));
  // Parsing may succeed and still leave Multipart unset, so it is checked again before use.
  if (!request.Multipart) return fail(ErrMissingFile);
  auto it = request.Multipart->File.find(key);
  if (it == request.Multipart->File.end() || it->second.empty()) return fail(ErrMissingFile);
  std::vector<filesystem::FilePtr> files;
  files.reserve(it->second.size());
  for (const auto& header : it->second) {
    // All or nothing: the first header that cannot be turned into a file ends the call, and the
    // files gathered so far are dropped.
    QS_ASSIGN_OR_RETURN(auto file, NewFileFromMultipart(header));
    files.push_back(std::move(file));
  }
  return files;
}

// The writer is not touched before ServeContent, so after any earlier error return the caller can
// still send its own response. Every failed Open is reported as file not found, whatever its
// cause, while a Stat error is passed on as it is.
Status ServeFileFS(ResponseWriter& writer, Request& request, const ReadFS& fsys, std::string_view name) {
  auto opened = fsys.Open(name);
  if (!opened) return fail(ErrFileNotFound());
  std::unique_ptr<FSFile> file = std::move(*opened);
  QS_ASSIGN_OR_RETURN(FSFileInfo info, file->Stat());
  if (info.IsDir) {
    // One level only: a directory's index.html, never its listing.
    auto index = fsys.Open(osutils::JoinPath(std::string(name), "index.html"));
    if (!index) return fail(ErrFileNotFound());
    file = std::move(*index);
    // Replaces the directory's info, so the name, time and size passed on are those of index.html.
    QS_ASSIGN_OR_RETURN(info, file->Stat());
    if (info.IsDir) return fail(ErrFileNotFound());
  }
  // Checked last, on the file that will really be sent, which may be the index file.
  if (!file->CanSeek()) return fail("[FileFS] file does not implement io.ReadSeeker");
  return ServeContent(writer, request, info.Name, info.ModTime, info.Size, std::shared_ptr<FSFile>(std::move(file)));
}

}  // namespace qs::router
