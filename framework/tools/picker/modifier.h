#pragma once

// Value modifiers of the field picker ("title:excerpt(200,true)").

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::picker {

class Modifier {
 public:
  virtual ~Modifier() = default;
  [[nodiscard]] virtual qs::Result<Any> Modify(const Any& value) const = 0;
};

using ModifierFactoryFunc = std::function<qs::Result<std::shared_ptr<const Modifier>>(const std::vector<std::string>&)>;

// The factory registered under `name` ("excerpt"), or null.
[[nodiscard]] const ModifierFactoryFunc* FindModifierFactory(std::string_view name);

}  // namespace qs::picker
