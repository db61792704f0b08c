/*
 * Keeps an OpenSSL digest context behind a private State, so users of the header need no OpenSSL
 * include. Update feeds the one running context, and Sum finishes a copy of it.
 */
#include "framework/tools/filesystem/blob/md5.h"

#include <openssl/evp.h>

namespace qs::filesystem::blob {

struct Md5Hash::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  State() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~State() { EVP_MD_CTX_free(ctx); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

Md5Hash::Md5Hash() : state_(std::make_unique<State>()) {}
Md5Hash::~Md5Hash() = default;
// Moving leaves the source without a State, so assign to it before using it again.
Md5Hash::Md5Hash(Md5Hash&&) noexcept = default;
Md5Hash& Md5Hash::operator=(Md5Hash&&) noexcept = default;

void Md5Hash::Update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size());
}

std::string Md5Hash::Sum() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  // Finishing a context ends it, so the copy is finished and state_ can take more bytes.
  EVP_MD_CTX_copy_ex(copy, state_->ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace qs::filesystem::blob
