#pragma once

// Keeping the delivery table healthy around the engine: rows stranded in
// "delivering" go back to the queue, old history goes away, and a finished
// delivery can be sent again as a new one.

#include <chrono>

#include "framework/core/app.h"

namespace tavix::appwebhook {

// Every "delivering" row (left by a process that ended mid-attempt) back
// to "retrying"; failures are logged.
void recoverInterrupted(qs::core::App& app);
// "delivering" rows whose lease has passed back to "retrying".
void recoverExpiredLeases(qs::core::App& app);
// Deliveries of every status older than the age limit, oldest first, in
// batches; their counters go with them.
void deleteOldDeliveries(qs::core::App& app, std::chrono::system_clock::time_point now);
// One clean-up run: old receipts, old deliveries, the history
// quotas and a counter rebuild; each step logs its own failure.
void cleanupDeliveryHistory(qs::core::App& app, std::chrono::system_clock::time_point now);

}  // namespace tavix::appwebhook
