#pragma once

// Hooks: ordered handler chains over one event type. Handlers run from the
// lowest priority up (equal priorities in binding order); each continues the
// chain with the event's Next(). Binding an id that is bound replaces that
// handler in place. Handlers run with no lock held, so a handler may bind or
// unbind on the hook running it; the change affects later triggers only.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/hook/event.h"

namespace qs::hook {

template <class T>
concept EventType = std::derived_from<T, Event>;

template <EventType T>
using HandlerFunc = std::function<Status(T&)>;

template <EventType T>
struct Handler {
  HandlerFunc<T> Func;
  std::string Id;
  int64_t Priority = 0;
};

// The generated-id length and alphabet of handlers bound without an id.
inline constexpr size_t kHandlerIdLength = 20;
std::string newHandlerId();

template <EventType T>
class Hook {
 public:
  Hook() = default;
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Binds a shared handler; an empty Id is replaced by a fresh one written
  // into the handler. Returns the id.
  std::string Bind(const std::shared_ptr<Handler<T>>& h) {
    std::unique_lock lock(mu_);
    if (h->Id.empty()) {
      do {
        h->Id = newHandlerId();
      } while (findLocked(h->Id) != handlers_.end());
      handlers_.push_back(h);
    } else if (auto it = findLocked(h->Id); it != handlers_.end()) {
      *it = h;
    } else {
      handlers_.push_back(h);
    }
    std::stable_sort(handlers_.begin(), handlers_.end(),
                     [](const auto& a, const auto& b) { return a->Priority < b->Priority; });
    publishLocked();
    return h->Id;
  }

  std::string Bind(Handler<T> h) { return Bind(std::make_shared<Handler<T>>(std::move(h))); }

  std::string BindFunc(HandlerFunc<T> fn) { return Bind(Handler<T>{std::move(fn), {}, 0}); }

  // Removes, for each id, the last handler bound under it; unknown ids are
  // ignored.
  void Unbind(std::initializer_list<std::string_view> ids) { Unbind(std::vector<std::string_view>(ids)); }
  void Unbind(const std::vector<std::string_view>& ids) {
    std::unique_lock lock(mu_);
    for (std::string_view id : ids) {
      for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
        if ((*it)->Id == id) {
          handlers_.erase(std::next(it).base());
          break;
        }
      }
    }
    publishLocked();
  }

  void UnbindAll() {
    std::unique_lock lock(mu_);
    handlers_.clear();
    publishLocked();
  }

  [[nodiscard]] size_t Length() const {
    std::shared_lock lock(mu_);
    return handlers_.size();
  }

  // The ids of the bound handlers, in running order.
  [[nodiscard]] std::vector<std::string> HandlerIds() const {
    auto handlers = snapshot();
    std::vector<std::string> ids;
    ids.reserve(handlers->size());
    for (const auto& h : *handlers) ids.push_back(h->Id);
    return ids;
  }

  // Runs the bound handlers and then the one-off functions as one chain; the
  // result is the first function's result.
  [[nodiscard]] Status Trigger(T& event, std::vector<HandlerFunc<T>> oneOff = {}) {
    return run(event, snapshot(), std::span<HandlerFunc<T>>(oneOff));
  }

  // Trigger with a single final function.
  [[nodiscard]] Status Trigger(T& event, HandlerFunc<T> finalFn) {
    return run(event, snapshot(), std::span<HandlerFunc<T>>(&finalFn, 1));
  }

 private:
  using Snapshot = std::vector<std::shared_ptr<Handler<T>>>;

  // Every change publishes a new immutable list, so a trigger takes the read
  // lock only to copy one pointer and the running chain keeps its own list.
  std::shared_ptr<const Snapshot> snapshot() const {
    std::shared_lock lock(mu_);
    return snapshot_;
  }
  void publishLocked() { snapshot_ = std::make_shared<const Snapshot>(handlers_); }

  // Link i, when called, points the event at link i+1 (or at nothing after
  // the last) and runs function i. A handler that calls Next twice thus finds
  // the chain already run and gets no error. The continuation the event had
  // before is restored at the end, so a chain nested on the same event leaves
  // the outer one intact and no continuation outlives this call.
  struct Chain {
    const Snapshot* handlers;
    std::span<HandlerFunc<T>> oneOff;
    T* event;

