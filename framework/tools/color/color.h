#pragma once

// Terminal colours for console output. Text is wrapped in SGR escape
// sequences ("\x1b[1;90m" ... "\x1b[0m") only while colours are enabled;
// otherwise every function here gives the text unchanged. Colours are off
// when NO_COLOR is set to a non-empty value, when TERM is "dumb", or when
// standard output is not a terminal; the decision is taken once per process
// and can be overridden (tests, a --no-color switch).

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qs::color {

// SGR attribute codes.
enum Attribute : int {
  Reset = 0,
  Bold = 1,
  Italic = 3,
  FgBlack = 30,
  FgRed = 31,
  FgGreen = 32,
  FgYellow = 33,
  FgMagenta = 35,
  FgCyan = 36,
  FgWhite = 37,
  BgGreen = 42,
  FgHiBlack = 90,
  FgHiRed = 91,
};

inline constexpr std::string_view kResetSequence = "\x1b[0m";

// Whether colours are written: the override when one is set, else the
// process's terminal check (computed on first use).
[[nodiscard]] bool enabled();
// Forces colours on or off; nullopt returns to the terminal check. Returns
// the previous override.
std::optional<bool> setEnabledOverride(std::optional<bool> value);
// The terminal rule itself: `noColor` and `term` are the values of NO_COLOR
// and TERM (null when unset).
[[nodiscard]] bool enabledFor(const char* noColor, const char* term, bool stdoutIsTerminal);

// "\x1b[" + the codes joined with ';' + "m", whatever enabled() says.
[[nodiscard]] std::string sequence(std::span<const Attribute> attrs);

// A fixed attribute list with its escape sequence built once.
class Color {
 public:
  Color(std::initializer_list<Attribute> attrs);
  explicit Color(std::vector<Attribute> attrs);

  [[nodiscard]] const std::vector<Attribute>& attributes() const { return attrs_; }
  // The opening escape sequence.
  [[nodiscard]] const std::string& sequence() const { return seq_; }
  // `text` between the sequence and the reset when colours are enabled,
  // else `text` unchanged. Empty text is wrapped too.
  [[nodiscard]] std::string Sprint(std::string_view text) const;
  // Appends what Sprint gives.
  void appendTo(std::string& out, std::string_view text) const;

 private:
  std::vector<Attribute> attrs_;
  std::string seq_;
};

// `text` in the given attributes (see Color::Sprint).
[[nodiscard]] std::string wrap(std::string_view text, std::initializer_list<Attribute> attrs);

[[nodiscard]] std::string bold(std::string_view text);
[[nodiscard]] std::string red(std::string_view text);
[[nodiscard]] std::string green(std::string_view text);
[[nodiscard]] std::string yellow(std::string_view text);
[[nodiscard]] std::string cyan(std::string_view text);
[[nodiscard]] std::string white(std::string_view text);
// Grey.
[[nodiscard]] std::string hiBlack(std::string_view text);
[[nodiscard]] std::string hiRed(std::string_view text);
// Black on green, for headlines.
[[nodiscard]] std::string headline(std::string_view text);

}  // namespace qs::color
