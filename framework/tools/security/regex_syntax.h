#pragma once

// The parse tree of the pattern generator: a small parser for the RE2
// syntax the generator supports, run after RE2 itself accepted the pattern.
//
// The tree has the shape RE2's own parser gives, because the generator's
// behaviour (and its "unsupported pattern operator N" errors) follows the
// tree: runs of literal characters form one literal, a class of one
// character is a literal, alternatives of single characters or classes
// merge into one class, and alternatives are factored by common leading
// text (so "ab|a" becomes a(?:b|) with an empty alternative). Repetitions
// stay as written (x{10,} is one counted repetition). Node kinds keep their
// numbers, which the errors show.

#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/security/regex_random.h"

namespace qs::security::regex {

enum class Op : int {
  NoMatch = 1,
  EmptyMatch = 2,
  Literal = 3,
  CharClass = 4,
  AnyCharNotNL = 5,
  AnyChar = 6,
  BeginLine = 7,
  EndLine = 8,
  BeginText = 9,
  EndText = 10,
  WordBoundary = 11,
  NoWordBoundary = 12,
  Capture = 13,
  Star = 14,
  Plus = 15,
  Quest = 16,
  Repeat = 17,
  Concat = 18,
  Alternate = 19,
};

struct Node {
  Op op = Op::EmptyMatch;
  bool foldCase = false;        // Literal: matches its characters in either case
  bool nonGreedy = false;       // Star, Plus, Quest, Repeat
  std::vector<char32_t> runes;  // Literal: its characters; CharClass: clean (first, last) pairs
  int min = 0;                  // Repeat
  int max = 0;                  // Repeat; -1 when open
  int cap = 0;                  // Capture: its index
  std::vector<Node> subs;
  int height = 1;
};

// Deepest nesting accepted: groups, stacked repetitions and the factoring of
// alternatives. Parsing, generating and freeing a tree recurse once per
// level; the bound keeps that well inside a worker thread's stack.
inline constexpr int kMaxHeight = 256;

[[nodiscard]] Result<Node> parse(std::string_view pattern, RegexFlags flags);

[[nodiscard]] bool equal(const Node& a, const Node& b);

}  // namespace qs::security::regex
