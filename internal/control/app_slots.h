#pragma once

// Production app slots: one `placements` record per app, claimed and
// changed by the fleet router through leases (a reservation lease for a
// new app, a tier-change lease for a live one), with each account's paid
// capacity tested when a lease is issued and again when it is committed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"
#include "internal/control/access.h"
#include "internal/control/rfc3339.h"

namespace tavix::control {

// The placement of an app slug. Slugs name apps without regard to letter
// case: "MyApp" finds the slot of "myapp". The exact spelling is looked
// for first, so slots that earlier builds stored in two spellings each
// keep their own; otherwise the oldest slot of any spelling answers.
// ErrNoRows when there is none.
[[nodiscard]] qs::Result<qs::core::RecordPtr> findPlacementBySlug(qs::core::App& app, std::string_view slug);

// How long a reservation or tier-change lease stays valid.
inline constexpr std::chrono::seconds kAppSlotLease{600};

// The slot handlers read the time through this clock; tests move it.
using AppSlotClock = std::function<Clock::time_point()>;
void setAppSlotClock(AppSlotClock clock);  // null restores the system clock
[[nodiscard]] Clock::time_point appSlotNow();

// 24 random bytes as unpadded base64url: 32 characters.
[[nodiscard]] qs::Result<std::string> newLeaseToken();
// The stored token against the caller's (trimmed) one, in constant time;
// an empty stored token never matches.
[[nodiscard]] bool leaseTokenMatches(std::string_view stored, std::string_view given);
// now + the lease, RFC 3339 in whole seconds.
[[nodiscard]] std::string leaseExpiry(Clock::time_point now);

// The refusal of a reservation or commit over the owner's paid capacity.
inline constexpr qs::Sentinel ErrAppSlotQuotaExceeded{"production app-slot quota exceeded"};

[[nodiscard]] bool activeAppSlotReservation(const qs::core::Record& slot, Clock::time_point now);
[[nodiscard]] bool activeAppTierChange(const qs::core::Record& slot);
[[nodiscard]] bool appTierChangeLeaseValid(const qs::core::Record& slot, Clock::time_point now);
// Empties the tier change on the record in memory; the caller saves.
void clearAppTierChange(qs::core::Record& slot);

struct AppSlotTierLimit {
  std::string tier;
  int64_t limit = 0;  // negative: unlimited
  bool perTier = false;
};

[[nodiscard]] qs::Result<AppSlotTierLimit> resolveAppSlotTierLimit(const qs::core::Record& account,
                                                                   std::string_view tier, int64_t fallbackLimit,
                                                                   Clock::time_point now);
[[nodiscard]] qs::Result<AppSlotTierLimit> appSlotTierLimit(const qs::core::Record& account, std::string_view tier,
                                                            Clock::time_point now);
[[nodiscard]] qs::Result<int64_t> countAllocatedAppTierSlots(qs::core::App& app, std::string_view owner,
                                                             std::string_view tier, bool perTier,
                                                             std::string_view excludedId, Clock::time_point now);
// The owner's live placements (active or migrating), oldest first.
[[nodiscard]] qs::Result<std::vector<qs::core::RecordPtr>> publishedPlacements(qs::core::App& app,
                                                                               std::string_view owner);
// Whether the live slots given (the account's, as publishedPlacements reads
// them) exceed its paid capacity in any tier.
[[nodiscard]] bool accountAppTierOverCapacity(const qs::core::Record& account,
                                              const std::vector<qs::core::RecordPtr>& live, Clock::time_point now);
[[nodiscard]] qs::Status rebalanceAccountTierSelection(qs::core::App& app, const qs::core::RecordPtr& account,
                                                       std::string_view tier, Clock::time_point now);

// Earlier releases stored a reserved slot's box id as sent, blanks and all,
// while every slot handler and every reader of a box's placements compares
// the trimmed id: such a slot could never be reserved again, cleaned up or
// reached by its box. Trims the stored ids, once per start, before the
// fleet routes serve.
[[nodiscard]] qs::Status trimStoredSlotBoxIds(qs::core::App& app);

// The nine handlers under /api/tavix/tavixd/app-slots/.
[[nodiscard]] qs::Status tavixdReserveAppSlot(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdCommitAppSlot(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdReleaseAppSlot(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdCommitAppTierChange(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdAbortAppTierChange(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdRetireAppSlot(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdBeginAbortAppSlot(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdAbortableAppSlots(qs::core::RequestEvent& e);
[[nodiscard]] qs::Status tavixdFinalizeAbortAppSlot(qs::core::RequestEvent& e);

}  // namespace tavix::control
