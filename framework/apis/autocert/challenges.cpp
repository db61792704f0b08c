/*
 * Two separate maps, one keyed by token and one by name, sit behind a single shared mutex: the put
 * and remove methods lock it exclusively, while the lookups share it. Putting an existing key
 * replaces its value, and removing an absent key does nothing. Lookups return by value, so a
 * caller holds no reference into the maps once the lock is released.
 */
#include "framework/apis/autocert/challenges.h"

#include <mutex>

namespace qs::apis::autocert {

void PendingChallenges::PutHTTPToken(std::string token, std::string keyAuthorization) {
  std::unique_lock lock(mu_);
  httpTokens_.insert_or_assign(std::move(token), std::move(keyAuthorization));
}

void PendingChallenges::RemoveHTTPToken(std::string_view token) {
  std::unique_lock lock(mu_);
  // Erasing through the iterator keeps the search on the string_view, without a temporary
  // std::string.
  if (const auto it = httpTokens_.find(token); it != httpTokens_.end()) httpTokens_.erase(it);
}

std::optional<std::string> PendingChallenges::HTTPKeyAuthorization(std::string_view token) const {
  std::shared_lock lock(mu_);
  const auto it = httpTokens_.find(token);
  if (it == httpTokens_.end()) return std::nullopt;
  return it->second;
}

void PendingChallenges::PutTLSCertificate(std::string name, server::CertifiedKeyPtr certificate) {
  std::unique_lock lock(mu_);
  tlsCertificates_.insert_or_assign(std::move(name), std::move(certificate));
}

void PendingChallenges::RemoveTLSCertificate(std::string_view name) {
  std::unique_lock lock(mu_);
  if (const auto it = tlsCertificates_.find(name); it != tlsCertificates_.end()) tlsCertificates_.erase(it);
}

server::CertifiedKeyPtr PendingChallenges::TLSCertificate(std::string_view name) const {
  std::shared_lock lock(mu_);
  const auto it = tlsCertificates_.find(name);
  return it == tlsCertificates_.end() ? nullptr : it->second;
}

}  // namespace qs::apis::autocert
