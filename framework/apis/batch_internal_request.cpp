/*
 * Turns one record create, update, upsert or delete into a direct call of the matching route
 * action and returns the status and body it answered. A table of URL patterns picks the action
 * first, and picking may rewrite the method and URL and add path values. From that outcome a
 * router request is put together by hand: connection data, headers and login come from the outer
 * request, and the body becomes an already parsed multipart form. The action then runs against a
 * writer that keeps the response in memory.
 */
#include "framework/apis/batch_internal_request.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/core/settings.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/router/response_writer.h"
#include "framework/tools/router/url_path.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace batch_detail {

namespace {

// RE2 objects can be neither copied nor moved, so the pattern sits behind a pointer; that lets the
// vector move its entries when it grows.
struct BatchAction {
  std::unique_ptr<const re2::RE2> pattern;
  BatchActionHandlerFunc handler;
};

// Settles while matching whether a PUT is an update or a create, by looking up the body's id, and
// rewrites the request to fit. With a stored id "abc", PUT
// /api/collections/notes/records?fields=id becomes PATCH
// /api/collections/notes/records/abc?fields=id; without a hit it becomes a POST to the unchanged
// URL.
RouteAction upsertAction(const core::AppPtr& app, core::InternalRequest& request,
                         std::map<std::string, std::string>& params, RecordFinalizer next) {
  // This reference into the map stays valid when "id" is inserted below, because std::map does not
  // move its nodes.
  const std::string& collection = params["collection"];
  const std::string query = params.contains("query") ? params["query"] : "";
  std::string id;
  if (!request.Body.empty()) {
    if (auto it = request.Body.find("id"); it != request.Body.end()) id = cast::ToString(it->second);
  }
  // Any failure to find it counts as "not there": the upsert creates.
  if (!id.empty() && app->FindRecordById(collection, id)) {
    // The PUT pattern has no id group, so the path value that the PATCH pattern would capture has
    // to be added here.
    params["id"] = id;
    request.Method = "PATCH";
    request.URL = "/api/collections/" + collection + "/records/" + id + query;
    return recordUpdate(false, std::move(next));
  }
  request.Method = "POST";
  request.URL = "/api/collections/" + collection + "/records" + query;
  return recordCreate(false, std::move(next));
}

// The record actions by the upper-cased method, a blank and the URL.
const std::vector<BatchAction>& batchActions() {
  static const std::vector<BatchAction>* table = [] {
    auto* out = new std::vector<BatchAction>();  // never destroyed: used by threads at exit
    auto add = [out](const char* pattern, BatchActionHandlerFunc handler) {
      out->push_back(BatchAction{std::make_unique<const re2::RE2>(pattern), std::move(handler)});
    };
    // The anchors are needed because the search itself is unanchored. The character classes stop
    // at "/" and "?", so a URL with a further path segment matches nothing. The query is a named
    // group here because the upsert has to rebuild the URL with it.
    add(R"(^PUT /api/collections/(?P<collection>[^\/\?]+)/records(?P<query>\?.*)?$)", upsertAction);
    add(R"(^POST /api/collections/(?P<collection>[^\/\?]+)/records(\?.*)?$)",
        [](const core::AppPtr&, core::InternalRequest&, std::map<std::string, std::string>&, RecordFinalizer next) {
          return recordCreate(false, std::move(next));
        });
    add(R"(^PATCH /api/collections/(?P<collection>[^\/\?]+)/records/(?P<id>[^\/\?]+)(\?.*)?$)",
        [](const core::AppPtr&, core::InternalRequest&, std::map<std::string, std::string>&, RecordFinalizer next) {
          return recordUpdate(false, std::move(next));
        });
    add(R"(^DELETE /api/collections/(?P<collection>[^\/\?]+)/records/(?P<id>[^\/\?]+)(\?.*)?$)",
        [](const core::AppPtr&, core::InternalRequest&, std::map<std::string, std::string>&, RecordFinalizer next) {
          return recordDelete(false, std::move(next));
        });
    return out;
  }();
  return *table;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The action for the request, with the named groups of its match.
Result<RouteAction> prepareInternalAction(const core::AppPtr& app, core::InternalRequest& request,
                                          std::map<std::string, std::string>& params, RecordFinalizer next) {
  std::string text = upperAscii(request.Method);
  text.push_back(' ');
  text += request.URL;
  for (const auto& action : batchActions()) {
    const re2::RE2& re = *action.pattern;
    std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
    if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      continue;
    }
    for (const auto& [name, index] : re.NamedCapturingGroups()) {
      const re2::StringPiece& group = groups[static_cast<size_t>(index)];
      // An optional group that took no part in the match has null data; leaving it out is what
      // lets upsertAction test for "query".
      if (group.data() != nullptr) params.insert_or_assign(name, std::string(group.data(), group.size()));
    }
    return action.handler(app, request, params, std::move(next));
  }
  return fail(ErrUnknownBatchAction);
}

// A multipart upload that is already in memory: the part a file value
// would be sent as.
std::shared_ptr<const router::FileHeader> fileHeaderOf(const filesystem::File& file, std::string_view key) {
  auto header = std::make_shared<router::FileHeader>();
  header->Filename = file.Name;
  header->Headers.Set("Content-Disposition",
                      "form-data; name=" + json::quoteString(key, false) + "; filename=" +
                          json::quoteString(file.Name, false));
  header->Headers.Set("Content-Type", "application/octet-stream");
  header->Size = file.Size;
  header->Content = file.Reader;
  return header;
}

// The files a body value stands for (one file or a list of only files),
// or none.
std::optional<std::vector<filesystem::FilePtr>> filesOf(const Any& value) {
  if (auto file = filesystem::fileFromAny(value)) return std::vector<filesystem::FilePtr>{std::move(file)};
  const auto* list = value.ifList();
  // An empty list does not count as files, nor does a list with one non-file item: both stay whole
  // in the JSON payload.
  if (!list || list->empty()) return std::nullopt;
  std::vector<filesystem::FilePtr> out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto file = filesystem::fileFromAny(item);
    if (!file) return std::nullopt;
    out.push_back(std::move(file));
  }
  return out;
}

