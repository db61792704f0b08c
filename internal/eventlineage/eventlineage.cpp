/*
 * Gives callers a copy of this thread's current webhook lineage.
 */
#include "internal/eventlineage/eventlineage.h"

namespace tavix::eventlineage {

WebhookLineage webhookLineage() { return WebhookLineageScope::inForce(); }

}  // namespace tavix::eventlineage
