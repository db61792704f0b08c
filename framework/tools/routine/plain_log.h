#pragma once

// The process's plain log: entries for standard error, each line prefixed
// with the local date and time ("2024/05/01 13:04:05 "). Background work
// reports what it could not return to anyone here. The sink is replaceable
// so tests can read the entries.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qs::routine {

// Receives one entry, without the time prefix.
using PlainLogSink = std::function<void(std::string_view entry)>;

// Writes one entry.
void plainLog(std::string_view entry);
// Writes the entries one after the other, with no other entry between them.
void plainLog(std::initializer_list<std::string_view> entries);

// Replaces the sink and returns the previous one; an empty function restores
// the default (standard error, time prefix, a final newline added when the
// entry has none). Sinks are called one entry at a time, under a lock, so a
// sink needs no lock of its own and is no longer called once replaced.
PlainLogSink setPlainLogSink(PlainLogSink sink);

// "YYYY/MM/DD HH:MM:SS " of `t` in the local time zone.
[[nodiscard]] std::string plainLogPrefix(std::chrono::system_clock::time_point t);

}  // namespace qs::routine
