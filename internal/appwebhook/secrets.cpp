#include "internal/appwebhook/secrets.h"

#include <algorithm>

#include <fmt/format.h>

#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appwebhook/mac.h"
#include "internal/sealkey/sealkey.h"

namespace tavix::appwebhook {

namespace {

// Domain separation of fingerprints; fixed forever once data carries them.
constexpr std::string_view kFingerprintLabel{"tavix-webhook-secret-v1\0", 24};

const qs::Sentinel kKeyUnavailable{"webhook encryption key is unavailable"};

qs::Result<std::string> sealingKey(const sealkey::Keys& keys) {
  return sealkey::sealingKey(keys, kKeyUnavailable);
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
    auto opened = sealkey::openSealed(keys, stored.substr(kSealedPrefix.size()), kKeyUnavailable);
    if (!opened && !qs::is(opened.error(), kKeyUnavailable)) {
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

qs::Status migrateWebhookSecrets(qs::core::App& app) {
  const sealkey::Keys keys = sealkey::keysOf(app);
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery("SELECT id, endpointId, secret, secretFingerprint FROM qs_webhooks")
                                     .All());
  QS_TRY(sealkey::requireKeyForStoredSecrets(app, "webhook secrets", [&rows]() -> qs::Result<bool> {
    return std::any_of(rows.begin(), rows.end(), [](const auto& row) { return !row["secret"].toText().empty(); });
  }));
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  for (const auto& row : rows) {
    const std::string id = row["id"].toText();
    const std::string endpointID = row["endpointId"].toText();
    const std::string stored = row["secret"].toText();
    if (stored.empty()) continue;
    const std::string quoted = qs::textfmt::quote(endpointID);
    std::string secret;
    bool reseal = true;
    if (stored.starts_with(kSealedPrefix)) {
      auto opened = openWebhookSecret(keys, stored);
      if (!opened) return qs::fail(qs::Error::wrap(fmt::format("validate webhook {} secret", quoted), opened.error()));
      secret = std::move(*opened);
      reseal = !sealedWithSealingKey(keys, stored);
      if (!reseal && !row["secretFingerprint"].toText().empty()) continue;
    } else if (stored.starts_with(kLocalPrefix)) {
      auto decoded = base64StdRawDecode(stored.substr(kLocalPrefix.size()));
      if (!decoded) {
        return qs::fail(qs::Error::wrap(fmt::format("decode webhook {} local secret", quoted), decoded.error()));
      }
      secret = std::move(*decoded);
    } else {
      secret = stored;
    }
    qs::sqldb::Params cols{{"updated", qs::types::NowDateTime().String()}};
    if (reseal) {
      auto sealed = sealWebhookSecret(keys, secret);
      if (!sealed) return qs::fail(qs::Error::wrap(fmt::format("migrate webhook {} secret", quoted), sealed.error()));
      cols["secret"] = *sealed;
    }
    auto fingerprint = fingerprintWebhookSecret(keys, secret);
    if (!fingerprint) {
      return qs::fail(qs::Error::wrap(fmt::format("fingerprint webhook {} secret", quoted), fingerprint.error()));
    }
    cols["secretFingerprint"] = *fingerprint;
    auto st = writer->Update("qs_webhooks", cols, qs::sqldb::HashExp({{"id", id}})).Execute();
    if (!st) {
      return qs::fail(qs::Error::wrap(fmt::format("persist webhook {} secret migration", quoted), st.error()));
    }
  }
  return qs::ok();
}

}  // namespace tavix::appwebhook
