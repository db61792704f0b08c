/*
 * Turns a log entry into coloured console text and passes entries to a printer that can be swapped
 * at run time. The text is built whole in one string: a styled prefix, the message, then a tail
 * that depends on whether the data marks a request. The printer slot is the only state that
 * changes after set-up, and a mutex guards it. Printing copies the slot under that lock and calls
 * the copy after letting go of it.
 */
#include "framework/tools/logger/console_printer.h"

#include <cstdio>
#include <mutex>
#include <string_view>
#include <utility>

#include "framework/tools/color/color.h"
#include "framework/tools/json/json.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::logger {

namespace {

using color::Color;

// Holds references, which stay valid after styleFor returns because the colours they name are
// function statics.
struct LevelStyle {
  const Color& prefix;
  const Color& message;
};

// The colour objects are built once; each checks color::enabled() when it
// prints.
LevelStyle styleFor(Level level) {
  static const Color debugPrefix{color::Bold, color::FgHiBlack};
  static const Color infoPrefix{color::Bold, color::FgWhite};
  static const Color warnPrefix{color::Bold, color::FgYellow};
  static const Color errorPrefix{color::Bold, color::FgRed};
  static const Color otherPrefix{color::Bold, color::FgCyan};
  static const Color white{color::FgWhite};
  static const Color yellow{color::FgYellow};
  static const Color red{color::FgRed};
  static const Color cyan{color::FgCyan};
  switch (level) {
    case LevelDebug:
      return {debugPrefix, white};
    case LevelInfo:
      return {infoPrefix, white};
    case LevelWarn:
      return {warnPrefix, yellow};
    case LevelError:
      return {errorPrefix, red};
    default:
      return {otherPrefix, cyan};
  }
}

// A level without a name is shown by number in brackets, so 2 gives "[2] ". Each form ends in a
// space that separates it from the message.
std::string prefixText(Level level) {
  switch (level) {
    case LevelDebug:
      return "DEBUG ";
    case LevelInfo:
      return "INFO ";
    case LevelWarn:
      return "WARN ";
    case LevelError:
      return "ERROR ";
    default:
    {
      std::string text = "[";
      text += std::to_string(level);
      text += "] ";
      return text;
    }
  }
}

// The type may be a plain string or an object, which is compared by its text form. A null object
// pointer counts as no match.
bool isRequestEntry(const Any::Map& data) {
  auto it = data.find("type");
  if (it == data.end()) return false;
  const Any& v = it->second;
  if (const std::string* s = v.ifString()) return *s == "request";
  if (v.isObject() && v.asObject()) return v.asObject()->toString() == "request";
  return false;
}

// The indent grows only after a line has been written. With both keys present, details sits three
// spaces under error, while details alone starts at the margin. A missing or null value takes no
// line.
void appendRequestLines(std::string& out, const Any::Map& data) {
  static const Color hiRed{color::FgHiRed};
  std::string indent;
  for (std::string_view key : {std::string_view("error"), std::string_view("details")}) {
    auto it = data.find(key);
    if (it == data.end() || it->second.isNull()) continue;
    hiRed.appendTo(out, indent + "└─ " + textfmt::formatValue(it->second));
    out.push_back('\n');
    indent.append(3, ' ');
  }
}

void appendDataLine(std::string& out, const Any::Map& data) {
  static const Color hiBlack{color::FgHiBlack};
  Result<std::string> json = json::marshal(Any(data));
  // Only a non-finite number fails to encode; show the value form then.
  std::string text = json ? std::move(*json) : textfmt::formatValue(Any(data));
  hiBlack.appendTo(out, "└─ " + text);
  out.push_back('\n');
}

// Writing the finished string in one call helps keep an entry's lines together when several
// threads print, and the flush makes it appear at once even when output goes to a pipe.
void writeStdout(const Log& log) {
  std::string text = formatConsoleEntry(log);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

struct PrinterState {
  std::mutex mu;
  ConsolePrinter printer;  // empty: writeStdout; guarded by mu
};

// Never destroyed: threads may still log while statics are torn down.
PrinterState& printerState() {
  static PrinterState* s = new PrinterState;
  return *s;
}

}  // namespace

std::string formatConsoleEntry(const Log& log) {
  LevelStyle style = styleFor(log.Level);
  std::string out;
  style.prefix.appendTo(out, prefixText(log.Level));
  style.message.appendTo(out, log.Message);
  out.push_back('\n');
  // A request entry without error or details ends after its message. Its other data is
  // deliberately not shown, so there is no fall-through to the JSON line.
  if (isRequestEntry(log.Data)) {
    appendRequestLines(out, log.Data);
  } else if (!log.Data.empty()) {
    appendDataLine(out, log.Data);
  }
  return out;
}

void printConsoleEntry(const Log& log) {
  // The printer runs outside the lock, so it may itself print an entry or replace the printer
  // without deadlocking. A call already under way can therefore still use a printer that has just
  // been replaced.
  ConsolePrinter printer;
  {
    PrinterState& s = printerState();
    std::lock_guard lock(s.mu);
    printer = s.printer;
  }
  if (printer) {
    printer(log);
  } else {
    writeStdout(log);
  }
}

ConsolePrinter setConsolePrinter(ConsolePrinter printer) {
  PrinterState& s = printerState();
  std::lock_guard lock(s.mu);
  // After the swap the parameter holds the old printer, which is what gets returned. It is empty
  // if the default was in use.
  std::swap(s.printer, printer);
  return printer;
}

}  // namespace qs::logger
