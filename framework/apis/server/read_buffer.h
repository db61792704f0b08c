#pragma once

// A connection's input buffer: bytes read and not yet parsed, in one
// contiguous block that grows on demand and is given back while the
// connection is idle.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace qs::apis::server {

class ReadBuffer {
 public:
  [[nodiscard]] const char* data() const { return buf_.get() + begin_; }
  [[nodiscard]] size_t size() const { return end_ - begin_; }
  [[nodiscard]] bool empty() const { return end_ == begin_; }
  [[nodiscard]] std::string_view view() const { return {data(), size()}; }
  [[nodiscard]] size_t capacity() const { return cap_; }

  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `min` more bytes (the block grows to `want` when it
  // must grow); returns the writable area.
  std::pair<char*, size_t> prepare(size_t min, size_t want) {
    if (cap_ - end_ < min) {
      if (begin_ > 0 && cap_ - size() >= min) {
        std::memmove(buf_.get(), data(), size());
      } else {
        size_t newCap = cap_ == 0 ? want : cap_;
        while (newCap - size() < min) newCap *= 2;
        auto bigger = std::make_unique_for_overwrite<char[]>(newCap);
        if (size() > 0) std::memcpy(bigger.get(), data(), size());
        buf_ = std::move(bigger);
        cap_ = newCap;
      }
      end_ = size();
      begin_ = 0;
    }
    return {buf_.get() + end_, cap_ - end_};
  }
  void commit(size_t n) { end_ += n; }
  void append(std::string_view bytes) {
    auto [p, room] = prepare(bytes.size(), bytes.size());
    (void)room;
    std::memcpy(p, bytes.data(), bytes.size());
    commit(bytes.size());
  }
  // Frees the block when nothing is buffered.
  void release() {
    if (!empty()) return;
    buf_.reset();
    cap_ = begin_ = end_ = 0;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace qs::apis::server
