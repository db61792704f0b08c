/*
 * Compares the exact bytes of formatted console entries with colours forced on and forced off,
 * then checks that the printer can be replaced. One table serves both colour runs, so each entry
 * is described once with its two expected texts. Colour switch and printer are process-wide, so
 * each test puts back what it changed.
 */
#include "framework/tools/logger/console_printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/tools/color/color.h"

namespace qs::logger {
namespace {

// Sets the colour override for one scope. The destructor restores the earlier setting even when a
// failed assertion leaves the test early.
class ForcedColors {
 public:
  explicit ForcedColors(bool on) : prev_(color::setEnabledOverride(on)) {}
  ~ForcedColors() { color::setEnabledOverride(prev_); }

 private:
  // Optional, so that having had no override at all can be restored too, not just on or off.
  std::optional<bool> prev_;
};

Log entry(Level level, std::string msg, Any::Map data = {}) {
  return Log{std::chrono::system_clock::now(), std::move(data), std::move(msg), level};
}

// The two texts should differ only in their escape sequences.
struct Case {
  const char* name;
  Log log;
  std::string colored;
  std::string plain;
};

std::vector<Case> cases() {
  // The status is there to prove that it stays out of the output: a request entry shows only error
  // and details.
  const Any::Map request{{"type", "request"}, {"error", "boom"}, {"details", Any::Map{{"a", 1}}},
                         {"status", 500}};
  return {
      {"debug", entry(LevelDebug, "hi"), "\x1b[1;90mDEBUG \x1b[0m\x1b[37mhi\x1b[0m\n", "DEBUG hi\n"},
      {"info", entry(LevelInfo, "hi"), "\x1b[1;37mINFO \x1b[0m\x1b[37mhi\x1b[0m\n", "INFO hi\n"},
      {"warn", entry(LevelWarn, "hi"), "\x1b[1;33mWARN \x1b[0m\x1b[33mhi\x1b[0m\n", "WARN hi\n"},
      {"error", entry(LevelError, "hi"), "\x1b[1;31mERROR \x1b[0m\x1b[31mhi\x1b[0m\n", "ERROR hi\n"},
      {"other level by number", entry(2, "hi"), "\x1b[1;36m[2] \x1b[0m\x1b[36mhi\x1b[0m\n", "[2] hi\n"},
      {"negative level", entry(-8, "hi"), "\x1b[1;36m[-8] \x1b[0m\x1b[36mhi\x1b[0m\n", "[-8] hi\n"},
      {"data as JSON", entry(LevelInfo, "hi", {{"b", "<x>"}, {"a", 1}}),
       "\x1b[1;37mINFO \x1b[0m\x1b[37mhi\x1b[0m\n\x1b[90m└─ {\"a\":1,\"b\":\"\\u003cx\\u003e\"}\x1b[0m\n",
       "INFO hi\n└─ {\"a\":1,\"b\":\"\\u003cx\\u003e\"}\n"},
      {"request: error then details, indented", entry(LevelError, "GET /", request),
       "\x1b[1;31mERROR \x1b[0m\x1b[31mGET /\x1b[0m\n"
       "\x1b[91m└─ boom\x1b[0m\n"
       "\x1b[91m   └─ map[a:1]\x1b[0m\n",
       "ERROR GET /\n└─ boom\n   └─ map[a:1]\n"},
      {"request: details only, not indented",
       entry(LevelInfo, "GET /", {{"type", "request"}, {"details", "x"}}),
       "\x1b[1;37mINFO \x1b[0m\x1b[37mGET /\x1b[0m\n\x1b[91m└─ x\x1b[0m\n", "INFO GET /\n└─ x\n"},
      {"request without error or details: message only",
       entry(LevelInfo, "GET /", {{"type", "request"}, {"error", nullptr}, {"status", 200}}),
       "\x1b[1;37mINFO \x1b[0m\x1b[37mGET /\x1b[0m\n", "INFO GET /\n"},
      {"other type shows the data", entry(LevelInfo, "m", {{"type", "cron"}}),
       "\x1b[1;37mINFO \x1b[0m\x1b[37mm\x1b[0m\n\x1b[90m└─ {\"type\":\"cron\"}\x1b[0m\n",
       "INFO m\n└─ {\"type\":\"cron\"}\n"},
  };
}

TEST(ConsolePrinter, BytesWithColours) {
  // Forcing the setting keeps the result independent of the terminal or environment the tests run
  // in.
  ForcedColors on(true);
  for (const Case& c : cases()) EXPECT_EQ(formatConsoleEntry(c.log), c.colored) << c.name;
}

TEST(ConsolePrinter, BytesWithoutColours) {
  ForcedColors off(false);
  for (const Case& c : cases()) EXPECT_EQ(formatConsoleEntry(c.log), c.plain) << c.name;
}

TEST(ConsolePrinter, ReplaceablePrinter) {
  std::vector<std::string> seen;
  // Any entry printed while this is installed lands in seen and not on standard output.
  ConsolePrinter prev = setConsolePrinter([&](const Log& log) { seen.push_back(log.Message); });
  printConsoleEntry(entry(LevelInfo, "one"));
  // Restoring is required here: the installed function refers to the local seen, which is gone
  // once the test ends.
  setConsolePrinter(prev);
  EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

}  // namespace
}  // namespace qs::logger
