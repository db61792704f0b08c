/*
 * Turns logging calls into records for a shared handler and keeps the process-wide default logger.
 * The level methods pass through Log, which asks the handler about the level before it builds a
 * record. With and WithGroup leave the current logger as it is and return one over the handler
 * they derive.
 */
#include "framework/tools/logger/logger.h"

#include <chrono>
#include <mutex>
#include <string>

#include "framework/tools/logger/text_handler.h"

namespace qs::logger {

bool Logger::Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

void Logger::Log(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Checked first so that a disabled level costs no clock read and no copy of the message. It also
  // covers a null handler_, which Handle below would dereference.
  if (!Enabled(level)) return;
  Record record{std::chrono::system_clock::now(), std::string(msg), level, std::move(attrs)};
  // Handler failures are the handler's to report (see Logger::Log).
  (void)handler_->Handle(std::move(record));
}

void Logger::Debug(std::string_view msg, std::vector<Attr> attrs) const {
  Log(LevelDebug, msg, std::move(attrs));
}
void Logger::Info(std::string_view msg, std::vector<Attr> attrs) const {
  Log(LevelInfo, msg, std::move(attrs));
}
void Logger::Warn(std::string_view msg, std::vector<Attr> attrs) const {
  Log(LevelWarn, msg, std::move(attrs));
}
void Logger::Error(std::string_view msg, std::vector<Attr> attrs) const {
  Log(LevelError, msg, std::move(attrs));
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name));
}

namespace {

struct DefaultState {
  std::mutex mu;
  Logger logger{std::make_shared<TextHandler>()};  // guarded by mu
};

// Never destroyed: threads may still log while statics are torn down.
DefaultState& defaultState() {
  static DefaultState* s = new DefaultState;
  return *s;
}

}  // namespace

Logger defaultLogger() {
  DefaultState& s = defaultState();
  std::lock_guard lock(s.mu);
  // Copied under the lock: the caller then logs without holding it, and keeps its handler even if
  // the default is replaced meanwhile.
  return s.logger;
}

Logger setDefaultLogger(Logger logger) {
  DefaultState& s = defaultState();
  std::lock_guard lock(s.mu);
  // After the swap the parameter holds the previous logger, ready to be returned.
  std::swap(s.logger, logger);
  return logger;
}

}  // namespace qs::logger
