/*
 * Hands out file tokens and serves record files or their thumbnails. A download resolves
 * collection, record and file field in turn, checks the view rule for a protected field, and then
 * opens the storage. The path and name to serve travel in a download event, which
 * serveThumbInstead may point at a thumbnail and which the bound hooks see before the bytes are
 * sent. The downloads of one bindFileApi call share a thumbnail generator, and the storage stays
 * open until the serving step has let go of it.
 */
#include "framework/apis/file_api.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "framework/apis/file_token_response.h"
#include "framework/apis/guards.h"
#include "framework/apis/ip_list.h"
#include "framework/apis/rate_limit.h"
#include "framework/apis/record_crud_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/field_file.h"
#include "framework/core/request_events.h"
#include "framework/core/request_info.h"
#include "framework/core/settings.h"
#include "framework/tools/filesystem/serve/serve.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/filesystem/thumbs/thumbs.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace files_detail {

// Compared as whole strings, case included. An original of another type is still served, just
// without a thumbnail.
constexpr std::array<std::string_view, 5> kThumbableContentTypes = {"image/png", "image/jpg", "image/jpeg",
                                                                    "image/gif", "image/webp"};

// The first value of a query parameter, "" when absent.
std::string firstQueryValue(const router::Request& request, std::string_view key) {
  const auto& query = request.Query();
  auto it = query.find(key);
  // A key may be present with no values, and front() on an empty list would be undefined.
  if (it == query.end() || it->second.empty()) return {};
  return it->second.front();
}

// Closes the request's storage once the last user let go of it (the
// serving step may run after the handler returned, once an enclosing
// transaction committed).
struct StorageCloser {
  explicit StorageCloser(std::shared_ptr<filesystem::System> f) : fs(std::move(f)) {}
  // Not copyable, because two copies would close the same storage twice. Share it through a
  // shared_ptr instead.
  StorageCloser(const StorageCloser&) = delete;
  StorageCloser& operator=(const StorageCloser&) = delete;
  ~StorageCloser() {
    // The result is dropped because a destructor cannot return it.
    if (fs) (void)fs->Close();
  }
  std::shared_ptr<filesystem::System> fs;
};

// The auth record of the request's "token" query value when it is a valid
// file token; none for any failure, and none for a superuser's token from
// an address outside a non-empty superuser IP list.
core::RecordPtr fileTokenRecord(core::RequestEvent& e) {
  const std::string token = firstQueryValue(*e.Request, "token");
  if (token.empty()) return nullptr;
  // Only the "file" token type is accepted, so a sign-in token sent in the query is refused.
  auto record = e.App->FindAuthRecordByToken(token, {"file"});
  if (!record || !*record) return nullptr;
  if ((*record)->Collection()->Name == core::kSuperusersCollectionName) {
    const auto settings = e.App->Settings();
    // Missing settings count as an empty list, and an empty list restricts no address.
    const std::vector<std::string> allowed = settings ? settings->superuserIPs() : std::vector<std::string>{};
    if (!allowed.empty() && !isIPInList(allowed, e.RealIP())) return nullptr;
  }
  return *record;
}

// Whether the collection's view rule lets the file token's owner (or a
// guest) see the record, evaluated in the "protectedFile" context.
Result<bool> canSeeProtectedFile(core::RequestEvent& e, const core::Collection& collection,
                                 const core::Record& record) {
  auto info = e.RequestInfo();
  if (!info) return fail(e.InternalServerError("Failed to load request info", info.error()));
  // Context and Auth are changed on a clone, so the info that the event handed out stays as it
  // was.
  auto copy = (*info)->Clone();
  copy->Context = core::kRequestInfoContextProtectedFile;
  // Replaces the auth even when there is no valid file token. A request signed in only by its
  // header is therefore judged as a guest here.
  copy->Auth = fileTokenRecord(e);
  auto allowed = e.App->CanAccessRecord(record, *copy, collection.ViewRule);
  // An error while evaluating the rule counts as a refusal, which the caller turns into a 404.
  return allowed && *allowed;
}

