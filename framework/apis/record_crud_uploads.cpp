// An update's uploads, stored ahead of its write transaction and removed
// again when the update does not commit.

#include <memory>
#include <string>
#include <utility>

#include "framework/apis/record_crud_detail.h"
#include "framework/core/app.h"
#include "framework/tools/filesystem/system.h"

namespace qs::apis::records_detail {

Result<StoredUploads> storeUploadsAhead(core::App& app, const core::Collection& collection,
                                        std::string_view recordId, UploadedFiles& uploads) {
  StoredUploads stored;
  stored.dir = collection.Id + "/" + std::string(recordId);
  if (uploads.empty()) return stored;
  QS_ASSIGN_OR_RETURN(auto storage, app.NewFilesystem());
  for (auto& [key, files] : uploads) {
    for (auto& file : files) {
      auto copy = std::make_shared<filesystem::File>(*file);
      copy->StoredAt = stored.dir + "/" + copy->Name;
      if (auto st = storage->UploadFile(*copy, copy->StoredAt); !st) {
        (void)storage->Close();
        removeStoredUploads(app, stored);
        return fail(Error::wrap("failed to upload all files", st.error()));
      }
      stored.names.push_back(copy->Name);
      file = std::move(copy);
    }
  }
  (void)storage->Close();
  return stored;
}

void removeStoredUploads(core::App& app, const StoredUploads& stored) {
  if (stored.names.empty()) return;
  auto storage = app.NewFilesystem();
  if (!storage) {
    app.Logger().Warn("Failed to cleanup the new uploaded files of a failed record update",
                      {{"error", storage.error()}});
    return;
  }
  Any::List left;
  for (const auto& name : stored.names) {
    if (auto st = (*storage)->Delete(stored.dir + "/" + name); !st && !is(st.error(), filesystem::ErrNotFound)) {
      left.emplace_back(name);
    }
  }
  if (!left.empty()) {
    app.Logger().Warn("Failed to cleanup the new uploaded files of a failed record update",
                      {{"failedToDelete", Any(std::move(left))}});
  } else if ((*storage)->IsEmptyDir(stored.dir)) {
    (void)(*storage)->Delete(stored.dir);
  }
  (void)(*storage)->Close();
}

void removeStoredUploadsOnRollback(core::App& tx, StoredUploads stored) {
  const auto info = tx.TxInfo();
  if (stored.names.empty() || !info) return;
  std::weak_ptr<core::TxAppInfo> weak = info;
  info->OnComplete([weak, stored = std::move(stored)](const std::optional<Error>& txErr) -> Status {
    if (!txErr) return ok();
    const auto i = weak.lock();
    if (auto root = i ? i->parent() : nullptr) removeStoredUploads(*root, stored);
    return ok();
  });
}

}  // namespace qs::apis::records_detail
