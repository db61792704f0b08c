#pragma once

// What a logger writes through. Handlers are shared (a derived handler
// keeps the one it came from alive), so they are always owned by a
// std::shared_ptr and may hand out themselves.

#include <memory>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/logger/attr.h"
#include "framework/tools/logger/level.h"
#include "framework/tools/logger/record.h"

namespace qs::logger {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;

  // Whether records of `level` are handled at all; loggers ask first so a
  // disabled level costs nothing more.
  [[nodiscard]] virtual bool Enabled(Level level) const = 0;
  // Handles one record that passed Enabled.
  [[nodiscard]] virtual Status Handle(Record record) = 0;
  // A handler that adds `attrs` to every record (this one when empty).
  [[nodiscard]] virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  // A handler that nests every later attribute under `name` (this one when
  // the name is empty).
  [[nodiscard]] virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

}  // namespace qs::logger
