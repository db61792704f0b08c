#pragma once

// Bandwidth metering: the fleet daemon reports hourly byte counts per app,
// the control plane keeps one row per bucket and answers monthly usage
// summaries with each tier's included traffic and the estimated overage.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"
#include "internal/control/rfc3339.h"

namespace tavix::control {

struct BandwidthBucket {
  std::string bucketId;
  std::string owner;
  std::string slug;
  std::string tier;
  std::string bucketStart;
  int64_t bytes = 0;
};

// "grow" or "launch" (trimmed, lower-cased), else "".
[[nodiscard]] std::string normalizeBandwidthTier(std::string_view tier);
// Included bytes of a normalised tier.
[[nodiscard]] int64_t bandwidthIncludedBytes(std::string_view tier);
// "bw_" and the hex SHA-256 of box, owner, slug and the UTC start joined
// with NUL bytes.
[[nodiscard]] std::string bandwidthBucketIdentity(std::string_view boxId, std::string_view owner,
                                                  std::string_view slug, SysSeconds start);
// The bucket's start, or the error whose text says what is wrong.
[[nodiscard]] qs::Result<SysSeconds> validateBandwidthBucket(std::string_view boxId, const BandwidthBucket& bucket,
                                                             SysSeconds now);
// Cents for the bytes above the included traffic, 5 cents a GB, rounded up.
[[nodiscard]] int64_t estimatedOverageCents(int64_t billableBytes);

// An app the owner has now: its slug and stored tier.
struct BandwidthPlacement {
  std::string slug;
  std::string tier;
};
struct BandwidthAppUsage {
  std::string slug;
  std::string tier;  // normalised; "" for an app no longer placed
  int64_t usedBytes = 0;
  int64_t includedBytes = 0;
};
// An owner's month: the totals saturate at the largest 64-bit count rather
// than wrap, so a month of many apps near the per-bucket maximum still
// reads as (at least) that much traffic.
struct BandwidthUsageSummary {
  int64_t usedBytes = 0;
  int64_t includedBytes = 0;
  int64_t billableBytes = 0;
  int64_t estimatedOverageCents = 0;
  std::vector<BandwidthAppUsage> apps;
};
// The current placements (in slug order) first, then every other slug with
// usage; `usedBySlug` holds each slug's bytes of the month.
[[nodiscard]] BandwidthUsageSummary summarizeBandwidthUsage(const std::vector<BandwidthPlacement>& placements,
                                                            const std::map<std::string, int64_t>& usedBySlug);

// The two handlers behind the service guard; the caller's `tavixd_services`
// record is the request's auth record.
[[nodiscard]] qs::Status tavixdWriteBandwidth(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdReadBandwidth(qs::core::RequestEvent& e);

}  // namespace tavix::control
