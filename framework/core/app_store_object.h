#pragma once

// An object an app keeps for all its requests (a registry, a gate, a set
// of limiters) in its store: made by the first caller that asks for it,
// under the store's lock, and shared by every later one, the apps of its
// transactions included, since they share the store.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "framework/core/app.h"
#include "framework/tools/any/any.h"

namespace qs::core {

namespace app_store_detail {

template <class T>
class StoredObject final : public AnyObject {
 public:
  StoredObject(std::shared_ptr<T> v, std::string_view key) : value(std::move(v)), key_(key) {}
  [[nodiscard]] std::string_view typeName() const override { return "storedObject"; }
  [[nodiscard]] Any toAny() const override { return Any(); }
  [[nodiscard]] std::string toString() const override { return key_; }

  const std::shared_ptr<T> value;

 private:
  std::string key_;
};

}  // namespace app_store_detail

// The object of type T the app keeps under `key`, made by `make()` (which
// returns a std::shared_ptr<T>) when there is none. Null when the key holds
// something else; `make` runs under the store's lock, so it must not use
// the store.
template <class T, class Make>
[[nodiscard]] std::shared_ptr<T> AppStoreObject(App& app, std::string_view key, Make&& make) {
  const Any value = app.Store().GetOrSet(key, [&] {
    return Any(Any::Object(std::make_shared<const app_store_detail::StoredObject<T>>(make(), key)));
  });
  const auto* held = value.ifObject<app_store_detail::StoredObject<T>>();
  return held ? held->value : nullptr;
}

}  // namespace qs::core
