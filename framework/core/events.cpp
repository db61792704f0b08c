#include "framework/core/events.h"

namespace qs::core {

std::vector<std::string> RecordEvent::Tags() const {
  if (!Record) return {};
  return Record->HookTags();
}

std::vector<std::string> CollectionEvent::Tags() const {
  if (!Collection) return {};
  return {Collection->Id, Collection->Name};
}

}  // namespace qs::core
