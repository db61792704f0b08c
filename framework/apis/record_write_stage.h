#pragma once

// A record write that waits for a transaction still to come. A batch
// runs, for every one of its sub-requests, what the record handler does
// before its write (reading the body, storing uploads, the rule checks
// on a read connection) before its transaction begins, so that the
// transaction holds the app's only writer for little more than the
// writes themselves. The handler of a staged request hands its write to
// the stage instead of running it, and the stage runs it in the
// transaction when the request's turn comes.

#include <functional>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/errors/error.h"

namespace qs::apis {

class WriteStage {
 public:
  // The rest of a staged request's handler, run in the transaction `tx`.
  // `writtenBefore`: earlier requests of the transaction wrote, which the
  // checks made outside it did not see.
  using Write = std::function<Status(core::App& tx, bool writtenBefore)>;

  virtual ~WriteStage() = default;

  // Takes the write of the request being staged and returns once the
  // transaction it ran in ended: ok when that committed. The handler's
  // own state stays alive meanwhile (the stage runs on its stack).
  [[nodiscard]] virtual Status hold(Write write) = 0;
};

// While it lives, the handler of `event`, run by this thread, stages its
// write with `stage` (scopes nest; only the innermost event is staged, so
// that a request a hook makes on its own writes as usual).
class StagedWriteScope {
 public:
  StagedWriteScope(const core::RequestEvent& event, WriteStage& stage);
  ~StagedWriteScope();
  StagedWriteScope(const StagedWriteScope&) = delete;
  StagedWriteScope& operator=(const StagedWriteScope&) = delete;

 private:
  const core::RequestEvent* previousEvent_;
  WriteStage* previousStage_;
};

// The stage of `event` when its write is to be staged, or none.
[[nodiscard]] WriteStage* writeStageOf(const core::RequestEvent& event);

}  // namespace qs::apis
