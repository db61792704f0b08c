#pragma once

// Whether the calling thread works inside a write transaction, and so
// holds a database's single writer: work that would wait for something
// else (a turn of a shared resource) should not wait there, as every
// other write would wait with it.

namespace qs::core {

// Inside a transaction on either database: one the thread began, or one
// begun for it (WriteTransactionThread).
[[nodiscard]] bool threadHoldsWriter();

// While one lives, the calling thread counts as working inside a write
// transaction begun on another thread for it (a batch's sub-requests).
class WriteTransactionThread {
 public:
  WriteTransactionThread();
  ~WriteTransactionThread();
  WriteTransactionThread(const WriteTransactionThread&) = delete;
  WriteTransactionThread& operator=(const WriteTransactionThread&) = delete;
};

}  // namespace qs::core
