#pragma once

// The frames a runtime sends, read from one line each, and the
// capability-result frame the host answers with. Host frames write their
// keys in the protocol's fixed order, each left out when empty.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "internal/appfunction/execution.h"

namespace tavix::appfunction {

inline constexpr size_t kMaxFrameLineBytes = 2097152;  // the line feed included

// The runtime's error object.
struct RuntimeError {
  std::string Name;
  std::string Message;
  std::string Stack;
  std::string Code;
  bool Permanent = false;
  int64_t RetryAfterSeconds = 0;
};

// A frame from the runtime ("capability" or "result", or another kind the
// exchange refuses).
struct RuntimeFrame {
  std::string Type;
  std::string Id;
  std::string Op;
  std::string Input;  // raw JSON, empty when absent
  bool Ok = false;
  qs::Any Response{};
  std::optional<RuntimeError> Error{};
};

// One line as a frame: a JSON object with a text "type"; members of the
// wrong type make the line malformed.
[[nodiscard]] qs::Result<RuntimeFrame> decodeFrame(std::string_view line);

// The answer to a capability call, line feed included.
[[nodiscard]] std::string capabilityResultFrame(std::string_view id, const CapabilityOutcome& outcome);

}  // namespace tavix::appfunction
