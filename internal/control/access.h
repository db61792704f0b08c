#pragma once

// The access rules of paid features: whether an account's plan, one of its
// Builder tiers or one of its add-ons is usable at an instant. Pure
// functions of the account record.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/record.h"

namespace tavix::control {

using Clock = std::chrono::system_clock;

[[nodiscard]] bool controlPlanAccessAllowed(const qs::core::Record& account, Clock::time_point now);
[[nodiscard]] bool controlBuilderTierAccessAllowed(const qs::core::Record& account, std::string_view tier,
                                                   Clock::time_point now);
// When the plan (tier empty) or the Builder tier is refused only because
// Stripe has not been verified for longer than billing trusts a read:
// the time of the last verification ("" when there never was one).
// None when verification is not what stands in the way.
[[nodiscard]] std::optional<std::string> billingUnverifiedSince(const qs::core::Record& account, std::string_view tier,
                                                                Clock::time_point now);
// The text that says so, for answers.
[[nodiscard]] std::string billingUnverifiedText(std::string_view since);
[[nodiscard]] bool controlAddOnAccessAllowed(const qs::core::Record& account, std::string_view quotaField,
                                             std::string_view managedField, std::string_view syncField,
                                             Clock::time_point now);
[[nodiscard]] bool controlTestEnvAccessAllowed(const qs::core::Record& account, Clock::time_point now);
// The account's per-tier app slots: keys trimmed and lower-cased, zero and
// values below -1 dropped (-1 is unlimited).
[[nodiscard]] std::map<std::string, int64_t> recordAppTierCapacity(const qs::core::Record& account);

}  // namespace tavix::control
