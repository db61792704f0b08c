#pragma once

// Finishing an invocation for good, with the history accounting that the
// runtime quota bounds: a terminal row moves from the active counts to the
// history counts, and the oldest finished rows make room when the history
// is full.

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/core/app.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace tavix::appfunction {

// Moves a pending or running row to `status` ("succeeded", "dead" or
// "cancelled"); a row already terminal is left alone. Runs in a
// transaction of its own unless `app` is in one.
[[nodiscard]] qs::Status terminalize(qs::core::App& app, const qs::core::Record& row, std::string_view status,
                                     std::string_view code, std::string_view message,
                                     const std::optional<qs::Any>& result);

// The same for a row the caller loaded inside its transaction `tx`: the
// fields the caller has set on it so far are written with the terminal ones
// in the one save, instead of a save of the caller's and a second read.
[[nodiscard]] qs::Status terminalizeLoaded(qs::core::App& tx, const qs::core::RecordPtr& row, std::string_view status,
                                           std::string_view code, std::string_view message,
                                           const std::optional<qs::Any>& result);

// Deletes the oldest finished rows until the history quota admits `rows`
// more rows of `bytes` more bytes; the counter is updated, not saved.
[[nodiscard]] qs::Status makeHistoryRoom(qs::core::App& app, qs::core::Record& counter, int64_t rows, int64_t bytes);

}  // namespace tavix::appfunction
