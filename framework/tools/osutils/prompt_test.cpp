/*
 * Feeds YesNoPrompt scripted input through string streams and checks both its answer and
 * everything it wrote. Comparing the whole output with the question repeated `asked` times shows
 * how often it asked, and that it wrote nothing else.
 */
#include "framework/tools/osutils/prompt.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qs::osutils {
namespace {

TEST(YesNoPromptTest, Answers) {
  const struct {
    const char* name;
    std::string input;
    bool fallback;
    bool want;
    // How many times the question must appear. For the input "maybe" without a newline it is 2:
    // the first read gives a wrong answer, the second finds the end of the input and gives the
    // fallback.
    int asked;
  } cases[] = {
      {"empty line gives the fallback yes", "\n", true, true, 1},
      {"empty line gives the fallback no", "\n", false, false, 1},
      {"end of input gives the fallback", "", true, true, 1},
      {"y", "y\n", false, true, 1},
      {"YES upper case and blanks", "  YES \t\n", false, true, 1},
      {"n", "n\n", true, false, 1},
      {"No", "No\n", true, false, 1},
      {"maybe asks again, then empty", "maybe\n\n", true, true, 2},
      {"two wrong answers, then no", "maybe\nperhaps\nno\n", true, false, 3},
      {"last answer without newline counts", "maybe\nyes", false, true, 2},
      {"wrong answer at the end of input", "maybe", false, false, 2},
      {"Unicode blanks trimmed", "\u00a0y\u3000\n", false, true, 1},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    EXPECT_EQ(YesNoPrompt("Continue?", c.fallback, in, out), c.want) << c.name;
    std::string question = std::string("Continue? (") + (c.fallback ? "Y/n" : "y/N") + ") ";
    std::string wantOut;
    for (int i = 0; i < c.asked; ++i) wantOut += question;
    EXPECT_EQ(out.str(), wantOut) << c.name;
  }
}

}  // namespace
}  // namespace qs::osutils
