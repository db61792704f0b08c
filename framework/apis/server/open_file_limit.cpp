// The process's open-file limit and what it leaves for connections.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "framework/apis/server/server.h"

namespace qs::apis::server {

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return fail(std::string("getrlimit: ") + std::strerror(errno));
  if (limit.rlim_cur >= limit.rlim_max) return static_cast<uint64_t>(limit.rlim_cur);
  rlim_t want = limit.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses an infinite open-file limit; its own ceiling is
    // the most it takes.
    uint64_t ceiling = 1 << 20;
    uint64_t value = 0;
    std::ifstream nrOpen("/proc/sys/fs/nr_open");
    if (nrOpen >> value && value > 0) ceiling = value;
    want = static_cast<rlim_t>(ceiling);
  }
  rlimit raised = limit;
  raised.rlim_cur = want;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return fail(std::string("setrlimit: ") + std::strerror(errno));
  }
  return static_cast<uint64_t>(want);
}

size_t ConnectionCapForFileLimit(uint64_t fileLimit) {
  // Databases, their journals, log files, uploads in flight and the
  // server's own descriptors take a share: a tenth, at least 64 and at
  // most 4096; whatever the limit, at least a few connections remain.
  uint64_t reserve = std::clamp<uint64_t>(fileLimit / 10, 64, 4096);
  if (fileLimit <= reserve + 16) return static_cast<size_t>(std::max<uint64_t>(fileLimit / 2, 1));
  return static_cast<size_t>(fileLimit - reserve);
}

namespace {

std::atomic<size_t> connectionBudgetSet{0};

}  // namespace

size_t ConnectionBudget() {
  if (size_t set = connectionBudgetSet.load(std::memory_order_relaxed); set > 0) return set;
  static const size_t derived = [] {
    auto limit = RaiseOpenFileLimit();
    return ConnectionCapForFileLimit(limit ? *limit : 1024);
  }();
  return derived;
}

void SetConnectionBudget(size_t connections) { connectionBudgetSet.store(connections, std::memory_order_relaxed); }

}  // namespace qs::apis::server
