#pragma once

// One realtime event: a name and its payload bytes, written to an event
// stream as a single server-sent event.

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::router {
class ResponseWriter;
}

namespace qs::subscriptions {

struct Message {
  // The event name.
  std::string Name;
  // The event payload, written byte for byte on one "data:" line (the
  // realtime endpoints put compact JSON here); a line break in it goes on
  // as a further "data:" line, which readers join back with a line feed.
  std::string Data;

  // Writes "id:<eventId>\nevent:<Name>\ndata:<Data>\n\n" in five writes
  // (the id line, the event line, "data:", the data, the two newlines)
  // and returns the first failing write's error; nothing after it is
  // written. Line breaks in the id and the name are left out: they would
  // end the field early and let its text start fields of its own.
  [[nodiscard]] Status WriteSSE(router::ResponseWriter& writer, std::string_view eventId) const;
  // The same event as one block of bytes, for writers that queue whole
  // events (an asynchronous stream takes an event in one piece, so events
  // of concurrent senders never interleave).
  [[nodiscard]] std::string EncodeSSE(std::string_view eventId) const;

  friend bool operator==(const Message&, const Message&) = default;
};

}  // namespace qs::subscriptions
