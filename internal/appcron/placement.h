#pragma once

// Where a scheduled job lands in the hour, day, week and month, and the
// fingerprint of a whole job set.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcron/job.h"

namespace tavix::appcron {

[[nodiscard]] uint32_t fnv1a32(std::string_view bytes);

// The five-field expression of a schedule placed by the seed text (the data
// directory, ":", the job id): spread over minutes 0..jitter, hours 0..5,
// every weekday and days 1..28, the same for the same seed every time.
[[nodiscard]] std::string cronExpr(std::string_view seed, std::string_view schedule, int64_t jitterMinutes);

// The expression for the seed's hash `h`.
[[nodiscard]] std::string placedExpr(uint32_t h, std::string_view schedule, int64_t jitterMinutes);

// 64-bit FNV-1a over each job's id and content hash (each followed by a zero
// byte), in lower-case hex.
[[nodiscard]] std::string aggregateHash(const std::vector<cronJob>& jobs);

}  // namespace tavix::appcron
