/*
 * Renders each record as one line: level name, message, attributes bound earlier, then the
 * record's own. Handlers derived by WithAttrs and WithGroup share one immutable level and sink,
 * and differ only in their key prefix and their text of bound attributes. For example, binding
 * type=cron, opening group job and logging id=x gives bound text " type=cron" and prefix "job.",
 * so the line ends in " type=cron job.id=x".
 */
#include "framework/tools/logger/text_handler.h"

#include <utility>

#include "framework/tools/logger/log_data.h"
#include "framework/tools/routine/plain_log.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::logger {

namespace {

// Texts with blanks, quotes, '=' or control bytes are quoted so a line
// still splits into its pairs.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative where char is signed and pass
  // the `<= ' '` test.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += textfmt::quote(s);
  } else {
    out.append(s);
  }
}

void appendAttr(std::string& out, std::string_view prefix, const Attr& attr) {
  Value value = attr.value.resolved();
  if (attr.key.empty() && value.isEmpty()) return;
  // A group writes no pair of its own. Its key extends the prefix for its members: group t holding
  // ms=3 under "job." gives job.t.ms=3. Without a key the members keep the surrounding prefix, and
  // an empty group leaves no trace.
  if (value.kind() == Value::Kind::Group) {
    std::string nested(prefix);
    if (!attr.key.empty()) {
      nested += attr.key;
      nested.push_back('.');
    }
    for (const Attr& member : value.asGroup()) appendAttr(out, nested, member);
    return;
  }
  out.push_back(' ');
  out.append(prefix);
  out.append(attr.key);
  out.push_back('=');
  if (value.kind() == Value::Kind::Error) {
    appendText(out, value.asError().message());
  } else {
    appendText(out, textfmt::formatValue(normalizeValue(value)));
  }
}

}  // namespace

TextHandler::TextHandler(Level minLevel, Sink sink)
    : shared_(std::make_shared<const Shared>(Shared{minLevel, std::move(sink)})) {}

bool TextHandler::Enabled(Level level) const { return level >= shared_->minLevel; }

std::string TextHandler::format(const Record& record) const {
  std::string line = levelName(record.level);
  line.push_back(' ');
  line.append(record.message);
  line.append(bound_);
  for (const Attr& attr : record.attrs) appendAttr(line, prefix_, attr);
  return line;
}

Status TextHandler::Handle(Record record) {
  std::string line = format(record);
  if (shared_->sink) {
    shared_->sink(line);
  } else {
    routine::plainLog(line);
  }
  return ok();
}

std::shared_ptr<Handler> TextHandler::WithAttrs(std::vector<Attr> attrs) {
  if (attrs.empty()) return shared_from_this();
  std::string bound = bound_;
  // Rendered now, with the groups open at this moment, so a group opened later does not change
  // these keys, and later records only append the finished text.
  for (const Attr& attr : attrs) appendAttr(bound, prefix_, attr);
  return std::shared_ptr<TextHandler>(new TextHandler(shared_, prefix_, std::move(bound)));
}

std::shared_ptr<Handler> TextHandler::WithGroup(std::string_view name) {
  if (name.empty()) return shared_from_this();
  std::string prefix = prefix_;
  prefix.append(name);
  prefix.push_back('.');
  return std::shared_ptr<TextHandler>(new TextHandler(shared_, std::move(prefix), bound_));
}

}  // namespace qs::logger
