#include "framework/apis/backup_api.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "framework/apis/backup_api_json.h"
#include "framework/apis/body_limit.h"
#include "framework/apis/guards.h"
#include "framework/apis/ip_list.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/backup.h"
#include "framework/core/backup_check.h"
#include "framework/core/owned_work_dir.h"
#include "framework/core/request_info.h"
#include "framework/core/settings.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/archive/extract.h"
#include "framework/tools/filesystem/file.h"
#include "framework/tools/filesystem/serve/serve.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/json/json.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/router/buffer_with_file.h"
#include "framework/tools/router/multipart.h"
#include "framework/tools/router/request_body.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/routine/routine.h"
#include "framework/tools/store/store.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace admin_ops_detail {

constexpr std::string_view kBackupBusy = "Try again later - another backup/restore process has already been started.";
constexpr std::string_view kBackupFsFailed = "Failed to load backups filesystem.";
constexpr std::string_view kBackupForbidden = "Insufficient permissions to access the resource.";
constexpr std::string_view kBackupNamePattern = R"(^[a-z0-9_-]+\.zip$)";
constexpr size_t kBackupNameMaxLength = 150;
constexpr auto kBackupShortTimeout = std::chrono::seconds(30);
constexpr auto kBackupLongTimeout = std::chrono::minutes(10);

// How long the restore route waits for the archive's checks before it
// answers without them.
constexpr std::chrono::seconds kRestoreCheckWait{20};

std::atomic<int64_t>& restoreDelayMs() {
  static std::atomic<int64_t> ms{1000};
  return ms;
}

const RE2& backupNameRegex() {
  static const RE2 re{std::string(kBackupNamePattern)};
  return re;
}

// Closes a storage when the handler ends.
struct BackupStorage {
  filesystem::SystemPtr fs;
  explicit BackupStorage(filesystem::SystemPtr s) : fs(std::move(s)) {}
  BackupStorage(const BackupStorage&) = delete;
  BackupStorage& operator=(const BackupStorage&) = delete;
  ~BackupStorage() {
    if (fs) (void)fs->Close();
  }
};

bool backupBusy(core::App& app) { return app.Store().Has(core::kStoreKeyActiveBackup); }

std::string activeBackupName(core::App& app) {
  const Any value = app.Store().Get(core::kStoreKeyActiveBackup);
  return value.isString() ? value.asString() : std::string();
}

Status backupsList(core::RequestEvent& e) {
  auto opened = e.App->NewBackupsFilesystem();
  if (!opened) return fail(e.BadRequestError(kBackupFsFailed, opened.error()));
  BackupStorage storage(std::move(*opened));
  storage.fs->SetContext(filesystem::blob::Context::WithTimeout({}, kBackupShortTimeout));

  auto objects = storage.fs->List("");
  if (!objects) {
    std::string message = "Failed to retrieve backup items. Raw error: \n";
    message += objects.error().message();
    return fail(e.BadRequestError(message, objects.error()));
  }
  Any::List plain;
  json::Writer w;
  w.beginArray();
  for (const auto& object : *objects) {
    // Only what the routes below take: every key listed can be downloaded,
    // restored and deleted. Other files of the storage (put there by hand,
    // or by something else sharing a bucket) are no backups of this app.
    if (!isValidBackupKey(object.Key)) continue;
    const std::string modified =
        types::DateTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(object.ModTime)).String();
    w.beginObject();
    w.key("modified");
    w.string(modified);
    w.key("key");
    w.string(object.Key);
    w.key("size");
    w.integer(object.Size);
    w.endObject();
    plain.push_back(
        Any(Any::Map{{"modified", Any(modified)}, {"key", Any(object.Key)}, {"size", Any(object.Size)}}));
  }
  w.endArray();
  return e.JSON(200, orderedJSON(w.take(), Any(std::move(plain))));
}

struct BackupCreateForm final : router::BindDestination {
  std::string Name;
  void DescribeFields(router::FormFields& f) override { f.Field("name", "", Name); }
};

