#pragma once

#include <memory>

#include "framework/core/serve_event.h"

namespace tavix::appcron {

// POST /api/tavix/crons/run: a superuser runs one scheduled job at once.
void bindRunRoute(qs::core::ApiRouter& router);

}  // namespace tavix::appcron
