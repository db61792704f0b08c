#pragma once

// The lineage of the work a thread is doing. A record write made on behalf
// of something (an inbound webhook, a running function) carries where it
// came from to the record triggers that the write fires on the same
// thread, so the invocations and deliveries they cause carry the chain on.
// Each kind of lineage is a scope: the innermost one in force wins, and its
// end restores the one before.

#include <string>
#include <vector>

namespace tavix::eventlineage {

// A value in force on this thread while the scope lives; one slot per T.
template <class T>
class ThreadScope {
 public:
  explicit ThreadScope(T value) : previous_(current()), value_(std::move(value)) { current() = &value_; }
  ~ThreadScope() { current() = previous_; }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

  // A copy of the value in force; T{} outside every scope.
  [[nodiscard]] static T inForce() { return current() ? *current() : T{}; }

 private:
  static const T*& current() {
    thread_local const T* value = nullptr;
    return value;
  }
  const T* previous_;
  T value_;
};

// The identifiers of the apps that a chain of webhook deliveries has
// already crossed.
using WebhookLineage = std::vector<std::string>;
using WebhookLineageScope = ThreadScope<WebhookLineage>;

// The webhook lineage in force on this thread; empty outside every scope.
[[nodiscard]] WebhookLineage webhookLineage();

}  // namespace tavix::eventlineage