// A size matches as text: with "50x0" in the field's list, "50x0" passes, while "050x0" does not.
bool isAllowedThumbSize(const core::FileField& field, std::string_view size) {
  return size == kDefaultThumbSize || std::find(field.Thumbs.begin(), field.Thumbs.end(), size) != field.Thumbs.end();
}

// Points the event at the thumbnail of `size` when the original is an
// image of a thumbable type, generating the thumbnail when it is missing;
// a generation failure leaves the event on the original with ThumbError
// set.
qs::Status serveThumbInstead(core::RequestEvent& e, thumbGenerator& thumbs, filesystem::System& fs,
                             core::FileDownloadRequestEvent& event, const std::string& folder,
                             const std::string& filename, const std::string& size) {
  // Copied because ServedPath is overwritten below, while the original is still needed as the
  // source and as the fallback.
  const std::string originalPath = event.ServedPath;
  auto attrs = fs.Attributes(originalPath);
  if (!attrs) return fail(e.NotFoundError("", attrs.error()));
  // Leaves the event untouched. fileDownload recognizes this case by the unchanged ServedPath and
  // sets ThumbError itself.
  if (!isThumbableContentType(attrs->ContentType)) return ok();

  // For folder "c/r", file "pic.png" and size "100x100" the name becomes "100x100_pic.png" and the
  // path "c/r/thumbs_pic.png/100x100_pic.png".
  std::string thumbName = size;
  thumbName += '_';
  thumbName += filename;
  std::string thumbPath = folder;
  thumbPath += "/thumbs_";
  thumbPath += filename;
  thumbPath += '/';
  thumbPath += thumbName;
  event.ServedName = thumbName;
  event.ServedPath = thumbPath;

  auto exists = fs.Exists(thumbPath);
  // A failed lookup is treated like a missing thumbnail, so generation is tried.
  if (exists && *exists) return ok();
  // The thumbnail path is the key, so simultaneous requests for the same thumbnail share one run.
  // The lambda may capture by reference because run calls it before returning.
  auto made = thumbs.run(thumbPath, e.Request->Done, [&]() -> qs::Status {
    return filesystem::thumbs::CreateThumb(fs, originalPath, thumbPath, size);
  });
  if (!made) {
    e.App->Logger().Warn("Fallback to original - failed to create thumb " + thumbName,
                         {{"error", made.error()}, {"original", originalPath}, {"thumb", thumbPath}});
    event.ThumbError = made.error();
    // Both fields already point at the thumbnail, so both must go back, or the download would look
    // for a file that was not made.
    event.ServedName = filename;
    event.ServedPath = originalPath;
  }
  return ok();
}

}  // namespace files_detail

bool isThumbableContentType(std::string_view contentType) {
  const auto& types = files_detail::kThumbableContentTypes;
  return std::find(types.begin(), types.end(), contentType) != types.end();
}

void bindFileApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api) {
  (void)app;
  // Owned by the download handler's capture. All downloads through this route compete for the same
  // workers.
  auto thumbs = std::make_shared<thumbGenerator>(thumbWorkersFromEnv(), thumbMaxWaitFromEnv());

  auto& files = api.Group("/files");
  files.POST("/token", fileToken).Bind(RequireAuth());
  // The collection's own rate limit takes the global one's place (same id).
  files.GET("/{collection}/{recordId}/{filename}",
            [thumbs](core::RequestEvent& e) { return fileDownload(e, *thumbs); })
      .Bind(collectionPathRateLimit("collection", {"file"}));
}

Status fileToken(core::RequestEvent& e) {
  // The route already requires auth, but this handler can also be bound elsewhere, and e.Auth is
  // dereferenced next.
  if (!e.Auth) return fail(e.UnauthorizedError("Missing auth context."));
  auto token = e.Auth->NewFileToken();
  if (!token) return fail(e.InternalServerError("Failed to generate file token", token.error()));

  core::FileTokenRequestEvent event;
  event.Req = &e;
  event.Record = e.Auth;
  event.Token = std::move(*token);
  // The response is the last step of the hook chain and reads the token from the event, so a hook
  // can replace the token first.
  return e.App->OnFileTokenRequest().Trigger(
      event, [](core::FileTokenRequestEvent& ev) -> qs::Status { return respondWithFileToken(ev); });
}

