/*
 * Makes and checks bcrypt hashes through the system's crypt library. A new hash takes a random
 * salt, is computed in "$2b$" mode and then relabelled "$2a$". A check validates the stored hash,
 * recomputes it from the same cost and salt, and compares what follows the prefix. The default
 * cost is the only shared state, held in an atomic.
 */
#include "framework/tools/security/bcrypt.h"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "framework/tools/security/random.h"

namespace qs::security {

namespace {

constexpr size_t kHashLength = 60;  // "$2a$10$" + 22 salt + 31 hash characters
constexpr size_t kPrefixLength = 4;  // "$2a$"
constexpr size_t kSaltBytes = 16;

// Runs before hashing on both paths. Length is tested first, so a password that is too long and
// also holds a NUL byte reports the length.
Status checkPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return fail(ErrBcryptPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) return fail("bcrypt: password must not contain a NUL byte");
  return ok();
}

// Hashes in the "$2b$" mode: it is the one whose output other
// implementations agree on for every byte value ("$2a$" in this library
// keeps an old compatibility quirk for some 8-bit passwords). The setting's
// own prefix is ignored.
Result<std::string> hashWithSetting(std::string_view password, std::string_view setting) {
  // crypt_rn needs NUL-terminated text, which a string_view does not promise.
  const std::string key(password);
  // Callers must pass a setting of at least four characters, as substr throws beyond the end. A
  // full hash works too, since crypt reads only the cost and salt from it.
  const std::string modern = "$2b$" + std::string(setting.substr(kPrefixLength));
  // On the heap because this work area takes many kilobytes.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(key.c_str(), modern.c_str(), data.get(), sizeof(crypt_data));
  // crypt reports failure either as null or as a text starting with "*".
  if (!out || out[0] == '*') return fail("bcrypt: hashing failed");
  std::string hash(out);
  if (hash.size() != kHashLength) return fail("bcrypt: hashing failed");
  return hash;
}

bool hasKnownPrefix(std::string_view hash) {
  return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// Relaxed access is enough: the number stands alone and orders no other data.
std::atomic<int> defaultCost{kBcryptDefaultCost};

}  // namespace

int DefaultBcryptCost() { return defaultCost.load(std::memory_order_relaxed); }

void SetDefaultBcryptCost(int cost) {
  defaultCost.store(std::clamp(cost, kBcryptMinCost, kBcryptMaxCost), std::memory_order_relaxed);
}

Result<int> BcryptCost(std::string_view hash) {
  // The length test comes first and keeps the fixed positions below inside the text.
  if (hash.size() != kHashLength || !hasKnownPrefix(hash) || hash[6] != '$') {
    return fail("bcrypt: hashedSecret is not a valid bcrypt hash");
  }
  const char a = hash[4];
  const char b = hash[5];
  if (a < '0' || a > '9' || b < '0' || b > '9') return fail("bcrypt: hashedSecret is not a valid bcrypt hash");
  // "$2a$05$" has 0 and 5 at positions 4 and 5, giving cost 5.
  const int cost = (a - '0') * 10 + (b - '0');
  if (cost < kBcryptMinCost || cost > kBcryptMaxCost) {
    return fail(fmt::format("bcrypt: cost {} is outside allowed inclusive range {}..{}", cost, kBcryptMinCost,
                            kBcryptMaxCost));
  }
  return cost;
}

Result<std::string> GenerateFromPassword(std::string_view password, int cost) {
  QS_TRY(checkPassword(password));
  // Replaced before the upper check; the default is always in range because its setter clamps it.
  if (cost < kBcryptMinCost) cost = DefaultBcryptCost();
  if (cost > kBcryptMaxCost) {
    return fail(fmt::format("bcrypt: cost {} is outside allowed inclusive range {}..{}", cost, kBcryptMinCost,
                            kBcryptMaxCost));
  }
  std::array<char, kSaltBytes> salt{};
  QS_TRY(readRandom(salt.data(), salt.size()));
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), salt.data(), static_cast<int>(salt.size()),
                        setting.data(), static_cast<int>(setting.size()))) {
    return fail("bcrypt: cannot make a salt");
  }
  QS_ASSIGN_OR_RETURN(std::string hash, hashWithSetting(password, setting.data()));
  // Both prefixes have four characters, so the length of 60 is kept.
  hash.replace(0, kPrefixLength, "$2a$");
  return hash;
}

Status CompareHashAndPassword(std::string_view hash, std::string_view password) {
  // Has to come first: it proves the 60 characters that the slicing and the comparison below rely
  // on. Its cost value is not needed here.
  QS_TRY(BcryptCost(hash));
  QS_TRY(checkPassword(password));
  QS_ASSIGN_OR_RETURN(std::string computed, hashWithSetting(password, hash));
  // Compare everything after the version prefix, in constant time.
  if (CRYPTO_memcmp(computed.data() + kPrefixLength, hash.data() + kPrefixLength, kHashLength - kPrefixLength) != 0) {
    return fail(ErrBcryptMismatch);
  }
  return ok();
}

}  // namespace qs::security
