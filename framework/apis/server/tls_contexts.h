#pragma once

// One TLS context per certified key, built on first use and kept while
// the key it was built from is alive (keyed by the key's identity, held
// weakly), with the server's protocol choice for ALPN.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "framework/apis/server/server.h"

namespace qs::apis::server {

struct TlsContext {
  TlsContext();
  boost::asio::ssl::context ssl;
  // The protocols in the server's order of preference, in ALPN wire form.
  std::vector<unsigned char> alpn;
};

class TlsContexts {
 public:
  // Besides "h2" and "http/1.1", the protocols of `extraProtocols` are
  // offered (after them).
  explicit TlsContexts(std::vector<std::string> extraProtocols);

  [[nodiscard]] Result<std::shared_ptr<TlsContext>> forKey(const CertifiedKeyPtr& key);

  // The cached contexts whose key is still alive (for tests).
  [[nodiscard]] size_t size();

 private:
  struct Entry {
    std::weak_ptr<const CertifiedKey> key;
    std::shared_ptr<TlsContext> context;
  };
  [[nodiscard]] Result<std::shared_ptr<TlsContext>> build(const CertifiedKey& key) const;

  std::vector<unsigned char> alpn_;
  std::mutex mu_;
  std::unordered_map<const CertifiedKey*, Entry> entries_;  // guarded by mu_
};

}  // namespace qs::apis::server
