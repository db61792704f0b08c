#pragma once

// A request body that can be read more than once: each pass copies what it
// reads into a buffer (memory, then a temporary file past the memory
// limit), and Reread starts the next pass from that copy. Reading to the
// end rewinds by itself, so a body read whole can be read whole again. Body
// binders read a JSON body and rewind it so later handlers see it too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"

namespace qs::router {

class BufferWithFile;  // buffer_with_file.h

// The capability of a body that can start over from its first byte.
class Rereader {
 public:
  virtual ~Rereader() = default;
  // Makes the next Read start again at the first byte read so far; the
  // bytes not yet read follow after them.
  virtual void Reread() = 0;
};

// A body that holds all of its bytes already and starts over by itself
// (one the server read whole before the handler started): it is kept as
// it is rather than copied.
class HeldBody : public ReadCloser, public Rereader {};

// The default memory part of the copy: 16 MiB.
inline constexpr int64_t DefaultMaxMemory = 16LL << 20;

class RereadableReadCloser final : public ReadCloser, public Rereader {
 public:
  // maxMemory <= 0 means DefaultMaxMemory.
  explicit RereadableReadCloser(std::shared_ptr<ReadCloser> source, int64_t maxMemory = 0);
  ~RereadableReadCloser() override;

  RereadableReadCloser(const RereadableReadCloser&) = delete;
  RereadableReadCloser& operator=(const RereadableReadCloser&) = delete;

  // Reads from the earlier copies first, then from the source, copying
  // into this pass's buffer whatever it delivers; 0 at the end (which
  // rewinds for the next pass).
  [[nodiscard]] Result<size_t> Read(char* buf, size_t len) override;
  // Starts the next pass at the first byte of this one.
  void Reread() override;
  // Closes the buffers (removing any temporary file) and the source; the
  // errors met while closing, here and on earlier passes, joined.
  [[nodiscard]] Status Close() override;

 private:
  std::shared_ptr<ReadCloser> source_;  // null once it ended or was closed
  int64_t maxMemory_;
  // What the current pass copies into; null until it read a byte.
  std::unique_ptr<BufferWithFile> copy_;
  // Copies of earlier passes not yet read again, front first; all of them
  // come before the rest of the source.
  std::vector<std::unique_ptr<BufferWithFile>> pending_;
  std::vector<Error> closeErrors_;
  bool closed_ = false;
};

// Wraps `source` (already rereadable sources and held bodies are returned
// as they are).
[[nodiscard]] std::shared_ptr<ReadCloser> NewRereadableReadCloser(std::shared_ptr<ReadCloser> source,
                                                                  int64_t maxMemory = 0);

// The rereadable capability of a body, or null.
[[nodiscard]] inline Rereader* AsRereader(ReadCloser& body) { return dynamic_cast<Rereader*>(&body); }

}  // namespace qs::router
