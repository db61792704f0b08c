#include "internal/eventlineage/eventlineage.h"

namespace tavix::eventlineage {

namespace {
thread_local const WebhookLineage* current = nullptr;
}

WebhookLineageScope::WebhookLineageScope(WebhookLineage lineage) : previous_(current), lineage_(std::move(lineage)) {
  current = &lineage_;
}

WebhookLineageScope::~WebhookLineageScope() { current = previous_; }

WebhookLineage webhookLineage() { return current ? *current : WebhookLineage{}; }

}  // namespace tavix::eventlineage
