#pragma once

// The webhook lineage of the work a thread is doing: the identifiers of the
// apps that a chain of webhook deliveries has already crossed. The inbound
// webhook handler, and a function writing records on behalf of an
// invocation, open a scope for the writes they make; the record triggers
// that those writes fire on the same thread read it, so the invocations and
// deliveries they cause carry the chain on. Scopes nest; the innermost one
// is in force.

#include <string>
#include <vector>

namespace tavix::eventlineage {

using WebhookLineage = std::vector<std::string>;

// Puts `lineage` in force on this thread until the scope ends, then
// restores the lineage that was in force before.
class WebhookLineageScope {
 public:
  explicit WebhookLineageScope(WebhookLineage lineage);
  ~WebhookLineageScope();
  WebhookLineageScope(const WebhookLineageScope&) = delete;
  WebhookLineageScope& operator=(const WebhookLineageScope&) = delete;

 private:
  const WebhookLineage* previous_;
  WebhookLineage lineage_;
};

// A copy of the lineage in force on this thread; empty outside every scope.
[[nodiscard]] WebhookLineage webhookLineage();

}  // namespace tavix::eventlineage
