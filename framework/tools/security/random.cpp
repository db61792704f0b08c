#include "framework/tools/security/random.h"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qs::security {

namespace {

[[noreturn]] void randomSourceFailed() {
  std::fputs("fatal: the cryptographic random source failed\n", stderr);
  std::abort();
}

// xoshiro256**: fast, good statistical quality; one per thread, each seeded
// from the cryptographic source, so no lock is ever taken.
struct FastRng {
  uint64_t s[4];
  FastRng() {
    if (!fillRandom(s, sizeof s)) randomSourceFailed();
    if ((s[0] | s[1] | s[2] | s[3]) == 0) s[0] = 1;
  }
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t next() {
    const uint64_t result = rotl(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  }
};

FastRng& fastRng() {
  thread_local FastRng rng;
  return rng;
}

// Unbiased draw in [0, bound) from a 64-bit source (Lemire's method).
template <class Source>
uint64_t uniform(uint64_t bound, Source&& src) {
  __uint128_t m = static_cast<__uint128_t>(src()) * bound;
  auto low = static_cast<uint64_t>(m);
  if (low < bound) {
    const uint64_t threshold = -bound % bound;
    while (low < threshold) {
      m = static_cast<__uint128_t>(src()) * bound;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

uint64_t secureWord() {
  uint64_t v;
  if (!fillRandom(&v, sizeof v)) randomSourceFailed();
  return v;
}

Status readSource(unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return ok();
}

// Small reads (one word for a draw, a nonce) come from a per-thread block
// of the source's output, so generating an id costs one system call per
// block instead of one per character. Bytes are handed out once and wiped;
// a forked child never reuses its parent's block.
std::atomic<uint64_t> forkGeneration{0};

void onForkChild() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

struct RandomBlock {
  static constexpr size_t kSize = 512;
  unsigned char bytes[kSize];
  size_t used = kSize;
  uint64_t generation = 0;

  RandomBlock() {
    static const bool registered = [] { return ::pthread_atfork(nullptr, nullptr, onForkChild) == 0; }();
    (void)registered;
    generation = forkGeneration.load(std::memory_order_relaxed);
  }

  Status take(unsigned char* out, size_t n) {
    const uint64_t now = forkGeneration.load(std::memory_order_relaxed);
    if (now != generation) {
      used = kSize;
      generation = now;
    }
    if (kSize - used < n) {
      QS_TRY(readSource(bytes, kSize));
      used = 0;
    }
    std::memcpy(out, bytes + used, n);
    std::memset(bytes + used, 0, n);
    used += n;
    return ok();
  }
};

constexpr size_t kBlockReadMax = 64;

}  // namespace

Status readRandom(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  if (n == 0) return ok();
  if (n <= kBlockReadMax) {
    thread_local RandomBlock block;
    return block.take(p, n);
  }
  return readSource(p, n);
}

bool fillRandom(void* out, size_t n) { return readRandom(out, n).has_value(); }

uint64_t secureUniform(uint64_t bound) { return uniform(bound, secureWord); }

Result<uint64_t> trySecureUniform(uint64_t bound) {
  if (bound == 0) return fail("random draw from an empty range");
  // Lemire's method, written out so that a failing read ends the loop.
  const uint64_t threshold = -bound % bound;
  for (;;) {
    uint64_t v = 0;
    QS_TRY(readRandom(&v, sizeof v));
    const __uint128_t m = static_cast<__uint128_t>(v) * bound;
    if (static_cast<uint64_t>(m) >= threshold) return static_cast<uint64_t>(m >> 64);
  }
}

std::string RandomStringWithAlphabet(size_t length, std::string_view alphabet) {
  std::string out(length, '\0');
  if (length == 0) return out;
  if (alphabet.empty()) {
    std::fputs("fatal: RandomStringWithAlphabet with an empty alphabet\n", stderr);
    std::abort();
  }
  // One read of the source for the whole text, then unbiased draws from it.
  std::vector<uint64_t> pool(length + 8);
  size_t used = 0;
  if (!fillRandom(pool.data(), pool.size() * sizeof(uint64_t))) randomSourceFailed();
  auto src = [&]() -> uint64_t {
    if (used == pool.size()) {
      if (!fillRandom(pool.data(), pool.size() * sizeof(uint64_t))) randomSourceFailed();
      used = 0;
    }
    return pool[used++];
  };
  for (size_t i = 0; i < length; ++i) out[i] = alphabet[uniform(alphabet.size(), src)];
  return out;
}

std::string RandomString(size_t length) { return RandomStringWithAlphabet(length, kDefaultAlphabet); }

std::string PseudorandomStringWithAlphabet(size_t length, std::string_view alphabet) {
  std::string out(length, '\0');
  if (length == 0) return out;
  if (alphabet.empty()) {
    std::fputs("fatal: PseudorandomStringWithAlphabet with an empty alphabet\n", stderr);
    std::abort();
  }
  FastRng& rng = fastRng();
  for (size_t i = 0; i < length; ++i) out[i] = alphabet[uniform(alphabet.size(), [&] { return rng.next(); })];
  return out;
}

std::string PseudorandomString(size_t length) { return PseudorandomStringWithAlphabet(length, kDefaultAlphabet); }

}  // namespace qs::security
