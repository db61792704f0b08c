#include "framework/tools/color/color.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace qs::color {

namespace {

// -1: no override; 0 / 1: forced off / on.
std::atomic<int> g_override{-1};

bool detect() {
  return enabledFor(std::getenv("NO_COLOR"), std::getenv("TERM"), isatty(STDOUT_FILENO) == 1);
}

}  // namespace

bool enabledFor(const char* noColor, const char* term, bool stdoutIsTerminal) {
  if (noColor != nullptr && noColor[0] != '\0') return false;
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return stdoutIsTerminal;
}

bool enabled() {
  int forced = g_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  static const bool detected = detect();
  return detected;
}

std::optional<bool> setEnabledOverride(std::optional<bool> value) {
  int next = value ? (*value ? 1 : 0) : -1;
  int prev = g_override.exchange(next, std::memory_order_relaxed);
  if (prev < 0) return std::nullopt;
  return prev == 1;
}

std::string sequence(std::span<const Attribute> attrs) {
  std::string out = "\x1b[";
  for (size_t i = 0; i < attrs.size(); ++i) {
    if (i > 0) out.push_back(';');
    out += std::to_string(static_cast<int>(attrs[i]));
  }
  out.push_back('m');
  return out;
}

Color::Color(std::initializer_list<Attribute> attrs) : Color(std::vector<Attribute>(attrs)) {}

Color::Color(std::vector<Attribute> attrs) : attrs_(std::move(attrs)), seq_(color::sequence(attrs_)) {}

void Color::appendTo(std::string& out, std::string_view text) const {
  if (!enabled()) {
    out.append(text);
    return;
  }
  out.reserve(out.size() + seq_.size() + text.size() + kResetSequence.size());
  out.append(seq_);
  out.append(text);
  out.append(kResetSequence);
}

std::string Color::Sprint(std::string_view text) const {
  std::string out;
  appendTo(out, text);
  return out;
}

std::string wrap(std::string_view text, std::initializer_list<Attribute> attrs) {
  if (!enabled()) return std::string(text);
  std::string out = sequence(std::span<const Attribute>(attrs.begin(), attrs.size()));
  out.append(text);
  out.append(kResetSequence);
  return out;
}

std::string bold(std::string_view text) { return wrap(text, {Bold}); }
std::string red(std::string_view text) { return wrap(text, {FgRed}); }
std::string green(std::string_view text) { return wrap(text, {FgGreen}); }
std::string yellow(std::string_view text) { return wrap(text, {FgYellow}); }
std::string cyan(std::string_view text) { return wrap(text, {FgCyan}); }
std::string white(std::string_view text) { return wrap(text, {FgWhite}); }
std::string hiBlack(std::string_view text) { return wrap(text, {FgHiBlack}); }
std::string hiRed(std::string_view text) { return wrap(text, {FgHiRed}); }
std::string headline(std::string_view text) { return wrap(text, {FgBlack, BgGreen}); }

}  // namespace qs::color
