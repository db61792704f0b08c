#pragma once

// The collection system hooks, bound once per application object, and the
// view upkeep they share with the collection queries.

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"

namespace qs::core {

// Binds the collection bridges, the save/delete handlers and the cache
// handlers under "__qsCollectionSystemHook__".
void registerCollectionHooks(App& app);

[[nodiscard]] Status onCollectionSave(CollectionEvent& e);
[[nodiscard]] Status onCollectionSaveExecute(CollectionEvent& e);
[[nodiscard]] Status onCollectionDeleteExecute(CollectionEvent& e);

// The view query with its id column made a text column.
[[nodiscard]] Result<std::string> normalizeViewQueryId(App& app, std::string_view query);
// Saves again every view (but the skipped ids) whose derived fields changed.
[[nodiscard]] Status resaveViewsWithChangedFields(App& app, const std::vector<std::string>& skipIds);

}  // namespace qs::core
