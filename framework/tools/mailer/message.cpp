/*
 * Makes the attachment content functions and writes a message as JSON. The content functions hold
 * shared bytes or a path and produce a fresh string at each call, while the JSON writer goes
 * through the fields in a fixed order and calls none of them.
 */
#include "framework/tools/mailer/message.h"

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "framework/tools/json/json.h"

namespace qs::mailer {

AttachmentContent BytesContent(std::string bytes) {
  // Copies of the returned function copy only the pointer. The string is const because they all
  // read the same one, and each call hands out its own copy, which the receiver may change.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  return [shared]() -> Result<std::string> { return *shared; };
}

namespace {

// "read <path>: <reason>", the reason in lower case as system errors are
// written everywhere else.
Error readError(const std::filesystem::path& path, int err) {
  std::string reason = std::system_category().message(err);
  // Only the first letter is lowered, and only if it is an ASCII capital: "No such file or
  // directory" becomes "no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return Error("read " + path.string() + ": " + reason);
}

}  // namespace

AttachmentContent FileContent(std::filesystem::path path) {
  return [path = std::move(path)]() -> Result<std::string> {
    std::ifstream in(path, std::ios::binary);
    // errno is read directly after the failed open, before another call can overwrite it.
    if (!in) return fail(readError(path, errno));
    std::ostringstream bytes;
    // For an empty file this sets the fail bit on the output stream, not on the input, so the
    // result is an empty string and no error.
    bytes << in.rdbuf();
    if (in.bad()) return fail(readError(path, EIO));
    return std::move(bytes).str();
  };
}

namespace {

void writeAddress(json::Writer& w, const Address& a) {
  w.beginObject();
  w.key("Name");
  w.string(a.Name);
  w.key("Address");
  w.string(a.Address);
  w.endObject();
}

void writeAddresses(json::Writer& w, std::string_view key, const std::vector<Address>& list) {
  w.key(key);
  w.beginArray();
  for (const Address& a : list) writeAddress(w, a);
  w.endArray();
}

void writeAttachmentNames(json::Writer& w, std::string_view key, const AttachmentMap& files) {
  w.key(key);
  w.beginObject();
  // The content function is left alone, so writing the JSON reads no file and cannot fail on a
  // missing one.
  for (const auto& [name, content] : files) {
    w.key(name);
    w.beginObject();
    w.endObject();
  }
  w.endObject();
}

}  // namespace

void WriteJSON(json::Writer& w, const Message& m) {
  w.beginObject();
  w.key("from");
  writeAddress(w, m.From);
  writeAddresses(w, "to", m.To);
  // Bcc comes before Cc; MessageJSONTest compares the exact text and so depends on this order.
  writeAddresses(w, "bcc", m.Bcc);
  writeAddresses(w, "cc", m.Cc);
  w.key("subject");
  w.string(m.Subject);
  w.key("html");
  w.string(m.HTML);
  w.key("text");
  w.string(m.Text);
  w.key("headers");
  w.beginObject();
  for (const auto& [name, value] : m.Headers) {  // std::map: ascending byte order
    w.key(name);
    w.string(value);
  }
  w.endObject();
  writeAttachmentNames(w, "attachments", m.Attachments);
  writeAttachmentNames(w, "inlineAttachments", m.InlineAttachments);
  w.endObject();
}

std::string ToJSON(const Message& m) {
  json::Writer w;
  WriteJSON(w, m);
  return w.take();
}

}  // namespace qs::mailer
