#include "framework/core/orphan_files.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/sqldb/builder.h"

namespace qs::core {
namespace {

bool hasFileField(const Collection& c) {
  for (const auto& f : c.Fields) {
    if (f->Type() == "file") return true;
  }
  return false;
}

// The names the stored row of the record directory holds in its file
// fields; none when there is no row.
Result<std::set<std::string>> namedFiles(App& app, const CollectionPtr& c, const std::string& recordId) {
  std::set<std::string> names;
  auto record = app.FindRecordById(c, recordId);
  if (!record) {
    if (is(record.error(), sqldb::ErrNoRows)) return names;
    return fail(record.error());
  }
  for (const auto& f : c->Fields) {
    if (f->Type() != "file") continue;
    for (auto& name : (*record)->GetStringSlice(f->GetName())) names.insert(std::move(name));
  }
  return names;
}

// The stored name a key under a record directory stands for: the file
// itself, or the file whose thumbnail it is; "" for another shape.
std::string fileOfKey(std::string_view rest) {
  constexpr std::string_view kThumbs = "thumbs_";
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(rest);
  if (rest.starts_with(kThumbs)) return std::string(rest.substr(kThumbs.size(), slash - kThumbs.size()));
  return "";
}

void sweepCollection(App& app, filesystem::System& fs, const CollectionPtr& c, filesystem::blob::Time cutoff,
                     OrphanedFilesSweep& out) {
  const std::string base = c->Id + "/";
  auto objects = fs.List(base);
  if (!objects) {
    out.failures.push_back(Error::wrap("list " + base, objects.error()));
    return;
  }
  // Record id -> the old keys under it, with the stored name each stands for.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> old;
  for (const auto& o : *objects) {
    if (o.IsDir || o.ModTime == filesystem::blob::Time{} || o.ModTime > cutoff) continue;
    std::string_view rest = std::string_view(o.Key).substr(base.size());
    const size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) continue;
    std::string name = fileOfKey(rest.substr(slash + 1));
    if (name.empty()) continue;
    old[std::string(rest.substr(0, slash))].emplace_back(o.Key, std::move(name));
  }
  for (const auto& [recordId, keys] : old) {
    auto named = namedFiles(app, c, recordId);
    if (!named) {
      out.failures.push_back(named.error());
      continue;
    }
    std::set<std::string> emptied;
    for (const auto& [key, name] : keys) {
      if (named->contains(name)) continue;
      if (auto st = fs.Delete(key); !st && !is(st.error(), filesystem::ErrNotFound)) {
        out.failures.push_back(st.error());
        continue;
      }
      ++out.removed;
      const size_t cut = key.rfind('/');
      emptied.insert(key.substr(0, cut));
    }
    // The directories a local storage keeps for them, when nothing else
    // is left there (a directory that is not empty stays).
    emptied.insert(base + recordId);
    for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
      if (fs.IsEmptyDir(*it)) (void)fs.Delete(*it);
    }
  }
}

}  // namespace

OrphanedFilesSweep sweepOrphanedFiles(App& app, std::chrono::seconds minAge) {
  OrphanedFilesSweep out;
  auto collections = app.FindAllCollections();
  if (!collections) {
    out.failures.push_back(collections.error());
    return out;
  }
  auto fs = app.NewFilesystem();
  if (!fs) {
    out.failures.push_back(fs.error());
    return out;
  }
  const filesystem::blob::Time cutoff = std::chrono::system_clock::now() - minAge;
  for (const auto& c : *collections) {
    if (!c->IsView() && hasFileField(*c)) sweepCollection(app, **fs, c, cutoff, out);
  }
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
