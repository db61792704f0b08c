#pragma once

// Whether an auth record's password is known to belong to the owner of its
// address.
//
// A password chosen while the address was unproven may be anyone's: the
// address's owner proves the mailbox later, not who chose the password.
// An unverified record's password is always such a one. A record that
// became verified by its verification link keeps that password (the link
// shows the mailbox, and the owner may well be the one who chose it), and
// is remembered with a marker until the password is shown together with a
// proof of the address (a second factor, an e-mail change, a confirmation
// signed in with it), replaced through the mailbox (a reset) or ended by
// the first sign-in that proves the address without it (a mailed code, a
// provider). Records stored before markers existed carry none: a verified
// one's password counts as the owner's, as it did then.

#include "framework/core/app.h"
#include "framework/core/record.h"

namespace qs::core {

// The table of the markers: one row per record, removed with the record.
inline constexpr std::string_view kUnprovenPasswordsTable = "_unprovenPasswords";

// Whether the record's password may have been chosen by someone other
// than its address's owner: the record is not verified, or carries the
// marker. Read through `app` (a transaction sees its own writes).
[[nodiscard]] Result<bool> PasswordUnproven(App& app, const Record& record);

// Remembers that the record's current password was chosen before its
// address was proven. Idempotent.
[[nodiscard]] Status MarkPasswordUnproven(App& app, const Record& record);

// Forgets the marker: the password has been shown with a proof of the
// address, or replaced.
[[nodiscard]] Status ForgetUnprovenPassword(App& app, const Record& record);

// The statements that create the markers' table (idempotent), for the
// migration that adds it.
[[nodiscard]] std::string_view UnprovenPasswordsSchema();

// Deletes a record's marker with the record, in its transaction; an auth
// collection's deletion takes its records' markers along.
void registerUnprovenPasswordHooks(App& app);

}  // namespace qs::core
