#include "framework/tools/color/color.h"

#include <gtest/gtest.h>

namespace qs::color {
namespace {

// Forces colours for one test and restores the previous state after it.
class ForcedColors {
 public:
  explicit ForcedColors(bool on) : prev_(setEnabledOverride(on)) {}
  ~ForcedColors() { setEnabledOverride(prev_); }

 private:
  std::optional<bool> prev_;
};

TEST(ColorEnabled, TerminalRules) {
  struct Case {
    const char* name;
    const char* noColor;
    const char* term;
    bool tty;
    bool want;
  };
  const Case cases[] = {
      {"terminal, nothing set", nullptr, "xterm-256color", true, true},
      {"terminal, TERM unset", nullptr, nullptr, true, true},
      {"NO_COLOR set", "1", "xterm", true, false},
      {"NO_COLOR set to anything", "false", "xterm", true, false},
      {"NO_COLOR empty counts as unset", "", "xterm", true, true},
      {"dumb terminal", nullptr, "dumb", true, false},
      {"TERM only contains dumb", nullptr, "dumbish", true, true},
      {"not a terminal", nullptr, "xterm", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enabledFor(c.noColor, c.term, c.tty), c.want) << c.name;
  }
}

TEST(ColorEnabled, OverrideWinsAndRestores) {
  std::optional<bool> before = setEnabledOverride(true);
  EXPECT_TRUE(enabled());
  EXPECT_EQ(setEnabledOverride(false), std::optional<bool>(true));
  EXPECT_FALSE(enabled());
  EXPECT_EQ(setEnabledOverride(before), std::optional<bool>(false));
}

TEST(Color, EscapeBytesWhenEnabled) {
  ForcedColors on(true);
  EXPECT_EQ(bold("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(red("x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(green("ok"), "\x1b[32mok\x1b[0m");
  EXPECT_EQ(yellow("x"), "\x1b[33mx\x1b[0m");
  EXPECT_EQ(cyan("x"), "\x1b[36mx\x1b[0m");
  EXPECT_EQ(white("x"), "\x1b[37mx\x1b[0m");
  EXPECT_EQ(hiBlack("[0.00ms] SELECT 1"), "\x1b[90m[0.00ms] SELECT 1\x1b[0m");
  EXPECT_EQ(hiRed("x"), "\x1b[91mx\x1b[0m");
  EXPECT_EQ(headline("Done:"), "\x1b[30;42mDone:\x1b[0m");
  EXPECT_EQ(Color({Bold, FgHiBlack}).Sprint("DEBUG "), "\x1b[1;90mDEBUG \x1b[0m");
  EXPECT_EQ(Color({FgWhite}).Sprint(""), "\x1b[37m\x1b[0m");
}

TEST(Color, PlainTextWhenDisabled) {
  ForcedColors off(false);
  EXPECT_EQ(bold("x"), "x");
  EXPECT_EQ(headline("Done:"), "Done:");
  EXPECT_EQ(Color({Bold, FgHiBlack}).Sprint("DEBUG "), "DEBUG ");
  // The sequence itself does not depend on the switch.
  EXPECT_EQ(Color({Bold, FgHiBlack}).sequence(), "\x1b[1;90m");
}

TEST(Color, ColorObjectFollowsLaterSwitch) {
  const Color c{FgRed};
  {
    ForcedColors off(false);
    EXPECT_EQ(c.Sprint("e"), "e");
  }
  {
    ForcedColors on(true);
    EXPECT_EQ(c.Sprint("e"), "\x1b[31me\x1b[0m");
  }
}

}  // namespace
}  // namespace qs::color
