/*
 * Seals function secret values for storage, opens them again, and converts older stored forms at
 * start-up. The prefix of a stored text decides how it is read, while sealing and fingerprinting
 * both take their key from sealingKey. At start-up migrateSecrets runs requireSecretsKey first and
 * then rewrites rows through sealSecret and secretFingerprint. At run time readSecret finds a row
 * by name and passes its ciphertext to openSecret.
 */
#include "internal/appfunction/secrets.h"

#include <fmt/format.h>

#include "framework/tools/security/base64.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/collections.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appfunction {

namespace {

constexpr std::string_view kSealedPrefix = "enc:v1:";
constexpr std::string_view kLegacyLocalPrefix = "local:v1:";
// 24 ASCII characters ending in the version mark.
constexpr std::string_view kFingerprintLabel = "tavix-function-secret-v1";

// The key new values are sealed and fingerprinted with.
qs::Result<std::string> sealingKey(const qs::core::App& app) {
  return sealkey::sealingKey(sealkey::keysOf(app), ErrEncryptionKeyUnavailable);
}

qs::Result<std::string> decodeLegacyLocal(std::string_view text) {
  // Only unpadded text is accepted, because the loop below adds the padding itself.
  if (text.find('=') != std::string_view::npos) return qs::fail(ErrInvalidSecretCiphertext);
  // The decoder gets a length that is a multiple of four: "aHVudGVyMg" has 10 characters, so two
  // '=' bring it to 12.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded += '=';
  return qs::security::base64Decode(padded, qs::security::Base64::Std);
}

}  // namespace

qs::Result<std::string> sealSecret(const qs::core::App& app, std::string_view value) {
  // An empty value needs no key, so this succeeds even where sealingKey would fail. The start-up
  // queries below skip rows whose ciphertext is empty.
  if (value.empty()) return std::string();
  QS_ASSIGN_OR_RETURN(const std::string key, sealingKey(app));
  QS_ASSIGN_OR_RETURN(const std::string sealed, qs::security::Encrypt(value, key));
  return std::string(kSealedPrefix) + sealed;
}

qs::Result<std::string> openSecret(const qs::core::App& app, std::string_view sealed) {
  if (sealed.empty()) return std::string();
  // A value sealed before a key was configured is still under the generated
  // key of the data directory (outside hosted mode).
  if (sealed.starts_with(kSealedPrefix)) {
    // All the keys of the app are offered here, not just the sealing key, so text sealed under the
    // generated key still opens after a key is configured.
    return sealkey::openSealed(sealkey::keysOf(app), sealed.substr(kSealedPrefix.size()), ErrEncryptionKeyUnavailable);
  }
  // In hosted mode this form falls through to ErrInvalidSecretCiphertext, like text with no known
  // prefix.
  if (sealed.starts_with(kLegacyLocalPrefix) && !sealkey::hosted()) {
    return decodeLegacyLocal(sealed.substr(kLegacyLocalPrefix.size()));
  }
  return qs::fail(ErrInvalidSecretCiphertext);
}

qs::Result<std::string> secretFingerprint(const qs::core::App& app, std::string_view value) {
  // Unlike sealSecret, an empty value gets no shortcut here: it needs a key and yields a full
  // fingerprint.
  QS_ASSIGN_OR_RETURN(const std::string key, sealingKey(app));
  std::string message(kFingerprintLabel);
  // The NUL is added as a single character, since appending it as a C string literal would add
  // nothing.
  message.push_back('\0');
  message.append(value);
  return qs::security::hexEncode(qs::security::hmacSha256(key, message));
}

qs::Status requireSecretsKey(qs::core::App& app) {
  return sealkey::requireKeyForStoredSecrets(app, "function secrets", [&app]() -> qs::Result<bool> {
    QS_ASSIGN_OR_RETURN(auto db, app.DB());
    QS_ASSIGN_OR_RETURN(auto found, db->NewQuery(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE ciphertext != '')",
                                                             kSecretsCollection))
                                        .Scalar());
    return found.toInt() != 0;
  });
}

qs::Status migrateSecrets(qs::core::App& app) {
  QS_TRY(requireSecretsKey(app));
  const sealkey::Keys keys = sealkey::keysOf(app);
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery(fmt::format("SELECT id, name, ciphertext FROM {} WHERE ciphertext != ''",
                                                          kSecretsCollection))
                                     .All());
  // No transaction is opened here. If a later row fails, a rerun finds the rows already converted
  // and skips them.
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  for (const auto& row : rows) {
    const std::string stored = row["ciphertext"].toText();
    const std::string what = fmt::format("function secret {}", qs::textfmt::quote(row["name"].toText()));
    std::string value;
    if (stored.starts_with(kSealedPrefix)) {
      auto opened = sealkey::openAtStart(keys, std::string_view(stored).substr(kSealedPrefix.size()),
                                         ErrEncryptionKeyUnavailable);
      if (!opened && keys.hosted) return qs::fail(qs::Error::wrap(fmt::format("open {}", what), opened.error()));
      if (!opened) {
        // Outside the fleet the app starts as before; readiness names it.
        app.Logger().Warn("appfunction: a stored function secret opens with no key of this process",
                          {{"name", row["name"].toText()}, {"err", opened.error().message()}});
        continue;
      }
      // The value is already under the current sealing key, so the row keeps its text and
      // fingerprint.
      if (!opened->reseal) continue;
      value = std::move(opened->secret);
    } else if (stored.starts_with(kLegacyLocalPrefix)) {
      auto decoded = decodeLegacyLocal(std::string_view(stored).substr(kLegacyLocalPrefix.size()));
      // Text that does not decode stops a local start too, unlike a sealed value that no key
      // opens.
      if (!decoded) return qs::fail(qs::Error::wrap(fmt::format("decode {}", what), decoded.error()));
      value = std::move(*decoded);
    } else {
      continue;  // no form of ours: it opens nowhere, and readiness says so
    }
    // Both columns are remade and written in one update, so the fingerprint always belongs to the
    // key that sealed the ciphertext beside it.
    QS_ASSIGN_OR_RETURN(const std::string sealed, sealSecret(app, value));
    QS_ASSIGN_OR_RETURN(const std::string fingerprint, secretFingerprint(app, value));
    auto st = writer
                  ->Update(std::string(kSecretsCollection), {{"ciphertext", sealed}, {"fingerprint", fingerprint}},
                           qs::sqldb::HashExp({{"id", row["id"].toText()}}))
                  .Execute();
    if (!st) return qs::fail(qs::Error::wrap(fmt::format("persist {}", what), st.error()));
  }
  return qs::ok();
}

// An unknown name fails in the lookup, before any key is needed; a row with an empty ciphertext
// reads as "".
qs::Result<std::string> readSecret(qs::core::App& app, std::string_view name) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kSecretsCollection));
  QS_ASSIGN_OR_RETURN(auto row, app.FindFirstRecordByData(collection, "name", qs::Any(name)));
  return openSecret(app, row->GetString("ciphertext"));
}

}  // namespace tavix::appfunction
