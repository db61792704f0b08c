#pragma once

// The write of a token confirmation (password reset, e-mail change,
// verification): it happens only while the token still holds.

#include <string_view>

#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis::authflows_detail {

// Saves `record` (through the save chain of the request's app) only while
// its stored token key is still the one it was loaded with, that is the
// key the token that found it was signed with: the key is read and the
// record written in one write transaction, so of confirmations of one
// token that arrive together one writes and the others are answered 400
// `spentMessage` (also when the record is gone), as they would one after
// another. A save that fails otherwise is answered 400 `failedMessage`.
// `password` says what the confirmation showed about the record's
// password, written in the same transaction (core/unproven_password.h):
// kOwner forgets that it was chosen before the address was proven (it was
// just set through the mailbox, or shown with a proof of the address),
// kUnproven remembers it.
enum class PasswordAfterConfirm { kOwner, kUnproven };
[[nodiscard]] Status saveWhileTokenHolds(core::RequestEvent& e, const core::RecordPtr& record,
                                         std::string_view spentMessage, std::string_view failedMessage,
                                         PasswordAfterConfirm password);

}  // namespace qs::apis::authflows_detail
