#include "framework/core/orphan_files.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/filesystem/blob/errors.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"

namespace qs::core {

// One per data directory: a restore holds it alone, a batch of a sweep
// that deletes holds it shared.
struct OrphanedFilesSweepGate {
  std::shared_mutex mu;
  std::atomic<uint64_t> restores{0};  // holds made so far
};

namespace {

// How long a batch waits for a connection of its own to read on.
constexpr auto kSnapshotWait = std::chrono::seconds(30);

std::shared_ptr<OrphanedFilesSweepGate> gateOf(const std::string& dataDir) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<OrphanedFilesSweepGate>, std::less<>> gates;  // guarded by mu
  std::lock_guard lock(mu);
  auto& gate = gates[dataDir];
  if (!gate) gate = std::make_shared<OrphanedFilesSweepGate>();
  return gate;
}

// The file fields of a collection, by id and name: a rename, a removal or
// a new file field changes them.
using FileFields = std::vector<std::pair<std::string, std::string>>;

FileFields fileFieldsOf(const Collection& c) {
  FileFields fields;
  for (const auto& f : c.Fields) {
    if (f->Type() == "file") fields.emplace_back(f->GetId(), f->GetName());
  }
  return fields;
}

// What the collections were when the sweep began: by id, null for a view.
using Schema = std::map<std::string, std::optional<FileFields>, std::less<>>;

Schema schemaOf(const std::vector<CollectionPtr>& collections) {
  Schema schema;
  for (const auto& c : collections) {
    schema.emplace(c->Id, c->IsView() ? std::nullopt : std::optional<FileFields>(fileFieldsOf(*c)));
  }
  return schema;
}

// The stored name a key under a record directory stands for: the file
// itself, or the file whose thumbnail it is; "" for another shape.
std::string fileOfKey(std::string_view rest) {
  constexpr std::string_view kThumbs = "thumbs_";
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(rest);
  if (rest.starts_with(kThumbs) && rest.find('/', slash + 1) == std::string_view::npos) {
    return std::string(rest.substr(kThumbs.size(), slash - kThumbs.size()));
  }
  return "";
}

// The old keys of some record directories of one top-level directory,
// with the stored name each stands for.
struct Batch {
  std::string top;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> records;
};

// What the durable state says a record directory's row names; nullopt:
// not known (the directory is left alone).
using Named = std::map<std::string, std::optional<std::set<std::string>>>;

class Sweeper {
 public:
  Sweeper(BaseApp& app, filesystem::System& fs, const OrphanedFilesSweepOptions& opts, Schema schema,
          OrphanedFilesSweep& out)
      : app_(app), fs_(fs), opts_(opts), schema_(std::move(schema)), out_(out), gate_(gateOf(app.DataDir())),
        restores_(gate_->restores.load()) {}

  // Sweeps one batch; false when the sweep must stop.
  bool sweep(Batch& batch) {
    if (batch.records.empty()) return true;
    bool go = sweepLocked(batch);
    batch.records.clear();
    if (opts_.afterBatch) opts_.afterBatch();
    return go;
  }

 private:
  bool sweepLocked(const Batch& batch) {
    std::shared_lock hold(gate_->mu);
    if (gate_->restores.load() != restores_) {
      return stop(Error("a restore began while the stored files were swept; the sweep stopped"));
    }
    auto named = namedBy(batch);
    if (!named) {
      out_.failures.push_back(Error::wrap("read the records of " + batch.top, named.error()));
      return true;  // the next batch may be read
    }
    // What the read saw must outlive a power cut before a file goes on its
    // word: every commit made before it began is waited for.
    if (auto durable = app_.WaitDataDurable(); !durable) {
      return stop(Error::wrap("the sweep of stored files stopped", durable.error()));
    }
    for (const auto& [recordId, keys] : batch.records) {
      const auto& names = (*named)[recordId];
      if (!names) continue;
      removeUnnamed(batch.top + "/" + recordId, keys, *names);
    }
    if (noCollection_ && fs_.IsEmptyDir(batch.top)) (void)fs_.Delete(batch.top);
    return true;
  }

  bool stop(Error err) {
    out_.stopped = true;
    out_.failures.push_back(std::move(err));
    return false;
  }

