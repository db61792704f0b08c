#pragma once

// The password change of a signed-in customer, behind an admission that
// limits attempts per account and the hash verifications in flight.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/tools/errors/error.h"

namespace tavix::control {

inline constexpr qs::Sentinel ErrPasswordRateLimited{"password change rate limited"};
inline constexpr qs::Sentinel ErrPasswordBusy{"password hash capacity exhausted"};
inline constexpr qs::Sentinel ErrPasswordMismatch{"password mismatch"};
inline constexpr qs::Sentinel ErrPasswordAccountMissing{"password account missing"};
inline constexpr qs::Sentinel ErrPasswordAccountChanged{
    "the account changed while its password was checked; try again"};

class PasswordChangeAdmission {
 public:
  using Clock = std::chrono::system_clock;
  using NowFunc = std::function<Clock::time_point()>;

  PasswordChangeAdmission(int limit, std::chrono::seconds window, size_t hashSlots, NowFunc now = Clock::now);

  // Counts an attempt of the account in its fixed window; false once the
  // window holds `limit` attempts.
  bool allowAccount(const std::string& accountId);
  // Runs `change` holding a hash slot: ErrPasswordRateLimited for an empty
  // id or a full window, ErrPasswordBusy when every slot is taken (that
  // attempt does not count: only one that took a slot does).
  [[nodiscard]] qs::Status run(const std::string& accountId, const std::function<qs::Status()>& change);

 private:
  // Counts the attempt and, when asked, takes a hash slot; false when the
  // window is full (nothing taken). Called holding mu_.
  bool countAttemptLocked(const std::string& accountId, bool takeSlot);

  struct Window {
    Clock::time_point started{};
    int attempts = 0;
  };

  const int limit_;
  const std::chrono::seconds window_;
  const size_t hashSlots_;
  NowFunc now_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mu_
  Clock::time_point lastGC_{};                        // guarded by mu_
  size_t slotsInUse_ = 0;                             // guarded by mu_
};

void registerAccount(qs::core::App& app);

namespace account_detail {

// Whether `password` is the account's current one (a slow hash comparison).
using PasswordCheck = std::function<bool(const qs::core::Record& account, std::string_view password)>;

// Checks `oldPassword` with `check` outside any transaction, then sets the
// new password in one that first makes sure the account's token key is
// still the one of the checked account: ErrPasswordAccountMissing,
// ErrPasswordMismatch, ErrPasswordAccountChanged or the save's error.
[[nodiscard]] qs::Status changePassword(qs::core::App& app, const std::string& accountId,
                                        const std::string& oldPassword, const std::string& newPassword,
                                        const PasswordCheck& check);

}  // namespace account_detail

}  // namespace tavix::control
