// Holding the local storages' writes while a tree that holds them moves.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "framework/tools/filesystem/fileblob/local_driver.h"
#include "framework/tools/osutils/clean_path.h"

namespace qs::filesystem::fileblob {

namespace {

// One write in progress: the path it writes to and the thread that took the ticket.
struct Active {
  std::string path;
  std::thread::id thread;
};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> held;      // guarded by mu
  std::map<uint64_t, Active> active;  // guarded by mu
  // Ids start at 1 because a ticket with id 0 stands for one that holds nothing.
  uint64_t nextId = 1;                // guarded by mu
  size_t waiting = 0;                 // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

// Compares whole path parts: root "/a/b" covers "/a/b" and "/a/b/c" but not "/a/bc", since the
// character after the root must be a slash.
bool isUnder(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// If the absolute path can't be worked out, the path is cleaned as given.
std::string absoluteClean(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return osutils::CleanPath(ec ? path : abs.string());
}

}  // namespace

// The caller must not keep a ticket under dir on its own thread, as the wait would then stand on
// its own write.
WriteHold::WriteHold(const std::string& dir) : dir_(absoluteClean(dir)) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // Entered before the wait, so that new writes under the directory stop while the running ones
  // drain; the other way round, a steady flow of writes could keep the wait from ending.
  r.held.push_back(dir_);
  r.cv.wait(lock, [&] {
    for (const auto& [id, a] : r.active) {
      if (isUnder(a.path, dir_)) return false;
    }
    return true;
  });
}

WriteHold::~WriteHold() {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    // Erases a single entry, so a second hold on the same directory stays in force.
    if (auto it = std::ranges::find(r.held, dir_); it != r.held.end()) r.held.erase(it);
  }
  r.cv.notify_all();
}

namespace detail {

WriteTicket::WriteTicket(const std::string& path) {
  auto& r = registry();
  std::unique_lock lock(r.mu);
  // A thread with a write of its own in progress goes on: a hold waits for
  // that write, so stopping its thread would wait for ever.
  const auto self = std::this_thread::get_id();
  bool mine = false;
  for (const auto& [id, a] : r.active) mine = mine || a.thread == self;
  // Evaluated under the lock at each wake-up, so it sees the holds as they are then.
  const auto free = [&] {
    if (mine) return true;
    for (const std::string& root : r.held) {
      if (isUnder(path, root)) return false;
    }
    return true;
  };
  if (!free()) {
    ++r.waiting;
    r.cv.wait(lock, free);
    --r.waiting;
  }
  id_ = r.nextId++;
  r.active.emplace(id_, Active{path, self});
}

WriteTicket::WriteTicket(WriteTicket&& o) noexcept : id_(std::exchange(o.id_, 0)) {}

WriteTicket& WriteTicket::operator=(WriteTicket&& o) noexcept {
  if (this != &o) {
    release();
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

WriteTicket::~WriteTicket() { release(); }

void WriteTicket::release() {
  if (id_ == 0) return;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    // Setting the id to 0 makes a second release, or the destructor after it, do nothing.
    r.active.erase(std::exchange(id_, 0));
  }
  // Holds and stopped writes wait on the same condition variable, so all are woken and check their
  // own condition.
  r.cv.notify_all();
}

size_t writesWaitingForAHold() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.waiting;
}

}  // namespace detail

}  // namespace qs::filesystem::fileblob
