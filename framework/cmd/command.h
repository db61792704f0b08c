#pragma once

// The command tree of the program's command line. Commands, their flags and
// their run functions are plain values here; parsing the process arguments
// against the tree lives in one place (command_line.cpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::cmd {

// One flag bound to a variable owned by whoever defines it; the variable
// holds the default until the flag is given.
struct Flag {
  using Target = std::variant<std::string*, bool*, int64_t*, std::vector<std::string>*>;
  std::string Name;
  char Shorthand = 0;
  std::string Usage;
  Target Value;
};

class FlagSet {
 public:
  void StringVar(std::string* p, std::string name, std::string value, std::string usage, char shorthand = 0);
  void BoolVar(bool* p, std::string name, bool value, std::string usage, char shorthand = 0);
  void IntVar(int64_t* p, std::string name, int64_t value, std::string usage, char shorthand = 0);
  // Takes comma-separated items and may be repeated; the given items replace
  // the default.
  void StringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> value,
                      std::string usage, char shorthand = 0);

  [[nodiscard]] const Flag* Lookup(std::string_view name) const;
  [[nodiscard]] const Flag* ShorthandLookup(char c) const;
  [[nodiscard]] const std::vector<Flag>& All() const { return flags_; }

 private:
  std::vector<Flag> flags_;
};

class Command;
using CommandPtr = std::shared_ptr<Command>;
using RunFunc = std::function<Status(Command& cmd, const std::vector<std::string>& args)>;
using ArgsFunc = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;
using Writer = std::function<void(std::string_view text)>;

// Argument rules; a command without one takes any arguments.
[[nodiscard]] ArgsFunc ArbitraryArgs();
[[nodiscard]] ArgsFunc NoArgs();

class Command {
 public:
  // "name [args]": the first word is the command's name.
  std::string Use;
  std::string Short;
  std::string Long;
  std::string Example;
  // Offers -v/--version printing "<name> version <Version>" (root only).
  std::string Version;
  bool Hidden = false;
  // A failure prints "Error: ..." without the usage text.
  bool SilenceUsage = false;
  // Unknown flags are ignored instead of failing (when this command runs).
  bool TolerateUnknownFlags = false;
  ArgsFunc Args;
  // Empty: the command only groups others, running it prints its help.
  RunFunc RunE;

  [[nodiscard]] std::string Name() const;
  [[nodiscard]] std::string CommandPath() const;
  [[nodiscard]] bool Runnable() const { return static_cast<bool>(RunE); }

  [[nodiscard]] FlagSet& Flags() { return flags_; }
  [[nodiscard]] const FlagSet& Flags() const { return flags_; }
  // Flags inherited by every command below this one.
  [[nodiscard]] FlagSet& PersistentFlags() { return persistentFlags_; }
  [[nodiscard]] const FlagSet& PersistentFlags() const { return persistentFlags_; }
  // Looks up a flag this command accepts: its own, then the persistent
  // flags of itself and its ancestors.
  [[nodiscard]] const Flag* LookupFlag(std::string_view name) const;
  [[nodiscard]] const Flag* LookupShorthand(char c) const;

  // Adds (or replaces, by name) a sub-command.
  void AddCommand(CommandPtr c);
  void RemoveCommand(std::string_view name);
  [[nodiscard]] const std::vector<CommandPtr>& Commands() const { return commands_; }
  [[nodiscard]] Command* Parent() const { return parent_; }
  [[nodiscard]] Command* FindSubcommand(std::string_view name) const;

  // Where output and error text go; inherited from the parent, standard
  // output and standard error at the root.
  void SetOut(Writer w) { out_ = std::move(w); }
  void SetErr(Writer w) { err_ = std::move(w); }
  void PrintOut(std::string_view text) const;
  void PrintErr(std::string_view text) const;
  // The output writer when one is set, else standard error (usage texts
  // after a failure).
  void PrintOutOrStderr(std::string_view text) const;

 private:
  FlagSet flags_;
  FlagSet persistentFlags_;
  std::vector<CommandPtr> commands_;
  Command* parent_ = nullptr;
  Writer out_;
  Writer err_;
};

// The command the arguments (without the program path) lead to, with the
// arguments left for it once command words and flags are taken out.
struct FoundCommand {
  Command* command = nullptr;
  std::vector<std::string> args;
};

// Walks the command words among `args`; fails with "unknown command %q for
// %q" when the root has sub-commands and the first word names none of them.
[[nodiscard]] Result<FoundCommand> Find(Command& root, const std::vector<std::string>& args);

// Parses `args` (without the program path) with the flags of `c` only,
// ignoring unknown flags and arguments, and sets the bound variables.
[[nodiscard]] Status ParseFlags(Command& c, const std::vector<std::string>& args);

// Resolves, parses and runs the command the arguments lead to. Help and
// version requests print and succeed. A failure is printed to the command's
// error output as "Error: <message>", followed by its usage unless the
// command silences it, and returned.
Status Execute(Command& root, const std::vector<std::string>& args);

}  // namespace qs::cmd
