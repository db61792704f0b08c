#include "framework/tools/subscriptions/message.h"

#include <algorithm>

#include "framework/tools/router/http.h"

namespace qs::subscriptions {

namespace {

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// A one-line field ("id:", "event:") without the line breaks that would
// end it early and start a field or an event the sender never wrote.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (!isLineBreak(c)) out.push_back(c);
  }
  return out;
}

// The payload with each of its line breaks (CR LF, CR or LF) continued on
// a "data:" line of its own, as the stream format joins them back.
std::string dataLines(std::string_view data) {
  if (std::find_if(data.begin(), data.end(), isLineBreak) == data.end()) return std::string(data);
  std::string out;
  out.reserve(data.size() + 16);
  for (size_t i = 0; i < data.size(); ++i) {
    if (!isLineBreak(data[i])) {
      out.push_back(data[i]);
      continue;
    }
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
    out.append("\ndata:");
  }
  return out;
}

}  // namespace

Status Message::WriteSSE(router::ResponseWriter& writer, std::string_view eventId) const {
  std::string idLine;
  idLine.reserve(eventId.size() + 4);
  idLine.append("id:").append(oneLine(eventId)).push_back('\n');
  std::string eventLine;
  eventLine.reserve(Name.size() + 7);
  eventLine.append("event:").append(oneLine(Name)).push_back('\n');
  const std::string data = dataLines(Data);

  for (std::string_view piece : {std::string_view(idLine), std::string_view(eventLine),
                                 std::string_view("data:"), std::string_view(data),
                                 std::string_view("\n\n")}) {
    auto written = writer.Write(piece);
    if (!written) return fail(written.error());
  }
  return ok();
}

std::string Message::EncodeSSE(std::string_view eventId) const {
  std::string out;
  out.reserve(eventId.size() + Name.size() + Data.size() + 17);
  out.append("id:").append(oneLine(eventId)).push_back('\n');
  out.append("event:").append(oneLine(Name)).push_back('\n');
  out.append("data:").append(dataLines(Data)).append("\n\n");
  return out;
}

}  // namespace qs::subscriptions
