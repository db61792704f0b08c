#include "framework/tools/subscriptions/message.h"

#include "framework/tools/router/http.h"

namespace qs::subscriptions {

Status Message::WriteSSE(router::ResponseWriter& writer, std::string_view eventId) const {
  std::string idLine;
  idLine.reserve(eventId.size() + 4);
  idLine.append("id:").append(eventId).push_back('\n');
  std::string eventLine;
  eventLine.reserve(Name.size() + 7);
  eventLine.append("event:").append(Name).push_back('\n');

  for (std::string_view piece : {std::string_view(idLine), std::string_view(eventLine),
                                 std::string_view("data:"), std::string_view(Data),
                                 std::string_view("\n\n")}) {
    auto written = writer.Write(piece);
    if (!written) return fail(written.error());
  }
  return ok();
}

std::string Message::EncodeSSE(std::string_view eventId) const {
  std::string out;
  out.reserve(eventId.size() + Name.size() + Data.size() + 17);
  out.append("id:").append(eventId).push_back('\n');
  out.append("event:").append(Name).push_back('\n');
  out.append("data:").append(Data).append("\n\n");
  return out;
}

}  // namespace qs::subscriptions
