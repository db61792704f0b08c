/*
 * Derives the tags of record and collection events from the data they hold at the time of the
 * call.
 */
#include "framework/core/events.h"

namespace qs::core {

std::vector<std::string> recordEventTags(const Record* record) {
  if (!record) return {};
  return record->HookTags();
}

std::vector<std::string> collectionEventTags(const Collection* collection) {
  std::vector<std::string> tags;
  if (!collection) return tags;
  if (!collection->Id.empty()) tags.push_back(collection->Id);
  if (!collection->Name.empty()) tags.push_back(collection->Name);
  return tags;
}

// An event with an empty pointer passes null here and so gets no tags.
std::vector<std::string> RecordEvent::Tags() const { return recordEventTags(Record.get()); }

std::vector<std::string> CollectionEvent::Tags() const { return collectionEventTags(Collection.get()); }

}  // namespace qs::core
