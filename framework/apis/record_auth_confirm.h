#pragma once

// The write of a token confirmation (password reset, e-mail change,
// verification): it happens only while the token still holds.

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/tools/errors/error.h"

namespace qs::apis::authflows_detail {

// The record's stored token key is no longer the one it was loaded with.
inline constexpr Sentinel ErrTokenKeyChanged{"the record's token key changed since the token was checked"};

// Saves `record` (through `app`'s save chain) only while its stored token
// key is still the one it was loaded with, that is the key the token that
// found it was signed with: the key is read and the record written in one
// write transaction, so of confirmations of one token that arrive together
// one writes and the others fail with ErrTokenKeyChanged (also when the
// record is gone), as they would one after another.
[[nodiscard]] Status saveWhileTokenHolds(core::App& app, const core::RecordPtr& record);

// Whether a failure of saveWhileTokenHolds means the token no longer holds.
[[nodiscard]] bool tokenNoLongerHolds(const Error& err);

}  // namespace qs::apis::authflows_detail