std::optional<Error> validateBackupCreateName(core::App& app, const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (textfmt::runeCount(name) > kBackupNameMaxLength) {
    return validation::newError(
        "validation_length_out_of_range", "the length must be between {{.min}} and {{.max}}",
        Any::Map{{"min", Any(1)}, {"max", Any(static_cast<int64_t>(kBackupNameMaxLength))}});
  }
  if (!RE2::FullMatch(name, backupNameRegex())) {
    return validation::newError("validation_match_invalid", "must be in a valid format");
  }
  auto opened = app.NewBackupsFilesystem();
  if (!opened) return validation::newError("validation_invalid_value", "Invalid value.");
  BackupStorage storage(std::move(*opened));
  auto exists = storage.fs->Exists(name);
  if (!exists || *exists) {
    return validation::newError("validation_backup_name_exists", "The backup file name is invalid or already exists.");
  }
  return std::nullopt;
}

Status backupCreate(core::RequestEvent& e) {
  if (backupBusy(*e.App)) return fail(e.BadRequestError(kBackupBusy));
  BackupCreateForm form;
  if (auto st = e.BindBody(form); !st) {
    return fail(e.BadRequestError(kLoadFailedMessage, st.error()));
  }
  if (auto err = validateBackupCreateName(*e.App, form.Name)) {
    validation::Errors errs;
    errs.set("name", *err);
    return fail(e.BadRequestError(kValidationFailedMessage, *errs.toError()));
  }
  if (auto st = e.App->CreateBackup(core::Context::background(), form.Name); !st) {
    if (is(st.error(), core::ErrBackupBusy)) return fail(e.BadRequestError(kBackupBusy, st.error()));
    // A handler's own answer stands.
    if (as<router::ApiError>(st.error())) return fail(st.error());
    // Nothing else is the client's doing: the archive or the storage
    // failed (507 when the disk is full).
    return fail(e.InternalServerError("Failed to create backup.", st.error()));
  }
  return e.NoContent(204);
}

// A copy of an upload on the data directory's file system, owner-only,
// removed when done: the archive's declared size is checked on it and the
// storage reads it from there.
class UploadCopy {
 public:
  static Result<std::unique_ptr<UploadCopy>> make(core::App& app, const filesystem::File& file) {
    // In a directory of this process's own, which the start of another
    // process leaves alone while this one lives.
    QS_ASSIGN_OR_RETURN(auto work, core::OwnedWorkDir::make(app.DataDir()));
    std::string path = osutils::JoinPath(work->path(), "qs_upload_XXXXXX");
    const int fd = ::mkstemp(path.data());
    if (fd < 0) return fail(osutils::detail::sysError("createtemp", path, errno));
    ::close(fd);
    auto copy = std::unique_ptr<UploadCopy>(new UploadCopy(path, std::move(work)));
    if (!file.Reader) return fail("the uploaded file has no content");
    QS_ASSIGN_OR_RETURN(auto in, file.Reader->Open());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << in->rdbuf();
    out.flush();
    if (!out) {
      const int err = errno;
      return fail(osutils::detail::sysError("write", path, err != 0 ? err : EIO));
    }
    return copy;
  }
  UploadCopy(const UploadCopy&) = delete;
  UploadCopy& operator=(const UploadCopy&) = delete;
  ~UploadCopy() { ::unlink(path_.c_str()); }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  UploadCopy(std::string path, std::unique_ptr<core::OwnedWorkDir> dir) : path_(std::move(path)), dir_(std::move(dir)) {}
  std::string path_;
  std::unique_ptr<core::OwnedWorkDir> dir_;
};