  // The collection of the batch and the rows of its records, read in one
  // read transaction.
  Result<Named> namedBy(const Batch& batch) {
    Named named;
    for (const auto& [recordId, keys] : batch.records) named[recordId] = std::set<std::string>{};

    QS_ASSIGN_OR_RETURN(AppPtr snapshot, app_.DataReadSnapshot(std::chrono::steady_clock::now() + kSnapshotWait));
    QS_ASSIGN_OR_RETURN(auto collections, snapshot->FindAllCollections());
    CollectionPtr collection;
    for (auto& c : collections) {
      if (c->Id == batch.top) collection = c;
    }
    const auto began = schema_.find(batch.top);
    const bool knownThen = began != schema_.end();
    noCollection_ = !collection && !knownThen;
    if (!collection) {
      // A directory of no collection names nothing, unless the collection
      // was there when the sweep began (deleted meanwhile: the next sweep).
      if (knownThen) unknownAll(named);
      return named;
    }
    if (collection->IsView() || !knownThen || !began->second || *began->second != fileFieldsOf(*collection)) {
      unknownAll(named);
      return named;
    }
    const FileFields& fields = *began->second;
    if (fields.empty()) return named;  // a collection without file fields names no file

    QS_ASSIGN_OR_RETURN(auto q, snapshot->RecordQuery(collection));
    std::vector<sqldb::Value> ids;
    ids.reserve(batch.records.size());
    for (const auto& [recordId, keys] : batch.records) ids.emplace_back(recordId);
    q.AndWhere(sqldb::In(collection->Name + ".id", std::move(ids)));
    QS_ASSIGN_OR_RETURN(auto rows, q.All());
    for (const sqldb::Row& row : rows) {
      const std::string id = row["id"].toText();
      auto it = named.find(id);
      if (it == named.end()) continue;
      bool complete = true;
      for (const auto& [fieldId, name] : fields) complete = complete && row.get(name) != nullptr;
      auto record = complete ? newRecordFromRow(collection, row) : Result<RecordPtr>(fail("incomplete row"));
      if (!record) {
        it->second.reset();  // a row we cannot read names what we cannot tell
        continue;
      }
      for (const auto& [fieldId, name] : fields) {
        for (auto& file : (*record)->GetStringSlice(name)) it->second->insert(std::move(file));
      }
    }
    return named;
  }

  static void unknownAll(Named& named) {
    for (auto& [id, names] : named) names.reset();
  }

  void removeUnnamed(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& keys,
                     const std::set<std::string>& names) {
    std::set<std::string> emptied;
    for (const auto& [key, name] : keys) {
      if (names.contains(name)) continue;
      if (auto st = fs_.Delete(key); !st && !is(st.error(), filesystem::ErrNotFound)) {
        out_.failures.push_back(st.error());
        continue;
      }
      ++out_.removed;
      emptied.insert(key.substr(0, key.rfind('/')));
    }
    // The directories a local storage keeps for them, when nothing else
    // is left there (a directory that is not empty stays).
    emptied.insert(dir);
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
      if (fs_.IsEmptyDir(*it)) (void)fs_.Delete(*it);
    }
  }

  BaseApp& app_;
  filesystem::System& fs_;
  const OrphanedFilesSweepOptions& opts_;
  const Schema schema_;
  OrphanedFilesSweep& out_;
  std::shared_ptr<OrphanedFilesSweepGate> gate_;
  const uint64_t restores_;
  bool noCollection_ = false;  // the batch's directory is of no collection
};

