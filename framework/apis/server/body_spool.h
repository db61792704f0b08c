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
#include "framework/apis/server/client_ledger.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"
#include "framework/tools/router/rereadable_read_closer.h"

namespace qs::apis::server {

// A spool that counts its bytes for its client network finds its bytes
// refused with this once the network (or everyone) holds as much as it may.
inline constexpr Sentinel ErrBodyBytesHeld{"http: the client's request bodies hold as many bytes as they may"};

// The answer to a body that could not be stored: the client's own bound
// (429), or the server's fault (507 for a full disk, 500, 503).
struct BodyStoreRefusal {
  int status = 503;
  std::string_view detail;
};
[[nodiscard]] BodyStoreRefusal refusalOf(const Error& storeError);

class BodySpool {
 public:
  explicit BodySpool(size_t memoryLimit) : memoryLimit_(memoryLimit) {}
  // Its bytes counted for `network` in `ledger`, in memory only while the
  // ledger's memory bounds allow, and refused past its bounds on bytes.
  BodySpool(size_t memoryLimit, std::shared_ptr<ClientLedger> ledger, std::string network)
      : memoryLimit_(memoryLimit), ledger_(std::move(ledger)), network_(std::move(network)) {}
  ~BodySpool();
  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;

  [[nodiscard]] Status append(std::string_view bytes);
  [[nodiscard]] uint64_t size() const { return size_; }
  // Up to `len` bytes from `offset`; 0 at the end.
  [[nodiscard]] Result<size_t> readAt(uint64_t offset, char* buf, size_t len) const;

 private:
  const size_t memoryLimit_;
  std::shared_ptr<ClientLedger> ledger_;
  std::string network_;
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
