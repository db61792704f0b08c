#pragma once

// A request body read ahead on the connection's I/O thread before its
// handler starts: the first bytes in memory, the rest in a temporary file
// that is unlinked at once (it goes with its descriptor, also on a crash).
// The I/O thread appends; once the handler was given the request, only
// its thread reads. The bodies handlers see over a spool: one that holds
// the whole body, and one whose rest follows through a pipe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/apis/server/body_pipe.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/rereadable_read_closer.h"

namespace qs::apis::server {

class BodySpool {
 public:
  explicit BodySpool(size_t memoryLimit) : memoryLimit_(memoryLimit) {}
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  [[nodiscard]] Status append(std::string_view bytes);
  [[nodiscard]] uint64_t size() const { return size_; }
  // Up to `len` bytes from `offset`; 0 at the end.
  [[nodiscard]] Result<size_t> readAt(uint64_t offset, char* buf, size_t len) const;

 private:
  const size_t memoryLimit_;
  std::string memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// A body that is all in its spool: it starts over by itself at its end,
// so the request's copies for re-reading are not needed.
class SpooledBody final : public router::HeldBody {
 public:
  explicit SpooledBody(std::shared_ptr<BodySpool> spool) : spool_(std::move(spool)) {}
  [[nodiscard]] Result<size_t> Read(char* buf, size_t len) override;
  [[nodiscard]] Status Close() override;
  void Reread() override { pos_ = 0; }

 private:
  std::shared_ptr<BodySpool> spool_;
  uint64_t pos_ = 0;
  bool closed_ = false;
};

// The spooled start of a body, then the rest as it arrives.
class SpoolThenPipeBody final : public router::ReadCloser {
 public:
  SpoolThenPipeBody(std::shared_ptr<BodySpool> spool, std::shared_ptr<BodyPipe> pipe)
      : spool_(std::move(spool)), rest_(std::move(pipe)) {}
  [[nodiscard]] Result<size_t> Read(char* buf, size_t len) override;
  [[nodiscard]] Status Close() override;

 private:
  std::shared_ptr<BodySpool> spool_;
  PipeBody rest_;
  uint64_t pos_ = 0;
};

}  // namespace qs::apis::server
