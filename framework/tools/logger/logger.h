#pragma once

// The structured logger: a cheap value over a shared handler.
//
//   logger::Logger log = app.Logger();
//   log.Warn("Failed to delete old logs", {{"error", err}});
//   auto reqLog = log.With({{"type", "request"}}).WithGroup("details");

#include <memory>
#include <string_view>
#include <vector>

#include "framework/tools/logger/attr.h"
#include "framework/tools/logger/handler.h"
#include "framework/tools/logger/level.h"

namespace qs::logger {

class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  [[nodiscard]] const std::shared_ptr<Handler>& handler() const { return handler_; }

  [[nodiscard]] bool Enabled(Level level) const;

  // Builds a record (now, the message, the attributes) and hands it to the
  // handler when the level is enabled. Handler failures are not reported to
  // the caller: logging never fails the work that logs.
  void Log(Level level, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const;

  // A logger whose records all carry `attrs`.
  [[nodiscard]] Logger With(std::vector<Attr> attrs) const;
  // A logger whose later attributes nest under `name`.
  [[nodiscard]] Logger WithGroup(std::string_view name) const;

 private:
  std::shared_ptr<Handler> handler_;  // null: discards
};

// The process's logger for code that runs before (or without) an
// application: text lines on standard error through the plain process log
// ("2024/05/01 13:04:05 INFO message key=value"), info and above.
[[nodiscard]] Logger defaultLogger();
// Replaces the process's default logger; returns the previous one.
Logger setDefaultLogger(Logger logger);

}  // namespace qs::logger
