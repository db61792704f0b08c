/*
 * Checks the loggers from the call down to what comes out of the handler: exact text lines, level
 * filtering, records collected by the batch handler, and the replaceable default. The text tests
 * catch lines through a sink in place of the process log, so they compare whole strings without a
 * time prefix. The default logger is process-wide state, so its test puts the old one back.
 */
#include "framework/tools/logger/logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/tools/json/json.h"
#include "framework/tools/logger/batch_handler.h"
#include "framework/tools/logger/text_handler.h"

namespace qs::logger {
namespace {

// Collects what a TextHandler writes. The sink captures `this`, so a Lines object must outlive
// logging through its handlers and must not be moved.
struct Lines {
  std::shared_ptr<TextHandler> handler(Level minLevel = LevelInfo) {
    return std::make_shared<TextHandler>(minLevel, [this](std::string_view l) { lines.emplace_back(l); });
  }
  std::vector<std::string> lines;
};

TEST(Logger, TextLines) {
  Lines out;
  Logger log(out.handler());
  log.Debug("hidden");
  log.Info("started", {{"port", 8090}, {"dir", "/tmp/my data"}});
  log.Warn("Failed to delete old logs", {{"error", Error("disk full")}});
  log.Error("plain");
  // Level 6 is written as its number. The empty value and the one with '=' come out quoted.
  log.Log(6, "custom", {{"empty", ""}, {"q", "a=b"}});
  log.With({{"type", "cron"}}).WithGroup("job").Info("ran", {{"id", "x"}, group("t", {{"ms", 3}})});
  // Here the group is opened before the attribute is bound, so the key becomes g.a; in the line
  // above, type was bound first and stays bare.
  log.WithGroup("g").With({{"a", 1}}).Info("bound");
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "INFO started port=8090 dir=\"/tmp/my data\"",
                           "WARN Failed to delete old logs error=\"disk full\"",
                           "ERROR plain",
                           "6 custom empty=\"\" q=\"a=b\"",
                           "INFO ran type=cron job.id=x job.t.ms=3",
                           "INFO bound g.a=1",
                       }));
}

TEST(Logger, EnabledFollowsTheHandler) {
  Lines out;
  Logger log(out.handler(LevelWarn));
  EXPECT_FALSE(log.Enabled(LevelInfo));
  EXPECT_TRUE(log.Enabled(LevelWarn));
  EXPECT_FALSE(Logger().Enabled(LevelError));
  Logger().Error("discarded");  // no handler: nothing happens
}

TEST(Logger, ConvenienceApiOverTheBatchHandler) {
  std::vector<Log> written;
  BatchOptions opts;
  opts.WriteFunc = [&](std::vector<Log> logs) -> Status {
    for (Log& l : logs) written.push_back(std::move(l));
    return ok();
  };
  auto handler = NewBatchHandler(std::move(opts));
  Logger log(handler);
  log.Debug("below info: not handled");
  log.With({{"type", "request"}}).Warn("Failed", {{"error", Error("x")}, {"n", size_t{2}}});
  // The record went in through the derived logger, yet flushing the original handler writes it, so
  // the two must share one batch.
  ASSERT_TRUE(handler->WriteAll());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].Level, LevelWarn);
  EXPECT_EQ(json::marshal(Any(written[0].Data)).value(), R"({"error":"x","n":2,"type":"request"})");
}

TEST(Logger, DefaultLoggerIsReplaceable) {
  Lines out;
  Logger prev = setDefaultLogger(Logger(out.handler()));
  defaultLogger().Info("to the test");
  // Restored before `out` is destroyed, because the test's sink writes into it.
  setDefaultLogger(prev);
  EXPECT_EQ(out.lines, std::vector<std::string>{"INFO to the test"});
  EXPECT_TRUE(defaultLogger().Enabled(LevelInfo));
  EXPECT_FALSE(defaultLogger().Enabled(LevelDebug));
}

}  // namespace
}  // namespace qs::logger
