#pragma once

// The keys stored secrets are sealed with, beyond the configured one. A
// data directory served with a key of its own moves to another key (the one
// the fleet gives it) through one local start with both: the configured key
// and, in the variable kPreviousKeyEnv, the key it was served with. That key
// only opens: every secret it opens is sealed again under the configured
// key by that start, and a hosted process never reads it.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::core {

inline constexpr const char* kPreviousKeyEnv = "TAVIX_PREVIOUS_KEY";

// A stored secret the configured key does not open; the start's error
// wraps it with the way out (withKeyMoveRemedy).
inline constexpr Sentinel ErrSealedWithAnotherKey{"sealed with another key than the configured one"};

// The error of a sealed text that the keys tried do not open: `text`,
// wrapping the opening's own failure and ErrSealedWithAnotherKey.
[[nodiscard]] Error sealedWithAnotherKey(std::string text, const Error& cause);

// The value of kPreviousKeyEnv; "" when unset or in a hosted process.
[[nodiscard]] std::string previousEncryptionKey();

// A word of a shell command line, quoted when it holds anything but the
// characters a path or a flag is usually made of.
[[nodiscard]] std::string shellWord(std::string_view s);

// The one local start that seals every stored secret of `dataDir` again
// under the key in `variable`; with `withPrevious` it gives the key they are
// sealed with now in kPreviousKeyEnv.
[[nodiscard]] std::string keyMoveCommand(const std::string& dataDir, const std::string& variable, bool withPrevious);

class App;

// Seals the secrets of the stored auth collections that the previous key
// opened again under the configured key, in their rows; the collections
// must be loaded (in the cache). Nothing without a previous key.
[[nodiscard]] Status resealMovedCollectionSecrets(App& app);

// `st`, or, when it failed on a secret sealed with another key, that error
// with the variable to give that key in and the command to run.
[[nodiscard]] Status withKeyMoveRemedy(Status st, const std::string& dataDir, const std::string& encryptionEnv);

}  // namespace qs::core
