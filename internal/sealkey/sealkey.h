#pragma once

// The keys that seal the app's stored secrets (function, webhook and relay
// secrets). The configured key is the one that also seals the settings: the
// value of the environment variable that the app's encryption setting names.
// Outside hosted mode an app without one still never keeps a secret in a
// reversible plain form: it seals with a random key of its own, generated on
// first need into its data directory. A hosted process keeps secrets under
// the configured key only: it never makes, reads or trusts the generated
// key, and without the configured key it holds no secret at all.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/app.h"
#include "framework/tools/errors/error.h"

namespace tavix::sealkey {

// The file in the data directory that holds the generated key (mode 0600).
inline constexpr const char* kLocalKeyFile = ".tavix-secret-key";

// The process runs hosted in the fleet: TAVIX_CLOUD is exactly "1". Read
// afresh at every call.
[[nodiscard]] bool hosted();

// The configured key: the name EncryptionEnv() gives, trimmed of white
// space; an empty name, or an unset or empty variable, gives "".
[[nodiscard]] std::string configuredKey(const qs::core::App& app);

// The generated key of the data directory, created on the first call (32
// random characters, written 0600 and synced before use; concurrent first
// calls agree on one key). Fails when the file cannot be made or holds
// something that is not a key.
[[nodiscard]] qs::Result<std::string> localKey(const std::string& dataDir);

// The generated key when its file already exists; never creates it.
[[nodiscard]] std::optional<std::string> existingLocalKey(const std::string& dataDir);

// A hosted process refuses to start with secrets stored and no configured
// key; the refusal wraps this.
inline constexpr qs::Sentinel ErrHostedKeyUnavailable{"encryption key is unavailable in hosted mode"};

// What a process seals and opens secrets with, read once per operation.
struct Keys {
  std::string configured;  // the configured key, "" when none
  std::string dataDir;     // where the generated key lives
  bool hosted = false;
  std::string variable;    // the variable that holds the configured key, for messages
};

[[nodiscard]] Keys keysOf(const qs::core::App& app);

// The key new secrets are sealed (and fingerprinted) with: the configured
// key; outside hosted mode without one, the generated key, made on first
// need. Hosted without the configured key: `unavailable`.
[[nodiscard]] qs::Result<std::string> sealingKey(const Keys& keys, const qs::Sentinel& unavailable);

// The keys a sealed text may be opened with, in the order to try them: the
// configured key, then, outside hosted mode, the generated key when its file
// exists (a secret sealed before a key was configured) and the key the data
// moves from (qs::core::previousEncryptionKey), which only opens.
[[nodiscard]] std::vector<std::string> openingKeys(const Keys& keys);

// Opens a text made by qs::security::Encrypt with the first of the opening
// keys that fits; with none to try, `unavailable`; when none fits, the
// failure under the first key tried.
[[nodiscard]] qs::Result<std::string> openSealed(const Keys& keys, std::string_view text,
                                                 const qs::Sentinel& unavailable);

// Every kind of stored secret (function, webhook, relay) goes through one
// conversion at start: a text sealed with the generated key is sealed again
// under the configured key once a local process has it, so the data
// directory can move into the fleet, where the generated key is never read.
// A hosted start that finds a sealed text its key does not open refuses
// with an error wrapping this, naming the key file and the conversion
// command.
inline constexpr qs::Sentinel ErrSealedUnderAnotherKey{"a stored secret is sealed under another key"};

struct OpenedAtStart {
  std::string secret;
  bool reseal = false;  // not under the key new secrets are sealed with
};

// Opens a sealed text (what qs::security::Encrypt made) at start, as the
// conversion does: with the sealing key it is kept; outside hosted mode
// one that only the generated key or the previous key opens is to be
// sealed again under the configured key, and one no key opens fails with
// the way to give the previous key. Hosted, a text the configured key does not open gives
// the refusal; with no key to try, `unavailable`.
[[nodiscard]] qs::Result<OpenedAtStart> openAtStart(const Keys& keys, std::string_view text,
                                                    const qs::Sentinel& unavailable);

// The one command that converts the secrets of the data directory to the
// configured key: a local start that bootstraps and ends.
[[nodiscard]] std::string conversionCommand(const Keys& keys);

// The start-up check of a package that stores secrets: a hosted process
// without the configured key fails when `anyStored` finds one, with an
// error (wrapping ErrHostedKeyUnavailable) that names `what` ("webhook
// secrets") and the variable to set. `anyStored` is only asked in that
// case.
[[nodiscard]] qs::Status requireKeyForStoredSecrets(const qs::core::App& app, std::string_view what,
                                                    const std::function<qs::Result<bool>()>& anyStored);

// A column of data.db that holds sealed texts (qs::security::Encrypt's,
// after the "enc:v1:" prefix). Registered once per process, it is checked
// in every archive before a restore: each sealed text must open with the
// keys the restored start will have (the configured key; outside the fleet
// also the key file inside the archive and the previous key), or the
// restore is refused naming it, while the app keeps serving.
struct SealedColumn {
  std::string table;   // "qs_webhooks"; an archive without it is left alone
  std::string column;  // "secret"
  std::string label;   // the column that names a row in the refusal
  std::string what;    // "webhook secret"
  // Whether a start outside the fleet fails on a text it cannot open too
  // (otherwise only a hosted start does, and a local one warns).
  bool startFailsLocally = true;
};

void checkSealedColumnInArchives(SealedColumn column);

// The keys the start restored from the archive extracted at `extractDir`
// has: this process's, with the key file of the archive.
[[nodiscard]] Keys archiveKeys(const qs::core::App& app, const std::string& extractDir);

}  // namespace tavix::sealkey
