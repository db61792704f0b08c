/*
 * Places scheduled jobs by arithmetic on a hash and fingerprints a list of jobs. cronExpr hashes
 * the seed, and placedExpr derives minute, hour, weekday and day from that one number, so a
 * placement needs no stored state. aggregateHash depends on the order of the list.
 */
#include "internal/appcron/placement.h"

#include <fmt/format.h>

namespace tavix::appcron {

namespace {

constexpr uint64_t kFnv64Offset = 14695981039346656037ULL;
constexpr uint64_t kFnv64Prime = 1099511628211ULL;
constexpr uint32_t kFnv32Offset = 2166136261U;
constexpr uint32_t kFnv32Prime = 16777619U;

void fnv64(uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnv64Prime;
  }
}

}  // namespace

uint32_t fnv1a32(std::string_view bytes) {
  uint32_t h = kFnv32Offset;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnv32Prime;
  }
  return h;
}

std::string cronExpr(std::string_view seed, std::string_view schedule, int64_t jitterMinutes) {
  return placedExpr(fnv1a32(seed), schedule, jitterMinutes);
}

std::string placedExpr(uint32_t h, std::string_view schedule, int64_t jitterMinutes) {
  const uint32_t minute = jitterMinutes > 0 ? h % static_cast<uint32_t>(jitterMinutes + 1) : 0;
  const uint32_t hour = (h / 60) % 6;
  const uint32_t weekday = (h / 7) % 7;
  // Stopping at 28 gives a day that exists in every month. For h = 1000: 1000 / 31 = 32, 32 % 28 =
  // 4, plus 1 is day 5.
  const uint32_t dayOfMonth = (h / 31) % 28 + 1;
  if (schedule == "hourly") return fmt::format("{} * * * *", minute);
  if (schedule == "weekly") return fmt::format("{} {} * * {}", minute, hour, weekday);
  if (schedule == "monthly") return fmt::format("{} {} {} * *", minute, hour, dayOfMonth);
  return fmt::format("{} {} * * *", minute, hour);
}

std::string aggregateHash(const std::vector<cronJob>& jobs) {
  uint64_t h = kFnv64Offset;
  // The explicit length keeps the zero byte in the view. As a separator it makes "ab" + "c" and
  // "a" + "bc" hash different bytes.
  const std::string_view zero("\0", 1);
  for (const auto& job : jobs) {
    fnv64(h, job.JobID);
    fnv64(h, zero);
    fnv64(h, job.SpecHash);
    fnv64(h, zero);
  }
  return fmt::format("{:x}", h);
}

}  // namespace tavix::appcron