// Fills the sub-request's form as its multipart body would parse: the
// non-file entries as one "@jsonPayload" value after the query values,
// the files as uploads under their keys. Their content is shared, not
// copied.
Status setMultipartBody(router::Request& sub, const Any::Map& body) {
  auto form = std::make_shared<router::MultipartForm>();
  Any::Map payload;
  for (const auto& [key, value] : body) {
    auto files = filesOf(value);
    if (!files) {
      payload.insert_or_assign(key, value);
      continue;
    }
    auto& parts = form->File[key];
    for (const auto& file : *files) {
      if (!file || !file->Reader) return fail("batch body file " + textfmt::quote(key) + " has no content");
      parts.push_back(fileHeaderOf(*file, key));
    }
  }
  QS_ASSIGN_OR_RETURN(std::string json, json::marshal(Any(std::move(payload))));
  form->Value[std::string(router::JSONPayloadKey)].push_back(json);

  // PostForm needs a value before the payload can be appended to it below. Form is dereferenced
  // right after ParseForm, which has to fill it first, so these steps cannot be swapped.
  sub.PostForm = router::Values{};
  // A malformed query is left out here as the router's form parsing
  // leaves it out of the values.
  (void)router::ParseForm(sub);
  (*sub.Form)[std::string(router::JSONPayloadKey)].push_back(json);
  (*sub.PostForm)[std::string(router::JSONPayloadKey)].push_back(std::move(json));
  sub.Multipart = std::move(form);
  // A body of unknown length, so that the body binders read the form.
  sub.ContentLength = -1;
  sub.Headers.Set("Content-Type", "multipart/form-data; boundary=" + security::PseudorandomString(30));
  return ok();
}

// Compares letter for letter, so the caller must pass the canonical spelling; "authorization"
// would not be recognised.
bool isProtectedHeader(const InternalRequestBase& base, std::string_view canonicalName) {
  if (canonicalName == "Authorization") return true;
  for (const auto& name : base.ProtectedHeaders) {
    if (name == canonicalName) return true;
  }
  return false;
}

}  // namespace

}  // namespace batch_detail

