/*
 * Keeps, for each thread, the event whose write is staged and its stage; a scope saves the pair it
 * replaces and its destructor restores it, so nested scopes must end in reverse order.
 */
#include "framework/apis/record_write_stage.h"

namespace qs::apis {

namespace {

thread_local const core::RequestEvent* tStagedEvent = nullptr;
thread_local WriteStage* tStage = nullptr;

}  // namespace

StagedWriteScope::StagedWriteScope(const core::RequestEvent& event, WriteStage& stage)
    : previousEvent_(tStagedEvent), previousStage_(tStage) {
  tStagedEvent = &event;
  tStage = &stage;
}

StagedWriteScope::~StagedWriteScope() {
  tStagedEvent = previousEvent_;
  tStage = previousStage_;
}

// Events are compared by address, so a different event on the same thread gets null.
WriteStage* writeStageOf(const core::RequestEvent& event) { return tStagedEvent == &event ? tStage : nullptr; }

}  // namespace qs::apis
