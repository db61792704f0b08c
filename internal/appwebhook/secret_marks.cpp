/*
 * Remembers which secrets an endpoint has used and refuses one whose receipts were released.
 * marksOf loads an endpoint's marks with their keys opened, markNaming searches them, and addMark
 * stores a new one and appends it to the same vector, so later steps of one call see it.
 * recordSecretChange can write several rows and relies on its caller's transaction to keep them
 * together. resealSecretMarks bypasses these helpers and rewrites the sealed keys row by row.
 */
#include "internal/appwebhook/secret_marks.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/core/record.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appwebhook/limits.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/secrets.h"

namespace tavix::appwebhook {

namespace {

// Domain separation of marks; fixed forever once data carries them.
constexpr std::string_view kMarkLabel{"tavix-webhook-secret-mark-v1\0", 29};
constexpr size_t kMarkKeyLength = 32;

// The label's 29 bytes include its closing zero byte, so a 10-byte secret is hashed as 39 bytes,
// and the mark is 64 hex digits. Changing any of this makes stored marks match nothing.
std::string markOf(std::string_view key, std::string_view secret) {
  std::string data(kMarkLabel);
  data.append(secret);
  return hexLower(hmac(MacAlgorithm::Sha256, key, data));
}

struct SecretMark {
  qs::core::RecordPtr record;
  std::string key;  // opened

  bool released() const { return record->GetBool("released"); }
  // Each mark has its own random key, so the same secret gives different marks and has to be found
  // by recomputing the hash per row, not by a query on the mark column.
  bool names(std::string_view secret) const {
    return qs::security::constantTimeEqual(markOf(key, secret), record->GetString("mark"));
  }
};

// Every mark of the endpoint, its key opened; one that does not open fails
// the whole change rather than let a secret pass unchecked.
qs::Result<std::vector<SecretMark>> marksOf(qs::core::App& app, const sealkey::Keys& keys,
                                            std::string_view endpointID) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kSecretMarksCollection));
  const qs::sqldb::Params params{{"endpoint", std::string(endpointID)}};
  QS_ASSIGN_OR_RETURN(auto records,
                      app.FindRecordsByFilter(collection, "endpointId = {:endpoint}", "", 0, 0, {params}));
  std::vector<SecretMark> marks;
  for (auto& record : records) {
    auto key = openWebhookSecret(keys, record->GetString("markKey"));
    if (!key || key->empty()) {
      return qs::fail(qs::Error::wrap("open webhook secret mark",
                                      key ? qs::Error("the mark has no key") : key.error()));
    }
    marks.push_back(SecretMark{std::move(record), std::move(*key)});
  }
  return marks;
}

const SecretMark* markNaming(const std::vector<SecretMark>& marks, std::string_view secret) {
  auto it = std::find_if(marks.begin(), marks.end(), [&](const SecretMark& m) { return m.names(secret); });
  return it == marks.end() ? nullptr : &*it;
}

// Marks the secret as used, beside the endpoint's other marks.
qs::Status addMark(qs::core::App& app, const sealkey::Keys& keys, std::string_view endpointID, std::string_view secret,
                   std::vector<SecretMark>& marks) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kSecretMarksCollection));
  std::string key = qs::security::RandomString(kMarkKeyLength);
  QS_ASSIGN_OR_RETURN(auto sealed, sealWebhookSecret(keys, key));
  auto record = qs::core::NewRecord(collection);
  record->Set("endpointId", qs::Any(std::string(endpointID)));
  record->Set("markKey", qs::Any(sealed));
  record->Set("mark", qs::Any(markOf(key, secret)));
  record->Set("released", qs::Any(false));
  // The row is saved first, so a failed save leaves marks as it was.
  QS_TRY(app.Save(record));
  marks.push_back(SecretMark{std::move(record), std::move(key)});
  return qs::ok();
}

}  // namespace

// A secret without a mark answers false, but a mark that cannot be opened gives an error instead,
// since it might be the one naming this secret.
qs::Result<bool> secretReleased(qs::core::App& app, const sealkey::Keys& keys, std::string_view endpointID,
                                std::string_view secret) {
  QS_ASSIGN_OR_RETURN(auto marks, marksOf(app, keys, endpointID));
  const SecretMark* mark = markNaming(marks, secret);
  return mark && mark->released();
}