Status fileDownload(core::RequestEvent& e, thumbGenerator& thumbs) {
  using namespace files_detail;  // NOLINT(google-build-using-namespace): function scope
  auto collection = e.App->FindCachedCollectionByNameOrId(e.Request->PathValue("collection"));
  if (!collection || !*collection) return fail(e.NotFoundError(""));

  const std::string recordId = e.Request->PathValue("recordId");
  if (recordId.empty()) return fail(e.NotFoundError(""));
  auto record = e.App->FindRecordById(*collection, recordId);
  if (!record) return fail(e.NotFoundError("", record.error()));

  const std::string filename = e.Request->PathValue("filename");
  const core::FieldPtr field = (*record)->FindFileFieldByFile(filename);
  // The cast of a null pointer is null too, so this one check covers both an unknown file name and
  // a field of another kind.
  const auto* fileField = dynamic_cast<const core::FileField*>(field.get());
  if (fileField == nullptr) return fail(e.NotFoundError(""));

  if (fileField->Protected) {
    // Failing to load the request info returns its own error from here. A plain refusal goes on to
    // the 404 below.
    QS_ASSIGN_OR_RETURN(bool allowed, canSeeProtectedFile(e, **collection, **record));
    if (!allowed) {
      return fail(e.NotFoundError("", Error("insufficient permissions to access the file resource")));
    }
  }

  std::string folder = (*record)->BaseFilesPath();
  // The rule above was checked on the view's own record. Only the storage folder comes from the
  // source record.
  if ((*collection)->IsView()) {
    // The file belongs to the record of the view's source collection.
    auto source = e.App->FindRecordByViewFile(*collection, field->GetName(), filename);
    if (!source) {
      return fail(e.NotFoundError("", Error::wrap("failed to fetch view file field record", source.error())));
    }
    folder = (*source)->BaseFilesPath();
  }

  auto opened = e.App->NewFilesystem();
  if (!opened) return fail(e.InternalServerError("Filesystem initialization failure.", opened.error()));
  // Takes over closing from here on, including on the early return of the thumbnail step.
  auto storage = std::make_shared<StorageCloser>(std::move(*opened));

  core::FileDownloadRequestEvent event;
  event.Req = &e;
  event.Collection = records_detail::hookCollection(*collection);
  event.Record = *record;
  event.FileField = field;
  event.ServedPath = folder + "/" + filename;
  event.ServedName = filename;

  // Kept for the comparison below, since the thumbnail step may change ServedPath.
  const std::string originalPath = event.ServedPath;
  const std::string size = firstQueryValue(*e.Request, "thumb");
  if (!size.empty() && isAllowedThumbSize(*fileField, size)) {
    QS_TRY(serveThumbInstead(e, thumbs, *storage->fs, event, folder, filename, size));
  }
  // An unchanged path without an error means that no thumbnail was tried: "70x70" may not be
  // offered, or the original may be a text file. An error from a failed generation is kept, as it
  // says more.
  if (!size.empty() && !event.ThumbError && event.ServedPath == originalPath) {
    event.ThumbError =
        Error("the thumb size " + textfmt::quote(size) + " or the original file format are not supported");
  }

  // Served files may be shown in frames.
  e.Response->ResponseHeader().Del("X-Frame-Options");

  // Path and name are read after the hooks ran, so their changes count. They are copied, as is the
  // storage pointer, because the event is a local of fileDownload and may be gone when the serving
  // step runs.
  return e.App->OnFileDownloadRequest().Trigger(event, [storage](core::FileDownloadRequestEvent& ev) -> qs::Status {
    core::RequestEvent& re = *ev.Req;
    return execAfterSuccessTx(true, *re.App,
                              [&re, storage, path = ev.ServedPath, name = ev.ServedName]() -> qs::Status {
                                auto st = filesystem::serve::Serve(*storage->fs, *re.Response, *re.Request, path,
                                                                   name);
                                if (!st) return fail(re.NotFoundError("", st.error()));
                                return ok();
                              });
  });
}

}  // namespace qs::apis
