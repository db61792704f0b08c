#pragma once

// A handler that writes each record as one text line:
//   INFO message key=value group.key="quoted value" error="text"
// Lines go to a sink, by default the plain process log (standard error with
// a local date and time prefix).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/logger/handler.h"

namespace qs::logger {

class TextHandler final : public Handler {
 public:
  // Receives one line, without a time prefix and without a line break.
  using Sink = std::function<void(std::string_view line)>;

  explicit TextHandler(Level minLevel = LevelInfo, Sink sink = {});

  [[nodiscard]] bool Enabled(Level level) const override;
  [[nodiscard]] Status Handle(Record record) override;
  [[nodiscard]] std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  [[nodiscard]] std::shared_ptr<Handler> WithGroup(std::string_view name) override;

  // The line of `record` as this handler writes it.
  [[nodiscard]] std::string format(const Record& record) const;

 private:
  struct Shared {
    Level minLevel;
    Sink sink;  // empty: the plain process log
  };

  TextHandler(std::shared_ptr<const Shared> shared, std::string prefix, std::string bound)
      : shared_(std::move(shared)), prefix_(std::move(prefix)), bound_(std::move(bound)) {}

  std::shared_ptr<const Shared> shared_;
  std::string prefix_;  // "g." per open group, put before later keys
  std::string bound_;   // " key=value" of the attributes bound so far
};

}  // namespace qs::logger
