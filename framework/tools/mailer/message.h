#pragma once

// The e-mail message that every mail client takes.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::json {
class Writer;
}

namespace qs::mailer {

// One mailbox: an optional display name and the address itself.
struct Address {
  std::string Name;
  std::string Address;

  bool operator==(const struct Address&) const = default;
};

// The content of an attachment: a function that produces all of its bytes
// each time it is called, or the error of reading them.
//
// A function rather than a stream because a message is a value: it is
// copied into hook events, may be replaced by a handler and may be sent
// more than once (a retry, a second client), and a stream could be read to
// its end only once. A function can be shared freely by every copy (it
// captures shared data or a path), reads nothing until a client needs the
// bytes, and reports a failed read as an error value instead of a stream
// state. Mails are small, so the whole content in memory costs nothing that
// the base64 body would not cost anyway.
using AttachmentContent = std::function<Result<std::string>()>;

// Map from file name to content; one part per entry, in name order.
using AttachmentMap = std::map<std::string, AttachmentContent>;

// Content made of the given bytes (shared, not copied, by every copy of the
// returned function).
[[nodiscard]] AttachmentContent BytesContent(std::string bytes);
// Content read from a file at each call; a read failure is the error
// "read <path>: <reason>".
[[nodiscard]] AttachmentContent FileContent(std::filesystem::path path);

struct Message {
  Address From;
  std::vector<Address> To;
  std::vector<Address> Bcc;
  std::vector<Address> Cc;
  std::string Subject;
  std::string HTML;
  std::string Text;  // optional plain-text body
  // Extra headers, name to value, written in name order.
  std::map<std::string, std::string> Headers;
  AttachmentMap Attachments;
  // Parts that the HTML refers to by "cid:<file name>".
  AttachmentMap InlineAttachments;
};

// The message as JSON:
//   {"from":{"Name":..,"Address":..},"to":[..],"bcc":[..],"cc":[..],
//    "subject":..,"html":..,"text":..,"headers":{..},
//    "attachments":{"<name>":{},..},"inlineAttachments":{..}}
// Address lists are always arrays and maps always objects (empty when
// empty); header names are written in ascending byte order; an attachment's
// content is never written, only its name with an empty object.
void WriteJSON(json::Writer& w, const Message& m);
[[nodiscard]] std::string ToJSON(const Message& m);

}  // namespace qs::mailer
