#pragma once

// Schema changes as named up/down steps, and the ordered lists that collect
// them: the system list (the framework's own schema) and the application
// list (the program's own packages). Both are filled while the program
// starts, before any command runs, and only read afterwards; they carry no
// lock.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::core {

class App;
class MigrationsRunner;

// An up or down step; receives the app bound to the runner's transactions.
using MigrationFunc = std::function<Status(App& txApp)>;
// Asked for a migration that is already journaled: true applies it again.
using ReapplyConditionFunc =
    std::function<Result<bool>(App& txApp, MigrationsRunner& runner, const std::string& file)>;

struct Migration {
  MigrationFunc Up;    // may be empty: nothing to apply
  MigrationFunc Down;  // may be empty: reverting only removes the journal row
  // The unique name and journal key, by convention the base name of the
  // file that defines the migration ("1640988000_init").
  std::string File;
  ReapplyConditionFunc ReapplyCondition;  // may be empty
};

// Registration without a file name. Names are the journal keys and the
// order of application, and C++ has no registering source file to take one
// from, so a nameless migration is refused.
inline constexpr Sentinel ErrMigrationFileRequired{"a migration needs a file name"};

// Migrations kept in ascending byte order of File; equal names keep their
// registration order. Copies of a list share the (immutable) migrations.
class MigrationsList {
 public:
  // The migration at `index`; the index must lie within the list.
  [[nodiscard]] const Migration& Item(size_t index) const { return *items_[index]; }
  [[nodiscard]] const std::vector<std::shared_ptr<const Migration>>& Items() const { return items_; }
  [[nodiscard]] size_t size() const { return items_.size(); }

  // Adds a prepared migration, re-apply condition included. Fails with
  // ErrMigrationFileRequired (the list unchanged) when File is empty.
  [[nodiscard]] Status Add(Migration m);
  // Adds a migration from its two steps and its name; never sets a re-apply
  // condition. Fails like Add on an empty name.
  [[nodiscard]] Status Register(MigrationFunc up, MigrationFunc down, std::string file);
  // Registers every migration of `other`, in its order, by its Up, Down and
  // File; re-apply conditions are not carried over.
  void Copy(const MigrationsList& other);

 private:
  std::vector<std::shared_ptr<const Migration>> items_;
};

// The process-wide lists.
[[nodiscard]] MigrationsList& SystemMigrations();
[[nodiscard]] MigrationsList& AppMigrations();

}  // namespace qs::core