    Status call(size_t i) {
      const size_t n = handlers->size() + oneOff.size();
      if (i + 1 < n) {
        event->setNextFunc([this, i] { return call(i + 1); });
      } else {
        event->setNextFunc(nullptr);
      }
      const HandlerFunc<T>& fn = i < handlers->size() ? (*handlers)[i]->Func : oneOff[i - handlers->size()];
      if (!fn) return event->Next();
      return fn(*event);
    }
  };

  static Status run(T& event, const std::shared_ptr<const Snapshot>& handlers, std::span<HandlerFunc<T>> oneOff) {
    struct Restore {
      T& ev;
      std::function<Status()> saved;
      ~Restore() { ev.setNextFunc(std::move(saved)); }
    } restore{event, event.nextFunc()};
    event.setNextFunc(nullptr);
    static const Snapshot kEmpty;
    Chain chain{handlers ? handlers.get() : &kEmpty, oneOff, &event};
    if (chain.handlers->empty() && oneOff.empty()) return ok();
    return chain.call(0);
  }

  auto findLocked(std::string_view id) {
    return std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return h->Id == id; });
  }

  mutable std::shared_mutex mu_;
  Snapshot handlers_;                        // guarded by mu_, in running order
  std::shared_ptr<const Snapshot> snapshot_;  // guarded by mu_; a copy of handlers_
};

template <class T>
concept TaggedEventType = EventType<T> && requires(const T& e) {
  { e.Tags() } -> std::convertible_to<std::vector<std::string>>;
};

// A view of a shared hook whose handlers run only for events carrying one of
// its tags (every event when it has none). Length, Trigger, Unbind and
// UnbindAll act on the whole shared hook.
template <TaggedEventType T>
class TaggedHook {
 public:
  TaggedHook(Hook<T>& hook, std::vector<std::string> tags) : hook_(&hook), tags_(std::move(tags)) {}
  template <class... Tags>
  explicit TaggedHook(Hook<T>& hook, Tags&&... tags) : hook_(&hook), tags_{std::string(tags)...} {}

  [[nodiscard]] bool CanTriggerOn(const std::vector<std::string>& tags) const { return matches(tags_, tags); }

  // Wraps the handler's Func (in the caller's record) with the tag filter,
  // then binds it on the shared hook.
  std::string Bind(const std::shared_ptr<Handler<T>>& h) {
    h->Func = filter(std::move(h->Func));
    return hook_->Bind(h);
  }
  std::string Bind(Handler<T> h) { return Bind(std::make_shared<Handler<T>>(std::move(h))); }
  std::string BindFunc(HandlerFunc<T> fn) { return hook_->BindFunc(filter(std::move(fn))); }

  void Unbind(std::initializer_list<std::string_view> ids) { hook_->Unbind(ids); }
  void Unbind(const std::vector<std::string_view>& ids) { hook_->Unbind(ids); }
  void UnbindAll() { hook_->UnbindAll(); }
  [[nodiscard]] size_t Length() const { return hook_->Length(); }
  [[nodiscard]] std::vector<std::string> HandlerIds() const { return hook_->HandlerIds(); }
  [[nodiscard]] Status Trigger(T& event, std::vector<HandlerFunc<T>> oneOff = {}) {
    return hook_->Trigger(event, std::move(oneOff));
  }
  [[nodiscard]] Status Trigger(T& event, HandlerFunc<T> finalFn) { return hook_->Trigger(event, std::move(finalFn)); }

  [[nodiscard]] const std::vector<std::string>& tags() const { return tags_; }

 private:
  static bool matches(const std::vector<std::string>& mine, const std::vector<std::string>& got) {
    if (mine.empty()) return true;
    for (const auto& t : got)
      for (const auto& m : mine)
        if (t == m) return true;
    return false;
  }

  HandlerFunc<T> filter(HandlerFunc<T> fn) const {
    // The tags are copied into the filter: the view may be a temporary.
    return [tags = tags_, fn = std::move(fn)](T& e) -> Status {
      if (matches(tags, e.Tags())) return fn(e);
      return e.Next();
    };
  }

  Hook<T>* hook_;
  std::vector<std::string> tags_;
};

}  // namespace qs::hook
