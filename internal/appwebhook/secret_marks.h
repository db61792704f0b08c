#pragma once

// What an inbound endpoint remembers of its secrets, so that no request is
// applied twice. A persistent receipt guards a request whose signature
// binds no time; such a request verifies for as long as the secret that
// signed it is set. When a new secret replaces the ones an endpoint has
// used since its receipts were last released, the persistent receipts go
// (they guard requests that no longer verify) and, when any went, those
// secrets are marked released: setting one of them again would let every
// request it verified apply again, so it is refused. When none went (an
// endpoint whose receipts all expire, or one that has received nothing
// yet), nothing can apply again, and the secrets stay held.
//
// A mark is an HMAC-SHA256 of the secret under a random key of its own,
// stored sealed beside it: without the sealing key nobody can test a guess
// against it, and the start-up conversion carries it to a new sealing key
// as it does every other sealed text. Marks belong to the endpoint id, not
// to the row, and outlive a removed declaration as its receipts do.

#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appwebhook {

inline constexpr qs::Sentinel ErrSecretReleased{"choose a new secret: the receipts of this one were released"};

// Binds the record hooks through which every write of a qs_webhooks row's
// secret passes (Register binds them; tests of the routes bind them too).
void bindSecretWrites(qs::core::App& app);

// Whether the endpoint released the receipts of this secret.
[[nodiscard]] qs::Result<bool> secretReleased(qs::core::App& app, const sealkey::Keys& keys,
                                              std::string_view endpointID, std::string_view secret);

// Inside the transaction that stores an inbound endpoint's secret: the
// stored form it held before and the new secret in clear ("" when cleared).
// Refuses a released secret (ErrSecretReleased). A secret the endpoint used
// before, or a cleared one, changes nothing; a new one releases the
// persistent receipts and, when there were any, marks released every
// secret used since they were last released, unless the previous secret no
// longer opens (its receipts are kept then, since it cannot be marked).
[[nodiscard]] qs::Status recordSecretChange(qs::core::App& tx, const sealkey::Keys& keys, std::string_view endpointID,
                                            std::string_view previousStored, std::string_view next);

// Marks the endpoint's current secret as used, when no mark names it yet:
// at start, for secrets stored before the endpoint kept marks.
[[nodiscard]] qs::Status holdSecret(qs::core::App& app, const sealkey::Keys& keys, std::string_view endpointID,
                                    std::string_view secret);

// The start-up conversion of the marks' sealed keys to the sealing key.
[[nodiscard]] qs::Status resealSecretMarks(qs::core::App& app, const sealkey::Keys& keys);

}  // namespace tavix::appwebhook