// The storage's keys in key order, each old one of the shape
// <top>/<record>/<file> (or a thumbnail of it) put into batches.
void sweepStorage(filesystem::System& fs, Sweeper& sweeper, const OrphanedFilesSweepOptions& opts,
                  filesystem::blob::Time cutoff, OrphanedFilesSweep& out) {
  auto it = fs.bucket().List({});
  Batch batch;
  while (true) {
    auto o = it.Next(fs.context());
    if (!o) {
      if (!filesystem::blob::isEOF(o.error())) {
        out.stopped = true;
        out.failures.push_back(Error::wrap("list the stored files", o.error()));
        return;
      }
      break;
    }
    if (o->IsDir || o->ModTime == filesystem::blob::Time{} || o->ModTime > cutoff) continue;
    const std::string_view key = o->Key;
    const size_t first = key.find('/');
    if (first == 0 || first == std::string_view::npos) continue;
    const size_t second = key.find('/', first + 1);
    if (second == first + 1 || second == std::string_view::npos) continue;
    std::string name = fileOfKey(key.substr(second + 1));
    if (name.empty()) continue;
    const std::string_view top = key.substr(0, first);
    std::string record(key.substr(first + 1, second - first - 1));
    if (batch.top != top || (batch.records.size() >= opts.recordsPerBatch && !batch.records.contains(record))) {
      if (!sweeper.sweep(batch)) return;
      batch.top = std::string(top);
    }
    batch.records[std::move(record)].emplace_back(std::move(o->Key), std::move(name));
  }
  (void)sweeper.sweep(batch);
}

}  // namespace

OrphanedFilesSweepHold::OrphanedFilesSweepHold(App& app) : gate_(gateOf(app.DataDir())) {
  gate_->mu.lock();
  gate_->restores.fetch_add(1);
}

OrphanedFilesSweepHold::~OrphanedFilesSweepHold() { gate_->mu.unlock(); }

OrphanedFilesSweep sweepOrphanedFiles(App& app, const OrphanedFilesSweepOptions& opts) {
  OrphanedFilesSweep out;
  auto* base = dynamic_cast<BaseApp*>(&app);
  if (!base) {
    out.stopped = true;
    out.failures.push_back(Error("the stored files are swept for a whole app only"));
    return out;
  }
  auto collections = app.FindAllCollections();
  if (!collections) {
    out.stopped = true;
    out.failures.push_back(collections.error());
    return out;
  }
  auto fs = app.NewFilesystem();
  if (!fs) {
    out.stopped = true;
    out.failures.push_back(fs.error());
    return out;
  }
  const filesystem::blob::Time cutoff = std::chrono::system_clock::now() - opts.minAge;
  Sweeper sweeper(*base, **fs, opts, schemaOf(*collections), out);
  sweepStorage(**fs, sweeper, opts, cutoff, out);
  (void)(*fs)->Close();
  return out;
}

void removeStaleTempFiles(App& app) {
  for (const char* dir : {"storage", "backups"}) {
    const std::string path = (std::filesystem::path(app.DataDir()) / dir).string();
    auto removed = filesystem::RemoveStaleLocalTempFiles(path);
    if (!removed) {
      app.Logger().Warn("Failed to remove the temporary files of interrupted writes",
                        {{"dir", path}, {"error", removed.error()}});
    } else if (*removed > 0) {
      app.Logger().Info("Removed the temporary files of interrupted writes",
                        {{"dir", path}, {"count", static_cast<int64_t>(*removed)}});
    }
  }
}

void registerOrphanedFilesSweep(App& app) {
  // Looked at every minute, run when an hour has passed since the last
  // run of this process, so the first comes a minute after the cron
  // starts (as the app serves) and none overlaps another.
  struct State {
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
    bool ran = false;
  };
  auto state = std::make_shared<State>();
  std::weak_ptr<App> weak = sharedApp(app);
  app.Cron().MustAdd("__qsOrphanedFilesSweep__", "* * * * *", [weak, state] {
    std::unique_lock lock(state->mu, std::try_to_lock);
    if (!lock) return;
    const auto now = std::chrono::steady_clock::now();
    if (state->ran && now - state->last < std::chrono::hours(1)) return;
    auto a = weak.lock();
    if (!a) return;
    state->ran = true;
    state->last = now;
    removeStaleTempFiles(*a);
    const OrphanedFilesSweep swept = sweepOrphanedFiles(*a);
    if (swept.removed > 0) {
      a->Logger().Info("Removed stored files that no record names", {{"count", static_cast<int64_t>(swept.removed)}});
    }
    if (auto joined = Error::join(swept.failures)) {
      a->Logger().Warn("Failed to sweep the stored files that no record names", {{"error", *joined}});
    }
  });
}

}  // namespace qs::core
