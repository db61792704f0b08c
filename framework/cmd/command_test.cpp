/*
 * Checks command resolution, flag parsing and execution against one small command tree. Tree binds
 * flags to its own fields and records output, errors and what the serve command received, so a
 * test runs arguments through Find, ParseFlags or Execute and then reads the result or those
 * fields. Separate scenarios start with a fresh Tree because parsed values and captured text stay
 * in it between calls.
 */
#include "framework/cmd/command.h"

#include <gtest/gtest.h>

namespace qs::cmd {
namespace {

// root (persistent --dir, --dev) with "serve" (--http, any args) and a
// "group" of "leaf".
struct Tree {
  CommandPtr root = std::make_shared<Command>();
  std::string dir;
  bool dev = false;
  std::string http;
  std::vector<std::string> origins;
  std::vector<std::string> ranArgs;
  std::string ran;
  std::string out, err;

  // The lambdas capture `this` and the flags point at members, so a Tree must stay where it was
  // built and not be copied or moved.
  Tree() {
    root->Use = "app";
    root->Version = "(untracked)";
    root->TolerateUnknownFlags = true;
    root->PersistentFlags().StringVar(&dir, "dir", "default", "data dir");
    root->PersistentFlags().BoolVar(&dev, "dev", false, "dev mode");
    // Set on the root alone; the commands below inherit both writers.
    root->SetOut([this](std::string_view t) { out += t; });
    root->SetErr([this](std::string_view t) { err += t; });
    auto serve = std::make_shared<Command>();
    serve->Use = "serve [domain(s)]";
    serve->Args = ArbitraryArgs();
    serve->Flags().StringVar(&http, "http", "", "address");
    serve->Flags().StringSliceVar(&origins, "origins", {"*"}, "origins");
    serve->RunE = [this](Command& c, const std::vector<std::string>& args) -> Status {
      ran = c.Name();
      ranArgs = args;
      return ok();
    };
    root->AddCommand(serve);
    auto group = std::make_shared<Command>();
    group->Use = "group";
    auto leaf = std::make_shared<Command>();
    leaf->Use = "leaf";
    leaf->SilenceUsage = true;
    leaf->RunE = [](Command&, const std::vector<std::string>&) -> Status { return fail("leaf failed"); };
    group->AddCommand(leaf);
    root->AddCommand(group);
  }
};

TEST(FindTest, ResolvesCommandWordsAroundFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string command;  // empty: an error
  } cases[] = {
      {{}, "app"},
      {{"serve"}, "serve"},
      {{"--dir", "x", "serve", "example.com"}, "serve"},
      {{"--dir=x", "serve"}, "serve"},
      {{"--dev", "serve"}, "serve"},       // a boolean flag takes no value
      {{"--unknown", "serve"}, "app"},     // an unknown flag takes the next word as its value
      {{"group", "leaf"}, "leaf"},
      {{"group", "nope"}, "group"},        // only the root checks its words
      {{"nope"}, ""},
      {{"--", "serve"}, "app"},
      {{"-h"}, "app"},
  };
  for (const auto& c : cases) {
    Tree t;
    auto found = Find(*t.root, c.args);
    if (c.command.empty()) {
      ASSERT_FALSE(found) << c.args.size();
      // The one failing case stops at the root, whose first word names no sub-command.
      EXPECT_EQ(found.error().message(), "unknown command \"nope\" for \"app\"");
    } else {
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(found->command->Name(), c.command);
    }
  }
}

TEST(ParseFlagsTest, ReadsRootFlagsAndIgnoresTheRest) {
  Tree t;
  // "serve", "x" and the unknown "--origins=a" are left over, while "--dir" takes "/data" as its
  // value.
  EXPECT_TRUE(ParseFlags(*t.root, {"serve", "--origins=a", "--dir", "/data", "--dev=false", "x"}));
  EXPECT_EQ(t.dir, "/data");
  EXPECT_FALSE(t.dev);
  // Turns dev on, which shows that the bare form sets true where the call above set false.
  EXPECT_TRUE(ParseFlags(*t.root, {"--dev", "--dir=/other"}));
  EXPECT_TRUE(t.dev);
  EXPECT_EQ(t.dir, "/other");
}

TEST(ExecuteTest, ParsesInheritedFlagsListsAndArguments) {
  Tree t;
  // "x,y" adds two items and "z" a third, replacing the default "*"; "--dir" is inherited from the
  // root; the words around the flags end up in order as arguments.
  ASSERT_TRUE(Execute(*t.root, {"serve", "a.com", "--origins", "x,y", "--origins=z", "--dir=/d", "b.com", "--http",
                                "1.2.3.4:80"}));
  EXPECT_EQ(t.ran, "serve");
  EXPECT_EQ(t.ranArgs, (std::vector<std::string>{"a.com", "b.com"}));
  EXPECT_EQ(t.origins, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(t.dir, "/d");
  EXPECT_EQ(t.http, "1.2.3.4:80");
  EXPECT_EQ(t.err, "");

  Tree d;
  ASSERT_TRUE(Execute(*d.root, {"serve"}));
  EXPECT_EQ(d.origins, (std::vector<std::string>{"*"}));
}

TEST(ExecuteTest, HelpVersionAndFailures) {
  {
    Tree t;
    EXPECT_TRUE(Execute(*t.root, {"-v"}));
    EXPECT_EQ(t.out, "app version (untracked)\n");
  }
  {
    Tree t;
    EXPECT_TRUE(Execute(*t.root, {"serve", "--help"}));
    // Help is handled while parsing, so RunE is not reached.
    EXPECT_TRUE(t.ran.empty());
    EXPECT_NE(t.out.find("--origins"), std::string::npos) << t.out;
  }
  {
    Tree t;
    // Find reports this one, before any parsing, so the text has a hint to run help rather than
    // the usage.
    EXPECT_FALSE(Execute(*t.root, {"nope"}));
    EXPECT_EQ(t.err, "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n");
  }
  {
    Tree t;  // unknown flags are tolerated on the root only
    // With no word to descend to, the root is the target; it has no RunE and prints its help.
    EXPECT_TRUE(Execute(*t.root, {"--bogus"}));
    EXPECT_FALSE(Execute(*t.root, {"serve", "--bogus"}));
    EXPECT_TRUE(t.err.starts_with("Error: ")) << t.err;
  }
  {
    Tree t;  // a failing command prints its error; usage is silenced here
    Status st = Execute(*t.root, {"group", "leaf"});
    ASSERT_FALSE(st);
    EXPECT_EQ(t.err, "Error: leaf failed\n");
    EXPECT_EQ(t.out, "");
  }
  {
    Tree t;  // a bad flag value prints the error and the usage
    // The inherited boolean rejects "maybe"; usage lands in `out` because a writer is set there,
    // and standard error would get it otherwise.
    EXPECT_FALSE(Execute(*t.root, {"serve", "--dev=maybe"}));
    EXPECT_TRUE(t.err.starts_with("Error: ")) << t.err;
    EXPECT_NE(t.out.find("--http"), std::string::npos) << t.out;
  }
  {
    Tree t;  // a command that only groups others prints its help
    EXPECT_TRUE(Execute(*t.root, {"group"}));
    EXPECT_NE(t.out.find("leaf"), std::string::npos) << t.out;
  }
}

}  // namespace
}  // namespace qs::cmd
