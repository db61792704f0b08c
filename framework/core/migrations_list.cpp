#include "framework/core/migrations_list.h"

#include <algorithm>

namespace qs::core {

Status MigrationsList::Add(Migration m) {
  if (m.File.empty()) return fail(ErrMigrationFileRequired);
  // The list is always sorted, so inserting after the last equal-or-smaller
  // name is the stable sort of an append.
  auto pos = std::upper_bound(items_.begin(), items_.end(), m.File,
                              [](const std::string& file, const auto& item) { return file < item->File; });
  items_.insert(pos, std::make_shared<const Migration>(std::move(m)));
  return ok();
}

Status MigrationsList::Register(MigrationFunc up, MigrationFunc down, std::string file) {
  return Add(Migration{std::move(up), std::move(down), std::move(file), nullptr});
}

void MigrationsList::Copy(const MigrationsList& other) {
  for (const auto& m : other.items_) {
    // The names of `other` passed the same check when they were added.
    (void)Register(m->Up, m->Down, m->File);
  }
}

MigrationsList& SystemMigrations() {
  static MigrationsList list;
  return list;
}

MigrationsList& AppMigrations() {
  static MigrationsList list;
  return list;
}

}  // namespace qs::core