// Done stays a default stop token, which never reports a stop; a caller that wants to cancel the
// sub-request assigns its own afterwards.
InternalRequestBase internalRequestBaseOf(core::RequestEvent& event) {
  InternalRequestBase base;
  if (event.Request) {
    base.Proto = event.Request->Proto;
    base.Host = event.Request->Host;
    base.RemoteAddr = event.Request->RemoteAddr;
    base.TLS = event.Request->TLS;
    base.Headers = event.Request->Headers;
  }
  base.Auth = event.Auth;
  base.Values = event.GetAll();
  base.ProtectedHeaders.push_back("X-Forwarded-For");
  if (event.App) {
    if (auto settings = event.App->Settings()) {
      for (const auto& name : settings->trustedProxy().Headers) {
        // Stored in canonical form because isProtectedHeader compares exactly.
        base.ProtectedHeaders.push_back(router::CanonicalHeaderKey(name));
      }
    }
  }
  return base;
}

Result<InternalRequestResult> runInternalRequest(const core::AppPtr& app, const InternalRequestBase& base,
                                                 core::InternalRequest request, std::string_view infoContext,
                                                 RecordFinalizer next, WriteStage* stage) {
  std::map<std::string, std::string> params;
  // Has to run before the request is read below: an upsert changes the method and URL and adds the
  // "id" path value here.
  QS_ASSIGN_OR_RETURN(RouteAction action,
                      batch_detail::prepareInternalAction(app, request, params, std::move(next)));

  router::Request sub;
  sub.Method = batch_detail::upperAscii(request.Method);
  sub.RequestURI = request.URL;
  const size_t q = request.URL.find('?');
  // Without a "?" q is npos and substr takes the whole URL. Splitting before unescaping keeps an
  // escaped "%3F" in the path instead of letting it start a query.
  const std::string_view rawPath = std::string_view(request.URL).substr(0, q);
  auto path = router::unescapePath(rawPath);
  if (!path) return fail("invalid URL escape in " + textfmt::quote(rawPath));
  sub.Path = std::move(*path);
  if (q != std::string::npos) sub.RawQuery = request.URL.substr(q + 1);
  for (auto& [name, value] : params) sub.SetPathValue(name, value);
  sub.Proto = base.Proto;
  sub.Host = base.Host;
  sub.RemoteAddr = base.RemoteAddr;
  sub.TLS = base.TLS;
  sub.Done = base.Done;
  sub.Headers = base.Headers;
  for (const auto& [name, value] : request.Headers) {
    std::string canonical = router::CanonicalHeaderKey(name);
    // A protected header is skipped without an error; the outer value copied above stays.
    if (batch_detail::isProtectedHeader(base, canonical)) continue;
    sub.Headers.Set(canonical, value);
  }
  // Comes after the headers are merged, so that its multipart Content-Type replaces whatever the
  // outer request or the sub-request had set.
  QS_TRY(batch_detail::setMultipartBody(sub, request.Body));

  router::RecordingResponseWriter recorder;
  router::TrackingResponseWriter writer(recorder);
  core::RequestEvent event(app, &writer, &sub);
  event.Auth = base.Auth;
  event.SetAll(base.Values);
  // Set after SetAll, or the outer request's own value under this key would win.
  event.Set(core::kRequestInfoContextKey,
            Any(infoContext.empty() ? std::string(core::kRequestInfoContextDefault) : std::string(infoContext)));

  {
    // The stage is attached just for the duration of the action: the scope object is destroyed at
    // the end of this block, and also when QS_TRY returns the action's error.
    std::optional<StagedWriteScope> staged;
    if (stage) staged.emplace(event, *stage);
    QS_TRY(action(event));
  }

  InternalRequestResult result;
  // An action that succeeds without writing anything counts as 200 with no body.
  result.Status = writer.Written() ? writer.Status() : 200;
  result.Body = recorder.BodyText();
  return result;
}

// Passes no stage and sets no Done, so the write is not staged and the sub-request cannot be
// cancelled through its token.
Result<InternalRequestResult> processInternalRequest(const core::AppPtr& app, core::RequestEvent& event,
                                                     core::InternalRequest request, std::string_view infoContext,
                                                     RecordFinalizer optFinalizer) {
  return runInternalRequest(app, internalRequestBaseOf(event), std::move(request), infoContext,
                            std::move(optFinalizer));
}

}  // namespace qs::apis
