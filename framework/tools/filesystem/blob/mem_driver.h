#pragma once

// A driver that keeps its objects in memory, for tests: of the bucket, of
// code written against the storage facade, and of faults. Every operation
// first asks the fault hook, which can make it fail.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/filesystem/blob/driver.h"

namespace qs::filesystem::blob {

class MemWriter;

class MemDriver final : public Driver {
 public:
  // The operations the fault hook sees: "attributes", "copy", "delete",
  // "list", "read" (opening a range), "write" (each Write of a writer),
  // "commit" (a writer's Close), "close" (the driver's).
  using FaultHook = std::function<std::optional<Error>(std::string_view op, std::string_view key)>;

  Result<blob::Attributes> Attributes(const Context& ctx, std::string_view key) override;
  Status Close() override;
  Status Copy(const Context& ctx, std::string_view dstKey, std::string_view srcKey) override;
  Status Delete(const Context& ctx, std::string_view key) override;
  Result<blob::ListPage> ListPaged(const Context& ctx, const ListOptions& opts) override;
  Result<std::unique_ptr<DriverReader>> NewRangeReader(const Context& ctx, std::string_view key, int64_t offset,
                                                       int64_t length) override;
  Result<std::unique_ptr<DriverWriter>> NewTypedWriter(const Context& ctx, std::string_view key,
                                                       std::string_view contentType,
                                                       const WriterOptions& opts) override;
  Error NormalizeError(const Error& err) const override;

  void SetFaultHook(FaultHook hook);
  // The stored content, or nothing.
  [[nodiscard]] std::optional<std::string> Content(std::string_view key) const;
  // How many range readers were opened so far.
  [[nodiscard]] int RangeReaderOpens() const;
  [[nodiscard]] int CloseCalls() const;

  struct Object {
    std::string Content;
    blob::Attributes Attrs;
  };
  // Stores an object at once (for fixtures).
  void Put(std::string key, Object obj);

 private:
  friend class MemWriter;
  [[nodiscard]] std::optional<Error> fault(std::string_view op, std::string_view key) const;

  mutable std::mutex mu_;
  std::map<std::string, Object, std::less<>> objects_;  // guarded by mu_
  FaultHook hook_;                                      // guarded by mu_
  int rangeReaderOpens_ = 0;                            // guarded by mu_
  int closeCalls_ = 0;                                  // guarded by mu_
};

// "no such object" (matches ErrObjectNotFound after NormalizeError).
inline constexpr Sentinel ErrMemNoSuchObject{"no such object"};

}  // namespace qs::filesystem::blob
