// The uploads of a create or update, stored ahead of its write transaction
// and removed again when the request does not keep them.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "framework/apis/record_crud_detail.h"
#include "framework/core/app.h"
#include "framework/core/field_file.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/sqldb/wal_sync.h"

namespace qs::apis::records_detail {

namespace {

// The stored uploads that the record's stored row does not list: all of
// them when the row is gone; none when it cannot be read (kept rather than
// lost; the failure is logged).
std::vector<std::string> unlistedUploads(core::App& app, const StoredUploads& stored) {
  auto record = app.FindRecordById(stored.collection, stored.recordId);
  if (!record) {
    if (is(record.error(), sqldb::ErrNoRows)) return stored.names;
    app.Logger().Warn("Failed to read the record of the new uploaded files; they stay in the storage",
                      {{"error", record.error()}, {"dir", stored.dir}});
    return {};
  }
  // Names are gathered over all file fields because StoredUploads does not say which field an
  // upload belongs to. With uploads a.txt and b.txt and a row listing only a.txt, the result is
  // b.txt.
  std::vector<std::string> listed;
  for (const auto& field : stored.collection->Fields) {
    if (field->Type() != core::kFieldTypeFile) continue;
    for (auto& name : (*record)->GetStringSlice(field->GetName())) listed.push_back(std::move(name));
  }
  std::vector<std::string> out;
  for (const auto& name : stored.names) {
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) out.push_back(name);
  }
  return out;
}

void removeUploads(core::App& app, const std::string& dir, const std::vector<std::string>& names) {
  if (names.empty()) return;
  auto storage = app.NewFilesystem();
  if (!storage) {
    app.Logger().Warn("Failed to cleanup the new uploaded files of a record write that did not keep them",
                      {{"error", storage.error()}});
    return;
  }
  Any::List left;
  for (const auto& name : names) {
    // A file that is already gone counts as removed; any other failure is collected, so one bad
    // file does not stop the rest.
    if (auto st = (*storage)->Delete(dir + "/" + name); !st && !is(st.error(), filesystem::ErrNotFound)) {
      left.emplace_back(name);
    }
  }
  // The directory goes only when no deletion failed and it is empty: on an update it may still
  // hold the record's earlier files.
  if (!left.empty()) {
    app.Logger().Warn("Failed to cleanup the new uploaded files of a record write that did not keep them",
                      {{"failedToDelete", Any(std::move(left))}});
  } else if ((*storage)->IsEmptyDir(dir)) {
    (void)(*storage)->Delete(dir);
  }
  (void)(*storage)->Close();
}

void removeStoredUploads(core::App& app, const StoredUploads& stored) { removeUploads(app, stored.dir, stored.names); }

}  // namespace

void StoredUploads::noteSaved(const core::Record& record) const {
  if (names.empty() || !collection || !record.Collection()) return;
  // A request hook may have put another record in the event, so both ids must match the directory
  // the files went to. The flag is set through a pointer, which lets the copy captured by handOver
  // before the save see it.
  if (record.Collection()->Id == collection->Id && record.Id == recordId) *saved = true;
}

Result<StoredUploads> storeUploadsAhead(core::App& app, const core::CollectionConstPtr& collection,
                                        std::string_view recordId, UploadedFiles& uploads) {
  StoredUploads stored;
  stored.collection = collection;
  stored.recordId = std::string(recordId);
  // Collection id "c1", record id "r1" and file "a.txt" give "c1/r1/a.txt".
  stored.dir = collection->Id + "/" + stored.recordId;
  if (uploads.empty()) return stored;
  QS_ASSIGN_OR_RETURN(auto storage, app.NewFilesystem());
  for (auto& [key, files] : uploads) {
    for (auto& file : files) {
      // StoredAt is set on a copy, and the caller's entry is replaced only once the upload
      // succeeded.
      auto copy = std::make_shared<filesystem::File>(*file);
      copy->StoredAt = stored.dir + "/" + copy->Name;
      if (auto st = storage->UploadFile(*copy, copy->StoredAt); !st) {
        (void)storage->Close();
        // At this point names holds just the files written before the failing one.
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

// Covers each return before handOver, such as a rule that refuses the request: checkThenWrite
// hands over only after its checks stand, right before the save.
HeldUploads::~HeldUploads() {
  if (!handedOver_) removeStoredUploads(app_, stored_);
}

void HeldUploads::handOver(core::App& tx) {
  handedOver_ = true;
  const auto info = tx.TxInfo();
  if (stored_.names.empty() || !info) return;
  // Weak, since the callback is registered on this same object and a shared pointer would make it
  // keep itself alive.
  std::weak_ptr<core::TxAppInfo> weak = info;
  info->OnComplete([weak, stored = stored_](const std::optional<Error>& txErr) -> Status {
    if (!txErr && *stored.saved) return ok();
    // Committed but not synced: the row may be there and name them; if a
    // recovery drops it, the orphan sweep takes them.
    if (txErr && is(*txErr, sqldb::ErrNotDurable)) return ok();
    const auto i = weak.lock();
    auto root = i ? i->parent() : nullptr;
    if (!root) return ok();
    // After a rollback every new file goes without a look at the row; after a commit with no noted
    // save, the row decides which names stay.
    if (txErr) {
      removeStoredUploads(*root, stored);
    } else {
      removeUploads(*root, stored.dir, unlistedUploads(*root, stored));
    }
    return ok();
  });
}

}  // namespace qs::apis::records_detail