// Say A is set and B replaces it. If three receipts go, A becomes released and B is held, and
// setting A again fails. If none goes, both stay held, and going back to A changes nothing.
qs::Status recordSecretChange(qs::core::App& tx, const sealkey::Keys& keys, std::string_view endpointID,
                              std::string_view previousStored, std::string_view next) {
  QS_ASSIGN_OR_RETURN(auto marks, marksOf(tx, keys, endpointID));
  const SecretMark* known = next.empty() ? nullptr : markNaming(marks, next);
  if (known && known->released()) return qs::fail(ErrSecretReleased);
  // Taken now because addMark may move the vector's elements and leave known dangling.
  const bool usedBefore = known != nullptr;
  // The previous secret may predate the marks.
  bool previousKnown = true;
  if (!previousStored.empty()) {
    auto previous = openWebhookSecret(keys, previousStored);
    if (previous && !previous->empty()) {
      // Marked before the release, so that the previous secret is among those the loop below marks
      // released.
      if (!markNaming(marks, *previous)) QS_TRY(addMark(tx, keys, endpointID, *previous, marks));
    } else {
      previousKnown = false;
    }
  }
  // The last test catches a new secret equal to a previous one that had no mark until the step
  // above: known was null, yet nothing is to be released.
  if (next.empty() || usedBefore || markNaming(marks, next)) return qs::ok();
  // With no held mark there is no earlier secret to retire, as when an endpoint gets its first
  // one.
  const bool anyHeld = std::any_of(marks.begin(), marks.end(), [](const SecretMark& m) { return !m.released(); });
  if (previousKnown && anyHeld) {
    QS_ASSIGN_OR_RETURN(const int64_t released, releasePersistentReceipts(tx, endpointID));
    // Only this release removes a persistent receipt, so when it found none
    // no request the held secrets verified can apply again: they stay held,
    // and an operator may restore one (a mistyped replacement, say).
    for (auto& m : marks) {
      if (released == 0 || m.released()) continue;
      m.record->Set("released", qs::Any(true));
      QS_TRY(tx.Save(m.record));
    }
  }
  // Added after the loop, or the new secret would be marked released along with the old ones.
  return addMark(tx, keys, endpointID, next, marks);
}

// Repeating the call adds nothing, and a released secret, which has a mark too, stays released.
qs::Status holdSecret(qs::core::App& app, const sealkey::Keys& keys, std::string_view endpointID,
                      std::string_view secret) {
  if (secret.empty()) return qs::ok();
  QS_ASSIGN_OR_RETURN(auto marks, marksOf(app, keys, endpointID));
  if (markNaming(marks, secret)) return qs::ok();
  return addMark(app, keys, endpointID, secret, marks);
}

qs::Status resealSecretMarks(qs::core::App& app, const sealkey::Keys& keys) {
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery(fmt::format("SELECT id, endpointId, markKey FROM {}",
                                                          kSecretMarksCollection))
                                     .All());
  QS_ASSIGN_OR_RETURN(auto writer, app.NonconcurrentDB());
  for (const auto& row : rows) {
    const std::string stored = row["markKey"].toText();
    const std::string what = fmt::format("webhook {} secret mark", qs::textfmt::quote(row["endpointId"].toText()));
    if (!stored.starts_with(kSealedPrefix)) return qs::fail(fmt::format("{} holds no sealed key", what));
    auto opened =
        sealkey::openAtStart(keys, std::string_view(stored).substr(kSealedPrefix.size()), ErrWebhookKeyUnavailable);
    if (!opened) return qs::fail(qs::Error::wrap(fmt::format("validate {}", what), opened.error()));
    if (!opened->reseal) continue;
    // Only the sealed form changes. The key in clear stays the same, so the stored mark still fits
    // and needs no update.
    QS_ASSIGN_OR_RETURN(auto sealed, sealWebhookSecret(keys, opened->secret));
    auto st =
        writer->Update(kSecretMarksCollection, {{"markKey", sealed}}, qs::sqldb::HashExp({{"id", row["id"].toText()}}))
            .Execute();
    if (!st) return qs::fail(qs::Error::wrap(fmt::format("persist {}", what), st.error()));
  }
  return qs::ok();
}

}  // namespace tavix::appwebhook
