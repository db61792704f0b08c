#pragma once

// A key/value map under a read/write lock, shared by reference wherever a
// map crosses threads: the app store, caches, rate limiters, realtime
// clients. Values are held as they are (a shared_ptr value is shared, not
// copied). Functions given to GetOrSet and SetFunc run under the write lock
// and must not touch the same store.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qs::store {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class V>
class Store {
 public:
  using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  // How many removals trigger a rebuild of the map, so a long-lived store
  // with churn keeps a table sized for its live entries.
  static constexpr int64_t kRebuildAfterRemovals = 200;

  // A store whose map is absent: reads see it empty, the first write makes it.
  Store() = default;
  // A store holding a copy of `initial`.
  explicit Store(const Map& initial) { Reset(initial); }

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] V Get(std::string_view key) const {
    std::shared_lock lock(mu_);
    if (!data_) return V{};
    auto it = data_->find(key);
    return it == data_->end() ? V{} : it->second;
  }

  [[nodiscard]] std::pair<V, bool> GetOk(std::string_view key) const {
    std::shared_lock lock(mu_);
    if (!data_) return {V{}, false};
    auto it = data_->find(key);
    if (it == data_->end()) return {V{}, false};
    return {it->second, true};
  }

  [[nodiscard]] bool Has(std::string_view key) const {
    std::shared_lock lock(mu_);
    return data_ && data_->find(key) != data_->end();
  }

  [[nodiscard]] Map GetAll() const {
    std::shared_lock lock(mu_);
    if (!data_) return Map{};
    Map copy;
    copy.reserve(data_->size());
    for (const auto& kv : *data_) copy.emplace(kv.first, kv.second);
    return copy;
  }

  [[nodiscard]] std::vector<V> Values() const {
    std::shared_lock lock(mu_);
    std::vector<V> out;
    if (!data_) return out;
    out.reserve(data_->size());
    for (const auto& kv : *data_) out.push_back(kv.second);
    return out;
  }

  [[nodiscard]] size_t Length() const {
    std::shared_lock lock(mu_);
    return data_ ? data_->size() : 0;
  }

  void Set(std::string_view key, V value) {
    std::unique_lock lock(mu_);
    ensure();
    insertOrAssign(key, std::move(value));
  }

  // Stores fn(current value, or the zero value) under the key.
  template <class Fn>
  void SetFunc(std::string_view key, Fn&& fn) {
    std::unique_lock lock(mu_);
    ensure();
    auto it = data_->find(key);
    if (it == data_->end()) {
      V next = fn(V{});
      data_->emplace(std::string(key), std::move(next));
    } else {
      it->second = fn(static_cast<const V&>(it->second));
    }
  }

  // The stored value, or fn()'s result stored under the key. Among racing
  // callers on one absent key, exactly one fn runs.
  template <class Fn>
  V GetOrSet(std::string_view key, Fn&& fn) {
    {
      std::shared_lock lock(mu_);
      if (data_) {
        auto it = data_->find(key);
        if (it != data_->end()) return it->second;
      }
    }
    std::unique_lock lock(mu_);
    ensure();
    auto it = data_->find(key);
    if (it != data_->end()) return it->second;
    V value = fn();
    data_->emplace(std::string(key), value);
    return value;
  }

  // Stores the value only when the key is absent, as one step: among
  // racing callers on one absent key exactly one gets true.
  bool SetIfAbsent(std::string_view key, V value) {
    std::unique_lock lock(mu_);
    ensure();
    if (data_->find(key) != data_->end()) return false;
    data_->emplace(std::string(key), std::move(value));
    return true;
  }

  // Removes the key only while pred(its value) holds, as one step; whether
  // it removed it. For entries that many writers replace, so that a writer
  // removes only its own.
  template <class Pred>
  bool RemoveIf(std::string_view key, Pred&& pred) {
    std::unique_lock lock(mu_);
    if (!data_) return false;
    auto it = data_->find(key);
    if (it == data_->end() || !pred(static_cast<const V&>(it->second))) return false;
    data_->erase(it);
    countRemoval();
    return true;
  }

  // Stores the value unless the key is new and the store already holds
  // `limit` entries; a present key is always updated.
  bool SetIfLessThanLimit(std::string_view key, V value, int64_t limit) {
    std::unique_lock lock(mu_);
    ensure();
    auto it = data_->find(key);
    if (it != data_->end()) {
      it->second = std::move(value);
      return true;
    }
    if (static_cast<int64_t>(data_->size()) >= limit) return false;
    data_->emplace(std::string(key), std::move(value));
    return true;
  }

  void Remove(std::string_view key) {
    std::unique_lock lock(mu_);
    if (data_) {
      if (auto it = data_->find(key); it != data_->end()) data_->erase(it);
    }
    countRemoval();
  }

  void RemoveAll() { Reset(); }

  // Replaces every entry by a copy of `m` (or none).
  void Reset(const Map& m = Map{}) {
    Map copy;
    copy.reserve(m.size());
    for (const auto& kv : m) copy.emplace(kv.first, kv.second);
    std::unique_lock lock(mu_);
    data_ = std::move(copy);
    deleted_ = 0;
  }

  // Stores every entry of `m`, keeping the others (a merge).
  void Merge(Map m) {
    std::unique_lock lock(mu_);
    ensure();
    for (auto& kv : m) data_->insert_or_assign(kv.first, std::move(kv.second));
  }

  // Removal count since the last rebuild; for tests of the rebuild rule.
  [[nodiscard]] int64_t removalsSinceRebuild() const {
    std::shared_lock lock(mu_);
    return deleted_;
  }

 private:
  void ensure() {
    if (!data_) data_.emplace();
  }
  // Under the write lock: counts a removal, of a present key or not, for
  // the rebuild rule of kRebuildAfterRemovals.
  void countRemoval() {
    if (++deleted_ < kRebuildAfterRemovals) return;
    if (data_) {
      Map fresh;
      fresh.reserve(data_->size());
      for (auto& kv : *data_) fresh.emplace(kv.first, std::move(kv.second));
      data_ = std::move(fresh);
    }
    deleted_ = 0;
  }
  void insertOrAssign(std::string_view key, V&& value) {
    auto it = data_->find(key);
    if (it == data_->end()) data_->emplace(std::string(key), std::move(value));
    else it->second = std::move(value);
  }

  mutable std::shared_mutex mu_;
  std::optional<Map> data_;  // guarded by mu_
  int64_t deleted_ = 0;      // guarded by mu_
};

}  // namespace qs::store
