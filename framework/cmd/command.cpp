/*
 * Holds the command tree and finds the command that a list of arguments leads to. Each flag
 * definition writes its default into the caller's variable and keeps only a pointer to it, so a
 * parser can later write there. Lookups for flags and writers climb the parent pointers that
 * AddCommand sets, so settings on the root reach the commands below. Find goes the other way,
 * descending one command word at a time and using the flag lookups to tell words from flag values.
 */
#include "framework/cmd/command.h"

#include <algorithm>
#include <cstdio>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::cmd {

void FlagSet::StringVar(std::string* p, std::string name, std::string value, std::string usage, char shorthand) {
  *p = std::move(value);
  // The raw pointer is stored, so the variable must outlive this set and everything that parses
  // with it.
  flags_.push_back(Flag{std::move(name), shorthand, std::move(usage), p});
}

void FlagSet::BoolVar(bool* p, std::string name, bool value, std::string usage, char shorthand) {
  *p = value;
  flags_.push_back(Flag{std::move(name), shorthand, std::move(usage), p});
}

void FlagSet::IntVar(int64_t* p, std::string name, int64_t value, std::string usage, char shorthand) {
  *p = value;
  flags_.push_back(Flag{std::move(name), shorthand, std::move(usage), p});
}

void FlagSet::StringSliceVar(std::vector<std::string>* p, std::string name, std::vector<std::string> value,
                             std::string usage, char shorthand) {
  *p = std::move(value);
  flags_.push_back(Flag{std::move(name), shorthand, std::move(usage), p});
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

const Flag* FlagSet::ShorthandLookup(char c) const {
  // Zero marks a flag without shorthand, so searching for it would return the first such flag.
  if (c == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f.Shorthand == c) return &f;
  }
  return nullptr;
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return ok(); };
}

ArgsFunc NoArgs() {
  return [](const Command& c, const std::vector<std::string>& args) -> Status {
    if (args.empty()) return ok();
    return fail("unknown command " + textfmt::quote(args[0]) + " for " + textfmt::quote(c.CommandPath()));
  };
}

std::string Command::Name() const {
  auto space = Use.find(' ');
  return space == std::string::npos ? Use : Use.substr(0, space);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

const Flag* Command::LookupFlag(std::string_view name) const {
  if (const Flag* f = flags_.Lookup(name)) return f;
  // The climb starts at this command, so its own persistent flags win over an ancestor's flag of
  // the same name.
  for (const Command* c = this; c; c = c->parent_) {
    if (const Flag* f = c->persistentFlags_.Lookup(name)) return f;
  }
  return nullptr;
}

const Flag* Command::LookupShorthand(char ch) const {
  if (const Flag* f = flags_.ShorthandLookup(ch)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (const Flag* f = c->persistentFlags_.ShorthandLookup(ch)) return f;
  }
  return nullptr;
}

void Command::AddCommand(CommandPtr c) {
  c->parent_ = this;
  // The removal comes before the insertion, which would otherwise be erased as well; it keeps
  // sibling names unique.
  RemoveCommand(c->Name());
  commands_.push_back(std::move(c));
}

void Command::RemoveCommand(std::string_view name) {
  std::erase_if(commands_, [&](const CommandPtr& c) { return c->Name() == name; });
}

Command* Command::FindSubcommand(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

void Command::PrintOut(std::string_view text) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return c->out_(text);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Command::PrintErr(std::string_view text) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return c->err_(text);
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void Command::PrintOutOrStderr(std::string_view text) const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return c->out_(text);
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

bool isBoolFlag(const Flag* f) { return f && std::holds_alternative<bool*>(f->Value); }

// The positions of the words among `args` that are neither flags nor flag
// values. A flag written without "=" that is not a known boolean flag takes
// the next argument as its value; "--" ends the scan.
std::vector<size_t> wordPositions(const std::vector<std::string>& args, const Command& c) {
  std::vector<size_t> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    const bool hasValue = s.find('=') != std::string::npos;
    // An unknown flag counts as taking a value: in "--unknown serve" the word "serve" is skipped,
    // while "--dev serve" keeps it when "dev" is boolean.
    if (s.starts_with("--") && !hasValue && !isBoolFlag(c.LookupFlag(std::string_view(s).substr(2)))) {
      ++i;
      continue;
    }
    // Only a two-character form such as "-d" can take the next argument here; a longer "-abc"
    // skips itself alone.
    if (s.starts_with("-") && !hasValue && s.size() == 2 && !isBoolFlag(c.LookupShorthand(s[1]))) {
      ++i;
      continue;
    }
    if (!s.empty() && !s.starts_with("-")) words.push_back(i);
  }
  return words;
}

}  // namespace

Result<FoundCommand> Find(Command& root, const std::vector<std::string>& args) {
  Command* current = &root;
  std::vector<std::string> rest = args;
  while (true) {
    // Recomputed at each level, since a deeper command knows other flags and may classify the same
    // argument differently.
    auto words = wordPositions(rest, *current);
    if (words.empty()) break;
    Command* next = current->FindSubcommand(rest[words.front()]);
    if (!next) break;
    // Only the command word goes; flags keep their order. {"--dir", "x", "serve", "example.com"}
    // has its first word at 2 and becomes {"--dir", "x", "example.com"}.
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(words.front()));
    current = next;
  }
  // Below the root, or where an Args rule exists, leftover words pass through for the caller to
  // judge.
  if (!current->Args && !current->Commands().empty() && !current->Parent()) {
    auto words = wordPositions(rest, *current);
    if (!words.empty()) {
      return fail("unknown command " + textfmt::quote(rest[words.front()]) + " for " +
                  textfmt::quote(current->CommandPath()));
    }
  }
  return FoundCommand{current, std::move(rest)};
}

}  // namespace qs::cmd