bool sameFileSystem(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The room an uploaded archive has to be extracted in later: the free space
// of the data directory's file system now, plus what this very request
// holds there and gives back when it ends (its spooled body and its file
// part, when they were spooled to that file system). The copy made for the
// check is not counted: the stored archive takes its place.
Result<uint64_t> roomForExtraction(core::App& app, const router::Request& request, const filesystem::File& file) {
  QS_ASSIGN_OR_RETURN(uint64_t room, archive::FreeSpace(app.DataDir()));
  if (sameFileSystem(router::BodyTempDir(), app.DataDir())) {
    if (file.Size > router::kBodyMemoryThreshold) room += static_cast<uint64_t>(file.Size);
    if (request.ContentLength > router::kBodyMemoryThreshold) room += static_cast<uint64_t>(request.ContentLength);
  }
  return room;
}

// The field error of an uploaded archive that cannot be restored later, or
// none: each names the file and says what is wrong with it.
std::optional<Error> checkUploadedArchive(core::App& app, const router::Request& request,
                                          const filesystem::File& file, const std::string& copyPath) {
  const std::string name = textfmt::quote(file.OriginalName);
  // What a restore leaves in place (the request log's reserve that older
  // archives hold among them) is never extracted.
  auto declared = archive::DeclaredSize(copyPath, core::restoreExclude());
  if (!declared) {
    return validation::newError("validation_invalid_archive",
                                name + " is not a readable zip archive: " + declared.error().message());
  }
  auto room = roomForExtraction(app, request, file);
  if (!room) {
    return validation::newError("validation_backup_too_large",
                                "cannot tell whether " + name + " fits: " + room.error().message());
  }
  if (*declared > *room) {
    return validation::newError("validation_backup_too_large",
                                name + " needs " + std::to_string(*declared) + " bytes once extracted but only " +
                                    std::to_string(*room) + " bytes are free in the data directory");
  }
  return std::nullopt;
}

Status backupUpload(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(filesystem::SystemPtr opened, e.App->NewBackupsFilesystem());
  BackupStorage storage(std::move(opened));

  filesystem::FilePtr file;
  auto files = e.FindUploadedFiles("file");
  if (files && !files->empty()) {
    file = files->front();
  } else if (!files && !is(files.error(), router::ErrMissingFile) && !is(files.error(), router::ErrNotMultipart) &&
             !is(files.error(), router::ErrMissingBoundary)) {
    // The body could not be received (a full disk, a cut connection):
    // that, not a missing field, is what the client must hear.
    return fail(e.BadRequestError("Failed to receive the uploaded file: " + files.error().message(), files.error()));
  }

  std::unique_ptr<UploadCopy> copy;
  std::optional<Error> copyFailure;
  const auto fieldError = [&]() -> std::optional<Error> {
    if (!file) return validation::newError("validation_required", "cannot be blank");
    if (auto err = validators::UploadedFileMimeType({"application/zip"})(filesystem::fileToAny(file))) return err;
    if (!isValidBackupKey(file->OriginalName)) {
      return validation::newError("validation_match_invalid", "must be in a valid format");
    }
    auto exists = storage.fs->Exists(file->OriginalName);
    if (!exists || *exists) {
      return validation::newError("validation_backup_name_exists",
                                  "Backup file with the specified name already exists.");
    }
    auto made = UploadCopy::make(*e.App, *file);
    if (!made) {
      copyFailure = made.error();
      return std::nullopt;
    }
    copy = std::move(*made);
    return checkUploadedArchive(*e.App, *e.Request, *file, copy->path());
  }();
  if (copyFailure) {
    // The server's storage, not the archive, failed (507 on a full disk).
    return fail(e.InternalServerError("Failed to store the uploaded backup.", *copyFailure));
  }
  if (fieldError) {
    validation::Errors errs;
    errs.set("file", *fieldError);
    return fail(e.BadRequestError(kValidationFailedMessage, *errs.toError()));
  }

  auto stored = filesystem::NewFileFromPath(copy->path(), file->OriginalName);
  Status uploaded = stored ? storage.fs->UploadFile(**stored, file->OriginalName) : Status(fail(stored.error()));
  if (!uploaded) return fail(e.InternalServerError("Failed to upload backup.", uploaded.error()));
  return e.NoContent(204);
}

Status backupDownload(core::RequestEvent& e) {
  std::string token;
  const auto& query = e.Request->Query();
  if (auto it = query.find("token"); it != query.end() && !it->second.empty()) token = it->second.front();

  auto record = e.App->FindAuthRecordByToken(token, {"file"});
  if (!record) return fail(e.ForbiddenError(kBackupForbidden, record.error()));
  if (!*record) return fail(e.ForbiddenError(kBackupForbidden));
  if ((*record)->Collection()->Name != core::kSuperusersCollectionName) return fail(e.ForbiddenError(kBackupForbidden));
  const auto settings = e.App->Settings();
  const std::vector<std::string> allowed = settings ? settings->superuserIPs() : std::vector<std::string>{};
  if (!allowed.empty() && !isIPInList(allowed, e.RealIP())) return fail(e.ForbiddenError(kBackupForbidden));

  auto opened = e.App->NewBackupsFilesystem();
  if (!opened) return fail(e.InternalServerError(kBackupFsFailed, opened.error()));
  BackupStorage storage(std::move(*opened));
  storage.fs->SetContext(filesystem::blob::Context::WithTimeout({}, kBackupLongTimeout));

  const std::string key = e.Request->PathValue("key");
  if (!isValidBackupKey(key)) return fail(e.NotFoundError(""));
  return filesystem::serve::Serve(*storage.fs, *e.Response, *e.Request, key, osutils::BaseName(key));
}

Status backupDelete(core::RequestEvent& e) {
  auto opened = e.App->NewBackupsFilesystem();
  if (!opened) return fail(e.InternalServerError(kBackupFsFailed, opened.error()));
  BackupStorage storage(std::move(*opened));
  storage.fs->SetContext(filesystem::blob::Context::WithTimeout({}, kBackupShortTimeout));

  const std::string key = e.Request->PathValue("key");
  if (!key.empty() && key == activeBackupName(*e.App)) {
    return fail(e.BadRequestError("The backup is currently being used and cannot be deleted."));
  }
  Status deleted = isValidBackupKey(key) ? storage.fs->Delete(key)
                                         : Status(fail("invalid backup file name " + textfmt::quote(key)));
  if (!deleted) {
    std::string message = "Invalid or already deleted backup file. Raw error: \n";
    message += deleted.error().message();
    return fail(e.BadRequestError(message, deleted.error()));
  }
  return e.NoContent(204);
}

Status backupRestore(core::RequestEvent& e) {
  const std::string key = e.Request->PathValue("key");
  // Taken before anything is answered, in one step with the busy check: of
  // two restores asked together exactly one runs, and the other is refused.
  auto claim = core::BackupClaim::take(*e.App, key);
  if (!claim) return fail(e.BadRequestError(kBackupBusy));
  {
    auto opened = e.App->NewBackupsFilesystem();
    if (!opened) return fail(e.InternalServerError(kBackupFsFailed, opened.error()));
    BackupStorage storage(std::move(*opened));
    storage.fs->SetContext(filesystem::blob::Context::WithTimeout({}, kBackupShortTimeout));
    if (!isValidBackupKey(key)) return fail(e.BadRequestError("Missing or invalid backup file."));
    auto exists = storage.fs->Exists(key);
    if (!exists || !*exists) return fail(e.BadRequestError("Missing or invalid backup file."));
  }

  // The answer waits for the archive's checks (extraction included), so an
  // archive the restored start could not open is refused here rather than
  // only in the log; the restore waits for the answer to get out before it
  // swaps. An archive whose checks take longer is answered 204 all the same
  // and restored (or refused in the log) once they end.
  auto watch = core::RestoreCheckWatch::expect(std::chrono::milliseconds(restoreDelayMs().load()));
  auto held = std::make_shared<core::BackupClaim>(std::move(*claim));
  routine::FireAndForget([app = e.App, key, watch, held] {
    watch->reportFromThisThread();
    // On success the process restarts and this never returns.
    if (auto st = core::restoreClaimedBackup(app, std::move(*held), core::Context::withTimeout(kBackupLongTimeout),
                                             key);
        !st) {
      app->Logger().Error("Failed to restore backup", {{"key", key}, {"error", st.error()}});
    }
  });
  if (auto checked = watch->wait(kRestoreCheckWait); checked && !*checked) {
    return fail(e.BadRequestError("The backup cannot be restored: " + checked->error().message(), checked->error()));
  }
  return e.NoContent(204);
}

}  // namespace admin_ops_detail

bool isValidBackupKey(std::string_view key) {
  if (key.starts_with(core::kAutoBackupNamePrefix)) key.remove_prefix(core::kAutoBackupNamePrefix.size());
  return RE2::FullMatch(key, admin_ops_detail::backupNameRegex());
}

std::chrono::milliseconds setBackupRestoreDelay(std::chrono::milliseconds delay) {
  return std::chrono::milliseconds(admin_ops_detail::restoreDelayMs().exchange(delay.count()));
}

void bindBackupApi(const core::AppPtr&, router::RouterGroup<core::RequestEvent>& api) {
  namespace detail = admin_ops_detail;
  auto& group = api.Group("/backups");
  group.GET("", detail::backupsList).Bind(RequireSuperuserAuth());
  group.POST("", detail::backupCreate).Bind(RequireSuperuserAuth());
  group.POST("/upload", detail::backupUpload).Bind(BodyLimit(0), RequireSuperuserAuth());
  group.GET("/{key}", detail::backupDownload);
  group.DELETE("/{key}", detail::backupDelete).Bind(RequireSuperuserAuth());
  group.POST("/{key}/restore", detail::backupRestore).Bind(RequireSuperuserAuth());
}

}  // namespace qs::apis
