// Parsing the process arguments against the command tree. The only file
// that sees the parser library.

#include <CLI/CLI.hpp>

#include <map>

#include "framework/cmd/command.h"

namespace qs::cmd {

namespace {

// Merges several lambdas into one callable, so std::visit picks the one whose parameter matches
// the pointer type held by the flag.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void addFlag(CLI::App& app, const Flag& f) {
  std::string names = "--" + f.Name;
  if (f.Shorthand) names = std::string("-") + f.Shorthand + "," + names;
  std::visit(Overloaded{
                 [&](std::string* p) {
                   // Repeating the flag keeps the last value; without this policy CLI11 rejects a
                   // second one for a single-valued option.
                   app.add_option(names, *p, f.Usage)
                       ->capture_default_str()
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
                 },
                 [&](bool* p) { app.add_flag(names, *p, f.Usage)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); },
                 [&](int64_t* p) {
                   app.add_option(names, *p, f.Usage)
                       ->capture_default_str()
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
                 },
                 [&](std::vector<std::string>* p) {
                   // Each occurrence takes one argument, split at commas, so "--origins x,y b.com"
                   // yields x and y and leaves b.com as a positional.
                   auto* opt = app.add_option(names, *p, f.Usage)->delimiter(',')->allow_extra_args(false);
                   std::string def;
                   for (const auto& item : *p) def += (def.empty() ? "" : ",") + item;
                   opt->default_str(def);
                 },
             },
             f.Value);
}

void addFlags(CLI::App& app, const Command& c) {
  for (const auto& f : c.Flags().All()) addFlag(app, f);
  // Inherited flags are registered again on each command, bound to the same variables, so "--dir"
  // works before or after the command word. Names must differ along this chain, since CLI11 throws
  // on a duplicate.
  for (const Command* p = &c; p; p = p->Parent()) {
    for (const auto& f : p->PersistentFlags().All()) addFlag(app, f);
  }
}

// The parser's view of one command and what it collected.
struct Node {
  Command* command = nullptr;
  std::vector<std::string> positionals;
};

void describe(CLI::App& app, const Command& c) {
  std::string text = c.Long.empty() ? c.Short : c.Long;
  app.description(text);
  if (!c.Example.empty()) app.footer("Examples:\n  " + c.Example);
  app.set_help_flag("-h,--help", "help for " + c.Name());
}

void build(CLI::App& app, Command& c, const Command& target, std::map<CLI::App*, std::unique_ptr<Node>>& nodes) {
  // The parser keeps a reference to `positionals`, so the node sits on the heap, where moving the
  // pointer into the map leaves its address unchanged.
  auto node = std::make_unique<Node>();
  node->command = &c;
  describe(app, c);
  addFlags(app, c);
  if (c.Commands().empty()) {
    // Named after the argument part of the usage line, "serve [domain(s)]".
    std::string words = c.Use.find(' ') == std::string::npos ? "args" : c.Use.substr(c.Use.find(' ') + 1);
    // For "serve [domain(s)]" the text after the space is "[domain(s)]", which becomes
    // "domain(s)".
    std::erase_if(words, [](char ch) { return ch == '[' || ch == ']' || ch == ' '; });
    app.add_option(words.empty() ? "args" : words, node->positionals, "arguments");
  } else {
    // At most one sub-command per level lets Execute follow a single path; zero lets the command
    // itself run or print help.
    app.require_subcommand(0, 1);
  }
  // Words left over for a command that only groups others make it print
  // its help rather than fail.
  if (&c == &target && (c.TolerateUnknownFlags || !c.Commands().empty())) app.allow_extras();
  nodes[&app] = std::move(node);
  for (const auto& sub : c.Commands()) {
    CLI::App* subApp = app.add_subcommand(sub->Name(), sub->Short);
    if (sub->Hidden) subApp->group("");
    build(*subApp, *sub, target, nodes);
  }
}

void printUsage(const Command& c, const std::string& usage) { c.PrintOutOrStderr(usage); }

}  // namespace

Status ParseFlags(Command& c, const std::vector<std::string>& args) {
  CLI::App app;
  // Removes the built-in help flag, so "--help" is ignored like other unknown flags instead of
  // raising CallForHelp.
  app.set_help_flag();
  app.allow_extras();
  for (const auto& f : c.Flags().All()) addFlag(app, f);
  for (const auto& f : c.PersistentFlags().All()) addFlag(app, f);
  // CLI11's vector overload consumes arguments from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    return fail(e.what());
  }
  return ok();
}

Status Execute(Command& root, const std::vector<std::string>& args) {
  // Resolving first gives build() the target, the one command that may accept leftovers, and
  // reports an unknown root command before the parser sees it.
  auto found = Find(root, args);
  if (!found) {
    root.PrintErr("Error: " + found.error().message() + "\n" + "Run '" + root.CommandPath() +
                  " --help' for usage.\n");
    return fail(found.error());
  }
  Command& target = *found->command;

  CLI::App app("", root.Name());
  std::map<CLI::App*, std::unique_ptr<Node>> nodes;
  build(app, root, target, nodes);
  if (!root.Version.empty()) app.set_version_flag("-v,--version", root.Name() + " version " + root.Version);

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before the general one.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 delegates help to the sub-command it entered, so "serve --help" shows the flags of
    // serve.
    target.PrintOut(app.help());
    return ok();
  } catch (const CLI::CallForAllHelp&) {
    target.PrintOut(app.help("", CLI::AppFormatMode::All));
    return ok();
  } catch (const CLI::CallForVersion& e) {
    target.PrintOut(std::string(e.what()) + "\n");
    return ok();
  } catch (const CLI::ParseError& e) {
    target.PrintErr(std::string("Error: ") + e.what() + "\n");
    if (!target.SilenceUsage) printUsage(target, app.help());
    return fail(e.what());
  }

  // The deepest command the parser entered.
  CLI::App* ran = &app;
  // get_subcommands() without arguments lists those parsed, not those defined; the loop ends at
  // the last one entered.
  while (true) {
    auto subs = ran->get_subcommands();
    if (subs.empty()) break;
    ran = subs.front();
  }
  Node& node = *nodes.at(ran);
  Command& cmd = *node.command;
  if (!cmd.Runnable()) {
    cmd.PrintOut(ran->help());
    return ok();
  }
  Status st = cmd.Args ? cmd.Args(cmd, node.positionals) : ok();
  // An argument rule that fails keeps RunE from running, and both failures share the reporting
  // below.
  if (st) st = cmd.RunE(cmd, node.positionals);
  if (!st) {
    cmd.PrintErr("Error: " + st.error().message() + "\n");
    if (!cmd.SilenceUsage) printUsage(cmd, ran->help());
  }
  return st;
}

}  // namespace qs::cmd
