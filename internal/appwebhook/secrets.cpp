#include "internal/appwebhook/secrets.h"

#include <algorithm>

#include <fmt/format.h>

#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/secret_marks.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appwebhook {

namespace {

// Domain separation of fingerprints; fixed forever once data carries them.
constexpr std::string_view kFingerprintLabel{"tavix-webhook-secret-v1\0", 24};

qs::Result<std::string> sealingKey(const sealkey::Keys& keys) {
  return sealkey::sealingKey(keys, ErrWebhookKeyUnavailable);
}

}  // namespace

qs::Result<std::string> sealWebhookSecret(const sealkey::Keys& keys, std::string_view secret) {
  if (secret.empty()) return std::string();
  QS_ASSIGN_OR_RETURN(auto key, sealingKey(keys));
  auto sealed = qs::security::Encrypt(secret, key);
  if (!sealed) return qs::fail(qs::Error::wrap("encrypt webhook secret", sealed.error()));
  std::string out(kSealedPrefix);
  out.append(*sealed);
  return out;
}

qs::Result<std::string> openWebhookSecret(const sealkey::Keys& keys, std::string_view stored) {
  if (stored.empty()) return std::string();
  if (stored.starts_with(kSealedPrefix)) {
    // Sealed before a key was configured, a secret is under the generated
    // key (outside hosted mode), and the start-up migration reseals it.
    auto opened = sealkey::openSealed(keys, stored.substr(kSealedPrefix.size()), ErrWebhookKeyUnavailable);
    if (!opened && !qs::is(opened.error(), ErrWebhookKeyUnavailable)) {
      return qs::fail(qs::Error::wrap("decrypt webhook secret", opened.error()));
    }
    return opened;
  }
  if (stored.starts_with(kLocalPrefix)) {
    if (keys.hosted) return qs::fail("local plaintext webhook secret found in cloud");
    auto decoded = base64StdRawDecode(stored.substr(kLocalPrefix.size()));
    if (!decoded) return qs::fail(qs::Error::wrap("decode local webhook secret", decoded.error()));
    return decoded;
  }
  if (keys.hosted) return qs::fail("legacy plaintext webhook secret found in cloud");
  return std::string(stored);
}

qs::Result<std::string> fingerprintWebhookSecret(const sealkey::Keys& keys, std::string_view secret) {
  if (secret.empty()) return std::string();
  QS_ASSIGN_OR_RETURN(auto key, sealingKey(keys));
  std::string data(kFingerprintLabel);
  data.append(secret);
  return hexLower(hmac(MacAlgorithm::Sha256, key, data));
}

bool sealedWithSealingKey(const sealkey::Keys& keys, std::string_view stored) {
  if (stored.empty()) return true;
  if (!stored.starts_with(kSealedPrefix)) return false;
  if (keys.configured.empty()) return !keys.hosted;
  return qs::security::Decrypt(stored.substr(kSealedPrefix.size()), keys.configured).has_value();
}

namespace {

// The secret a stored form holds at start, and whether it is to be sealed
// again under the sealing key.
qs::Result<sealkey::OpenedAtStart> storedSecretAtStart(const sealkey::Keys& keys, std::string_view stored,
                                                        const std::string& quoted) {
  if (stored.starts_with(kSealedPrefix)) {
    auto opened = sealkey::openAtStart(keys, stored.substr(kSealedPrefix.size()), ErrWebhookKeyUnavailable);
    if (opened) return opened;
    const qs::Error& cause = opened.error();
    const bool named = qs::is(cause, ErrWebhookKeyUnavailable) || qs::is(cause, sealkey::ErrSealedUnderAnotherKey);
    return qs::fail(qs::Error::wrap(fmt::format("validate webhook {} secret", quoted),
                                    named ? cause : qs::Error::wrap("decrypt webhook secret", cause)));
  }
  if (stored.starts_with(kLocalPrefix)) {
    auto decoded = base64StdRawDecode(stored.substr(kLocalPrefix.size()));
    if (!decoded) {
      return qs::fail(qs::Error::wrap(fmt::format("decode webhook {} local secret", quoted), decoded.error()));
    }
    return sealkey::OpenedAtStart{std::move(*decoded), true};
  }
  return sealkey::OpenedAtStart{std::string(stored), true};
}

// One direct update of the row: the secret sealed again when `reseal`, its
// fingerprint under the sealing key.
qs::Status rewriteStoredSecret(qs::sqldb::Builder& writer, const sealkey::Keys& keys, const std::string& id,
                               const std::string& quoted, const sealkey::OpenedAtStart& opened) {
  qs::sqldb::Params cols{{"updated", qs::types::NowDateTime().String()}};
  if (opened.reseal) {
    auto sealed = sealWebhookSecret(keys, opened.secret);
    if (!sealed) return qs::fail(qs::Error::wrap(fmt::format("migrate webhook {} secret", quoted), sealed.error()));
    cols["secret"] = *sealed;
  }
  auto fingerprint = fingerprintWebhookSecret(keys, opened.secret);
  if (!fingerprint) {
    return qs::fail(qs::Error::wrap(fmt::format("fingerprint webhook {} secret", quoted), fingerprint.error()));
  }
  cols["secretFingerprint"] = *fingerprint;
  auto st = writer.Update("qs_webhooks", cols, qs::sqldb::HashExp({{"id", id}})).Execute();
  if (!st) return qs::fail(qs::Error::wrap(fmt::format("persist webhook {} secret migration", quoted), st.error()));
  return qs::ok();
}

}  // namespace

qs::Status migrateWebhookSecrets(qs::core::App& app) {
  const sealkey::Keys keys = sealkey::keysOf(app);
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(
      auto rows, db->NewQuery("SELECT id, endpointId, direction, secret, secretFingerprint FROM qs_webhooks").All());
  QS_TRY(sealkey::requireKeyForStoredSecrets(app, "webhook secrets", [&rows]() -> qs::Result<bool> {
    return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row["secret"].toText().empty(); });
  }));
  // A hosted process without the key stores no secret, so it has no marks
  // to check either.
  if (!keys.hosted || !keys.configured.empty()) QS_TRY(resealSecretMarks(app, keys));
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  for (const auto& row : rows) {
    const std::string stored = row["secret"].toText();
    if (stored.empty()) continue;
    const std::string endpointID = row["endpointId"].toText();
    const std::string quoted = qs::textfmt::quote(endpointID);
    QS_ASSIGN_OR_RETURN(const auto opened, storedSecretAtStart(keys, stored, quoted));
    if (opened.reseal || row["secretFingerprint"].toText().empty()) {
      QS_TRY(rewriteStoredSecret(*writer, keys, row["id"].toText(), quoted, opened));
    }
    // A secret stored before the endpoint kept marks is the one its
    // receipts were verified with.
    if (row["direction"].toText() == "inbound") {
      if (auto st = holdSecret(app, keys, endpointID, opened.secret); !st) {
        return qs::fail(qs::Error::wrap(fmt::format("mark webhook {} secret", quoted), st.error()));
      }
    }
  }
  return qs::ok();
}

}  // namespace tavix::appwebhook
