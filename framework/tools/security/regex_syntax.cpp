#include "framework/tools/security/regex_syntax.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "framework/tools/security/case_fold.h"
#include "framework/tools/security/char_class.h"
#include "framework/tools/security/unicode_class.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::security::regex {

namespace {

using F = RegexFlags;

Node leaf(Op op) {
  Node n;
  n.op = op;
  return n;
}

int heightOf(const std::vector<Node>& subs) {
  int h = 0;
  for (const Node& s : subs) h = std::max(h, s.height);
  return h + 1;
}

Node withSubs(Op op, std::vector<Node> subs) {
  Node n = leaf(op);
  n.subs = std::move(subs);
  n.height = heightOf(n.subs);
  return n;
}

// A single character or a class of characters: what alternation merges into
// one class.
bool isCharClass(const Node& n) {
  return (n.op == Op::Literal && n.runes.size() == 1) || n.op == Op::CharClass || n.op == Op::AnyCharNotNL ||
         n.op == Op::AnyChar;
}

bool matchRune(const Node& n, char32_t r) {
  switch (n.op) {
    case Op::Literal: {
      if (n.runes.size() != 1) return false;
      if (n.runes[0] == r) return true;
      if (!n.foldCase) return false;
      const auto orbit = foldOrbit(n.runes[0]);
      return std::binary_search(orbit.begin(), orbit.end(), r);
    }
    case Op::CharClass: return classContains(n.runes, r);
    case Op::AnyCharNotNL: return r != '\n';
    case Op::AnyChar: return true;
    default: return false;
  }
}

void appendLiteral(Pairs& pairs, char32_t r, bool foldCase) {
  if (foldCase) {
    appendFoldedRange(pairs, r, r);
  } else {
    appendRange(pairs, r, r);
  }
}

// Merges the single character or class `src` into `dst`, the one of the two
// with the higher kind number.
void mergeCharClass(Node& dst, const Node& src) {
  switch (dst.op) {
    case Op::AnyChar: break;
    case Op::AnyCharNotNL:
      if (matchRune(src, '\n')) dst.op = Op::AnyChar;
      break;
    case Op::CharClass:
      if (src.op == Op::Literal) {
        appendLiteral(dst.runes, src.runes[0], src.foldCase);
      } else {
        appendClass(dst.runes, src.runes);
      }
      cleanClass(dst.runes);
      break;
    case Op::Literal: {
      if (src.runes[0] == dst.runes[0] && src.foldCase == dst.foldCase) break;
      Pairs pairs;
      appendLiteral(pairs, dst.runes[0], dst.foldCase);
      appendLiteral(pairs, src.runes[0], src.foldCase);
      cleanClass(pairs);
      dst.op = Op::CharClass;
      dst.foldCase = false;
      dst.runes = std::move(pairs);
      break;
    }
    default: break;
  }
}

// A class that an alternation produced: the full range is any character,
// the full range without a newline any character but a newline.
void cleanAlt(Node& n) {
  if (n.op != Op::CharClass) return;
  cleanClass(n.runes);
  if (n.runes == Pairs{0, kMaxRune}) {
    n.runes.clear();
    n.op = Op::AnyChar;
  } else if (n.runes == Pairs{0, '\n' - 1, '\n' + 1, kMaxRune}) {
    n.runes.clear();
    n.op = Op::AnyCharNotNL;
  }
}

bool isFoldPair(char32_t a, char32_t b) { return foldOrbit(a) == std::vector<char32_t>{a, b}; }

// A class of one character becomes that literal; a class of one letter in
// both cases ([Aa]) a case-insensitive literal.
Node asPushed(Node n) {
  if (n.op != Op::CharClass) return n;
  const Pairs& p = n.runes;
  if (p.size() == 2 && p[0] == p[1]) {
    n.op = Op::Literal;
    n.foldCase = false;
    n.runes.resize(1);
  } else if ((p.size() == 4 && p[0] == p[1] && p[2] == p[3] && isFoldPair(p[0], p[2])) ||
             (p.size() == 2 && p[0] + 1 == p[1] && isFoldPair(p[0], p[1]))) {
    n.op = Op::Literal;
    n.foldCase = true;
    n.runes.resize(1);
  }
  return n;
}

// How deep alternation factoring has recursed; beyond kMaxHeight it stops
// and the parse fails.
struct Nesting {
  int depth = 0;
  bool exceeded = false;
};

std::vector<Node> factor(std::vector<Node> sub, Nesting& nest);

// One node of the kind `op` over `subs`, nested nodes of the same kind
// flattened; a single node stands for itself.
Node collapse(std::vector<Node> subs, Op op, Nesting& nest) {
  if (subs.size() == 1) return std::move(subs[0]);
  std::vector<Node> flat;
  for (Node& s : subs) {
    if (s.op == op) {
      std::move(s.subs.begin(), s.subs.end(), std::back_inserter(flat));
    } else {
      flat.push_back(std::move(s));
    }
  }
  if (op == Op::Alternate) {
    flat = factor(std::move(flat), nest);
    if (flat.size() == 1) return std::move(flat[0]);
  }
  return withSubs(op, std::move(flat));
}

Node concat2(Node prefix, Node suffix) {
  std::vector<Node> subs;
  subs.push_back(std::move(prefix));
  subs.push_back(std::move(suffix));
  return withSubs(Op::Concat, std::move(subs));
}

std::vector<Node> slice(std::vector<Node>& v, size_t from, size_t to) {
  return std::vector<Node>(std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(from)),
                           std::make_move_iterator(v.begin() + static_cast<std::ptrdiff_t>(to)));
}

// The literal text an alternative starts with.
const Node* leadingLiteral(const Node& re) {
  const Node* n = &re;
  if (n->op == Op::Concat && !n->subs.empty()) n = &n->subs[0];
  return n->op == Op::Literal ? n : nullptr;
}

void removeLeadingString(Node& re, size_t count) {
  if (re.op == Op::Concat && !re.subs.empty()) {
    removeLeadingString(re.subs[0], count);
    if (re.subs[0].op == Op::EmptyMatch) {
      if (re.subs.size() <= 1) {
        re = leaf(Op::EmptyMatch);
      } else if (re.subs.size() == 2) {
        Node rest = std::move(re.subs[1]);
        re = std::move(rest);
      } else {
        re.subs.erase(re.subs.begin());
      }
    }
    return;
  }
  if (re.op == Op::Literal) {
    re.runes.erase(re.runes.begin(), re.runes.begin() + static_cast<std::ptrdiff_t>(std::min(count, re.runes.size())));
    if (re.runes.empty()) re.op = Op::EmptyMatch;
  }
}

const Node* leadingRegexp(const Node& re) {
  if (re.op == Op::EmptyMatch) return nullptr;
  if (re.op == Op::Concat && !re.subs.empty()) {
    const Node& s = re.subs[0];
    return s.op == Op::EmptyMatch ? nullptr : &s;
  }
  return &re;
}

void removeLeadingRegexp(Node& re) {
  if (re.op == Op::Concat && !re.subs.empty()) {
    re.subs.erase(re.subs.begin());
    if (re.subs.empty()) {
      re = leaf(Op::EmptyMatch);
    } else if (re.subs.size() == 1) {
      Node rest = std::move(re.subs[0]);
      re = std::move(rest);
    }
    return;
  }
  re = leaf(Op::EmptyMatch);
}

// Round 1: alternatives sharing leading literal text become
// prefix(?:rest1|rest2|...).
std::vector<Node> factorLiteralPrefixes(std::vector<Node> sub, Nesting& nest) {
  std::vector<Node> out;
  std::vector<char32_t> str;
  bool strFold = false;
  size_t start = 0;
  for (size_t i = 0; i <= sub.size(); ++i) {
    std::vector<char32_t> istr;
    bool ifold = false;
    if (i < sub.size()) {
      if (const Node* lit = leadingLiteral(sub[i])) {
        istr = lit->runes;
        ifold = lit->foldCase;
      }
      if (ifold == strFold) {
        size_t same = 0;
        while (same < str.size() && same < istr.size() && str[same] == istr[same]) ++same;
        if (same > 0) {
          str.resize(same);
          continue;
        }
      }
    }
    if (i == start + 1) {
      out.push_back(std::move(sub[start]));
    } else if (i > start + 1) {
      Node prefix = leaf(Op::Literal);
      prefix.runes = str;
      prefix.foldCase = strFold;
      for (size_t j = start; j < i; ++j) removeLeadingString(sub[j], str.size());
      out.push_back(concat2(std::move(prefix), collapse(slice(sub, start, i), Op::Alternate, nest)));
    }
    start = i;
    str = std::move(istr);
    strFold = ifold;
  }
  return out;
}

// Round 2: alternatives sharing a leading class (or a fixed repetition of
// one) become class(?:rest1|rest2|...).
std::vector<Node> factorLeadingClasses(std::vector<Node> sub, Nesting& nest) {
  std::vector<Node> out;
  size_t start = 0;
  const Node* first = nullptr;
  for (size_t i = 0; i <= sub.size(); ++i) {
    const Node* ifirst = nullptr;
    if (i < sub.size()) {
      ifirst = leadingRegexp(sub[i]);
      if (first != nullptr && ifirst != nullptr && equal(*first, *ifirst) &&
          (isCharClass(*first) ||
           (first->op == Op::Repeat && first->min == first->max && isCharClass(first->subs[0]))))
        continue;
    }
    if (i == start + 1) {
      out.push_back(std::move(sub[start]));
    } else if (i > start + 1) {
      Node prefix = *first;
      for (size_t j = start; j < i; ++j) removeLeadingRegexp(sub[j]);
      out.push_back(concat2(std::move(prefix), collapse(slice(sub, start, i), Op::Alternate, nest)));
    }
    start = i;
    first = ifirst;
  }
  return out;
}

// Round 3: runs of single characters and classes become one class.
std::vector<Node> mergeClassRuns(std::vector<Node> sub) {
  std::vector<Node> out;
  size_t start = 0;
  for (size_t i = 0; i <= sub.size(); ++i) {
    if (i < sub.size() && isCharClass(sub[i])) continue;
    if (i == start + 1) {
      out.push_back(std::move(sub[start]));
    } else if (i > start + 1) {
      size_t most = start;
      for (size_t j = start + 1; j < i; ++j)
        if (sub[most].op < sub[j].op || (sub[most].op == sub[j].op && sub[most].runes.size() < sub[j].runes.size()))
          most = j;
      std::swap(sub[start], sub[most]);
      for (size_t j = start + 1; j < i; ++j) mergeCharClass(sub[start], sub[j]);
      cleanAlt(sub[start]);
      out.push_back(std::move(sub[start]));
    }
    if (i < sub.size()) out.push_back(std::move(sub[i]));
    start = i + 1;
  }
  return out;
}

std::vector<Node> factor(std::vector<Node> sub, Nesting& nest) {
  if (sub.size() < 2) return sub;
  if (nest.depth >= kMaxHeight) {
    nest.exceeded = true;
    return sub;
  }
  ++nest.depth;
  sub = factorLiteralPrefixes(std::move(sub), nest);
  sub = factorLeadingClasses(std::move(sub), nest);
  --nest.depth;
  sub = mergeClassRuns(std::move(sub));
  // Round 4: runs of empty alternatives become one.
  std::vector<Node> out;
  for (size_t i = 0; i < sub.size(); ++i) {
    if (i + 1 < sub.size() && sub[i].op == Op::EmptyMatch && sub[i + 1].op == Op::EmptyMatch) continue;
    out.push_back(std::move(sub[i]));
  }
  return out;
}

struct NamedGroup {
  std::string_view name;
  Pairs pairs;
};

const std::vector<NamedGroup>& posixGroups() {
  static const std::vector<NamedGroup> groups = {
      {"alnum", {'0', '9', 'A', 'Z', 'a', 'z'}},
      {"alpha", {'A', 'Z', 'a', 'z'}},
      {"ascii", {0, 0x7F}},
      {"blank", {'\t', '\t', ' ', ' '}},
      {"cntrl", {0, 0x1F, 0x7F, 0x7F}},
      {"digit", {'0', '9'}},
      {"graph", {'!', '~'}},
      {"lower", {'a', 'z'}},
      {"print", {' ', '~'}},
      {"punct", {'!', '/', ':', '@', '[', '`', '{', '~'}},
      {"space", {'\t', '\r', ' ', ' '}},
      {"upper", {'A', 'Z'}},
      {"word", {'0', '9', 'A', 'Z', '_', '_', 'a', 'z'}},
      {"xdigit", {'0', '9', 'A', 'F', 'a', 'f'}},
  };
  return groups;
}

// \d \s \w (ASCII only).
const Pairs* perlGroup(char c) {
  static const Pairs digit{'0', '9'};
  static const Pairs space{'\t', '\n', '\f', '\r', ' ', ' '};
  static const Pairs word{'0', '9', 'A', 'Z', '_', '_', 'a', 'z'};
  switch (c) {
    case 'd': case 'D': return &digit;
    case 's': case 'S': return &space;
    case 'w': case 'W': return &word;
    default: return nullptr;
  }
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

bool isAlnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Parser {
 public:
  Parser(std::string_view s, RegexFlags flags) : s_(s), flags_(static_cast<uint32_t>(flags)) {}

  Result<Node> run() {
    if (has(F::Literal)) {
      Node n = leaf(Op::Literal);
      n.foldCase = has(F::FoldCase);
      while (more()) n.runes.push_back(nextRune());
      return n;
    }
    QS_ASSIGN_OR_RETURN(Node n, parseAlternation(0));
    if (more()) return fail("unexpected ): " + std::string(s_));
    if (nest_.exceeded) return fail("expression nests too deeply");
    return n;
  }

 private:
  bool has(F f) const { return (flags_ & static_cast<uint32_t>(f)) != 0; }
  void set(F f, bool on) {
    if (on) {
      flags_ |= static_cast<uint32_t>(f);
    } else {
      flags_ &= ~static_cast<uint32_t>(f);
    }
  }
  bool more() const { return pos_ < s_.size(); }
  bool at(char c) const { return more() && s_[pos_] == c; }
  bool lookingAt(std::string_view t) const { return s_.substr(pos_).starts_with(t); }
  char32_t nextRune() { return textfmt::decodeUtf8(s_, pos_); }
  std::string since(size_t start) const { return std::string(s_.substr(start, pos_ - start)); }

  Status checkHeight(const Node& n) const {
    if (n.height > kMaxHeight) return fail("expression nests too deeply");
    return ok();
  }

  Result<Node> parseAlternation(int depth) {
    std::vector<Node> branches;
    for (;;) {
      QS_ASSIGN_OR_RETURN(Node branch, parseConcat(depth));
      addBranch(branches, std::move(branch));
      if (!at('|')) break;
      ++pos_;
    }
    cleanAlt(branches.back());
    Node n = collapse(std::move(branches), Op::Alternate, nest_);
    QS_TRY(checkHeight(n));
    return n;
  }

  // Adjacent alternatives that are single characters or classes merge as
  // they are read.
  static void addBranch(std::vector<Node>& branches, Node next) {
    if (!branches.empty() && isCharClass(branches.back()) && isCharClass(next)) {
      Node& prev = branches.back();
      if (next.op > prev.op) std::swap(prev, next);
      mergeCharClass(prev, next);
      return;
    }
    if (!branches.empty()) cleanAlt(branches.back());
    branches.push_back(std::move(next));
  }

  Result<Node> parseConcat(int depth) {
    std::vector<Node> items;
    while (more() && !at('|') && !at(')')) {
      switch (s_[pos_]) {
        case '(': {
          QS_ASSIGN_OR_RETURN(std::optional<Node> group, parseGroup(depth));
          if (group) items.push_back(asPushed(std::move(*group)));
          break;
        }
        case '[': {
          QS_ASSIGN_OR_RETURN(Node cls, parseClass());
          items.push_back(asPushed(std::move(cls)));
          break;
        }
        case '.':
          ++pos_;
          items.push_back(leaf(has(F::DotNL) ? Op::AnyChar : Op::AnyCharNotNL));
          break;
        case '^':
          ++pos_;
          items.push_back(leaf(has(F::OneLine) ? Op::BeginText : Op::BeginLine));
          break;
        case '$':
          ++pos_;
          items.push_back(leaf(has(F::OneLine) ? Op::EndText : Op::EndLine));
          break;
        case '*':
          ++pos_;
          QS_TRY(repeat(items, Op::Star, 0, 0));
          break;
        case '+':
          ++pos_;
          QS_TRY(repeat(items, Op::Plus, 0, 0));
          break;
        case '?':
          ++pos_;
          QS_TRY(repeat(items, Op::Quest, 0, 0));
          break;
        case '{': {
          int min = 0, max = 0;
          if (parseRepeatSpec(min, max)) {
            QS_TRY(repeat(items, Op::Repeat, min, max));
          } else {
            ++pos_;
            items.push_back(literal('{'));
          }
          break;
        }
        case '\\': QS_TRY(parseBackslash(items)); break;
        default: items.push_back(literal(nextRune())); break;
      }
    }
    return makeConcat(std::move(items));
  }

  Node literal(char32_t r) const {
    Node n = leaf(Op::Literal);
    n.foldCase = has(F::FoldCase);
    n.runes.push_back(n.foldCase ? minFoldRune(r) : r);
    return n;
  }

  Node classNode(Pairs pairs) const {
    Node n = leaf(Op::CharClass);
    cleanClass(pairs);
    n.runes = std::move(pairs);
    return asPushed(std::move(n));
  }

  Node makeConcat(std::vector<Node> items) {
    std::vector<Node> merged;
    for (Node& item : items) {
      if (!merged.empty() && merged.back().op == Op::Literal && item.op == Op::Literal &&
          merged.back().foldCase == item.foldCase) {
        merged.back().runes.insert(merged.back().runes.end(), item.runes.begin(), item.runes.end());
        continue;
      }
      merged.push_back(std::move(item));
    }
    if (merged.empty()) return leaf(Op::EmptyMatch);
    return collapse(std::move(merged), Op::Concat, nest_);
  }

  // The repetition applies to the item just before it.
  Status repeat(std::vector<Node>& items, Op op, int min, int max) {
    bool nonGreedy = has(F::NonGreedy);
    if (has(F::PerlX) && at('?')) {
      ++pos_;
      nonGreedy = !nonGreedy;
    }
    if (items.empty()) return fail("missing argument to repetition operator");
    Node n = leaf(op);
    n.min = min;
    n.max = max;
    n.nonGreedy = nonGreedy;
    n.subs.push_back(std::move(items.back()));
    n.height = heightOf(n.subs);
    QS_TRY(checkHeight(n));
    items.back() = std::move(n);
    return ok();
  }

  // {n}, {n,} or {n,m} at the position; anything else is a literal "{".
  bool parseRepeatSpec(int& min, int& max) {
    size_t p = pos_ + 1;
    auto number = [&](int& out) {
      const size_t start = p;
      while (p < s_.size() && s_[p] >= '0' && s_[p] <= '9') ++p;
      if (p == start || (p - start >= 2 && s_[start] == '0')) return false;
      if (p - start > 8) return false;
      out = std::stoi(std::string(s_.substr(start, p - start)));
      return true;
    };
    if (!number(min)) return false;
    if (p >= s_.size()) return false;
    if (s_[p] != ',') {
      max = min;
    } else {
      ++p;
      if (p >= s_.size()) return false;
      if (s_[p] == '}') {
        max = -1;
      } else if (!number(max)) {
        return false;
      }
    }
    if (p >= s_.size() || s_[p] != '}') return false;
    pos_ = p + 1;
    return true;
  }

  Result<std::optional<Node>> parseGroup(int depth) {
    if (depth + 1 > kMaxHeight) return fail("expression nests too deeply");
    if (has(F::PerlX) && pos_ + 1 < s_.size() && s_[pos_ + 1] == '?') {
      if (lookingAt("(?P<") || lookingAt("(?<")) {
        const size_t nameStart = pos_ + (s_[pos_ + 2] == 'P' ? 4 : 3);
        const size_t end = s_.find('>', nameStart);
        if (end == std::string_view::npos) return fail("invalid named capture: " + std::string(s_.substr(pos_)));
        pos_ = end + 1;
        QS_ASSIGN_OR_RETURN(Node cap, parseCapture(depth));
        return std::optional<Node>(std::move(cap));
      }
      return parseFlags(depth);
    }
    ++pos_;
    QS_ASSIGN_OR_RETURN(Node cap, parseCapture(depth));
    return std::optional<Node>(std::move(cap));
  }

  // After "(": the group up to its ")", which restores the flags.
  Result<Node> parseGroupBody(int depth) {
    const uint32_t saved = flags_;
    QS_ASSIGN_OR_RETURN(Node inner, parseAlternation(depth + 1));
    if (!at(')')) return fail("missing closing ): " + std::string(s_));
    ++pos_;
    flags_ = saved;
    return inner;
  }

  Result<Node> parseCapture(int depth) {
    const int cap = ++ncap_;
    QS_ASSIGN_OR_RETURN(Node inner, parseGroupBody(depth));
    std::vector<Node> subs;
    subs.push_back(std::move(inner));
    Node n = withSubs(Op::Capture, std::move(subs));
    n.cap = cap;
    QS_TRY(checkHeight(n));
    return n;
  }

  // (?flags) changes the flags for the rest of the group; (?flags:re) only
  // inside its own group.
  Result<std::optional<Node>> parseFlags(int depth) {
    const size_t start = pos_;
    pos_ += 2;
    const uint32_t outer = flags_;
    bool negated = false, sawFlag = false;
    while (more()) {
      const char c = s_[pos_++];
      switch (c) {
        case 'i': set(F::FoldCase, !negated); sawFlag = true; break;
        case 'm': set(F::OneLine, negated); sawFlag = true; break;
        case 's': set(F::DotNL, !negated); sawFlag = true; break;
        case 'U': set(F::NonGreedy, !negated); sawFlag = true; break;
        case '-':
          if (negated) return fail("invalid or unsupported Perl syntax: " + since(start));
          negated = true;
          sawFlag = false;
          break;
        case ':':
        case ')': {
          if (negated && !sawFlag) return fail("invalid or unsupported Perl syntax: " + since(start));
          if (c == ')') return std::optional<Node>();
          QS_ASSIGN_OR_RETURN(Node body, parseAlternation(depth + 1));
          if (!at(')')) return fail("missing closing ): " + std::string(s_));
          ++pos_;
          flags_ = outer;
          return std::optional<Node>(std::move(body));
        }
        default: return fail("invalid or unsupported Perl syntax: " + since(start));
      }
    }
    return fail("missing closing ): " + std::string(s_));
  }

  Status parseBackslash(std::vector<Node>& items) {
    if (pos_ + 1 >= s_.size()) return fail("trailing backslash at end of expression");
    const char c = s_[pos_ + 1];
    if (has(F::PerlX)) {
      std::optional<Op> op;
      switch (c) {
        case 'A': op = Op::BeginText; break;
        case 'z': op = Op::EndText; break;
        case 'b': op = Op::WordBoundary; break;
        case 'B': op = Op::NoWordBoundary; break;
        // Any byte: a letter or digit is one.
        case 'C': op = Op::AnyChar; break;
        case 'Q': {
          pos_ += 2;
          const size_t end = s_.find("\\E", pos_);
          const size_t stop = end == std::string_view::npos ? s_.size() : end;
          while (pos_ < stop) items.push_back(literal(nextRune()));
          pos_ = end == std::string_view::npos ? s_.size() : end + 2;
          return ok();
        }
        default: break;
      }
      if (op) {
        pos_ += 2;
        items.push_back(leaf(*op));
        return ok();
      }
    }
    if ((c == 'p' || c == 'P') && has(F::UnicodeGroups)) {
      QS_ASSIGN_OR_RETURN(Pairs pairs, parseUnicodeClass());
      items.push_back(classNode(std::move(pairs)));
      return ok();
    }
    if (has(F::PerlX) && perlGroup(c) != nullptr) {
      pos_ += 2;
      items.push_back(classNode(perlClass(c)));
      return ok();
    }
    QS_ASSIGN_OR_RETURN(char32_t r, parseEscape());
    items.push_back(literal(r));
    return ok();
  }

  // A named group's pairs, folded and negated as the flags and the name say.
  Pairs group(const Pairs& base, bool negated) const {
    Pairs p;
    if (has(F::FoldCase)) {
      for (size_t i = 0; i + 1 < base.size(); i += 2) appendFoldedRange(p, base[i], base[i + 1]);
    } else {
      p = base;
    }
    cleanClass(p);
    return negated ? negateClass(p) : p;
  }

  Pairs perlClass(char c) const { return group(*perlGroup(c), c == 'D' || c == 'S' || c == 'W'); }

  // \pN, \p{Name}, \PN, \p{^Name} at the position.
  Result<Pairs> parseUnicodeClass() {
    const size_t start = pos_;
    pos_ += 2;
    if (!more()) return fail("invalid character class range: " + since(start));
    if (at('{')) {
      const size_t end = s_.find('}', pos_);
      if (end == std::string_view::npos) return fail("invalid character class range: " + std::string(s_.substr(start)));
      pos_ = end + 1;
    } else {
      nextRune();
    }
    return unicodeClassPairs(s_.substr(start, pos_ - start), has(F::FoldCase));
  }

  // A single-character escape at the position.
  Result<char32_t> parseEscape() {
    const size_t start = pos_;
    ++pos_;
    if (!more()) return fail("trailing backslash at end of expression");
    const char32_t c = nextRune();
    auto bad = [&]() { return fail("invalid escape sequence: " + since(start)); };
    switch (c) {
      case '1': case '2': case '3': case '4': case '5': case '6': case '7':
        // A lone digit would be a backreference, which is not supported.
        if (!more() || !isOctal(s_[pos_])) return bad();
        [[fallthrough]];
      case '0': {
        char32_t r = c - '0';
        for (int i = 1; i < 3 && more() && isOctal(s_[pos_]); ++i) r = r * 8 + static_cast<char32_t>(s_[pos_++] - '0');
        return r;
      }
      case 'x': {
        if (!more()) return bad();
        if (at('{')) {
          ++pos_;
          char32_t r = 0;
          int digits = 0;
          while (more() && textfmt::hexDigitValue(s_[pos_]) >= 0) {
            r = r * 16 + static_cast<char32_t>(textfmt::hexDigitValue(s_[pos_++]));
            if (r > kMaxRune) return bad();
            ++digits;
          }
          if (digits == 0 || !at('}')) return bad();
          ++pos_;
          return r;
        }
        const int hi = pos_ + 1 < s_.size() ? textfmt::hexDigitValue(s_[pos_]) : -1;
        const int lo = pos_ + 1 < s_.size() ? textfmt::hexDigitValue(s_[pos_ + 1]) : -1;
        if (hi < 0 || lo < 0) return bad();
        const char32_t r = static_cast<char32_t>(hi * 16 + lo);
        pos_ += 2;
        return r;
      }
      case 'a': return U'\a';
      case 'f': return U'\f';
      case 'n': return U'\n';
      case 'r': return U'\r';
      case 't': return U'\t';
      case 'v': return U'\v';
      default:
        if (c < 0x80 && !isAlnum(c)) return c;
        return bad();
    }
  }

  Result<char32_t> parseClassChar(size_t classStart) {
    if (!more()) return fail("missing closing ]: " + std::string(s_.substr(classStart)));
    if (at('\\')) return parseEscape();
    return nextRune();
  }

  // [:alpha:] at the position; nullopt when the text is no such name.
  Result<std::optional<Pairs>> parseNamedClass() {
    const size_t end = s_.find(":]", pos_ + 2);
    if (end == std::string_view::npos) return std::optional<Pairs>();
    std::string_view name = s_.substr(pos_ + 2, end - pos_ - 2);
    const std::string whole(s_.substr(pos_, end + 2 - pos_));
    bool negated = false;
    if (name.starts_with('^')) {
      negated = true;
      name.remove_prefix(1);
    }
    for (const NamedGroup& g : posixGroups()) {
      if (g.name == name) {
        pos_ = end + 2;
        return std::optional<Pairs>(group(g.pairs, negated));
      }
    }
    return fail("invalid character class range: " + whole);
  }

  Result<Node> parseClass() {
    const size_t start = pos_;
    ++pos_;
    Pairs pairs;
    bool negated = false;
    if (at('^')) {
      negated = true;
      ++pos_;
      // Without ClassNL a negated class does not match a newline: add it
      // here so that the negation takes it out.
      if (!has(F::ClassNL)) appendRange(pairs, '\n', '\n');
    }
    bool first = true;  // "]" and "-" are plain characters first in a class
    while (!at(']') || first) {
      if (!more()) return fail("missing closing ]: " + std::string(s_.substr(start)));
      first = false;
      if (lookingAt("[:")) {
        QS_ASSIGN_OR_RETURN(std::optional<Pairs> named, parseNamedClass());
        if (named) {
          appendClass(pairs, *named);
          continue;
        }
      }
      if ((lookingAt("\\p") || lookingAt("\\P")) && has(F::UnicodeGroups)) {
        QS_ASSIGN_OR_RETURN(Pairs uni, parseUnicodeClass());
        appendClass(pairs, uni);
        continue;
      }
      if (has(F::PerlX) && at('\\') && pos_ + 1 < s_.size() && perlGroup(s_[pos_ + 1]) != nullptr) {
        appendClass(pairs, perlClass(s_[pos_ + 1]));
        pos_ += 2;
        continue;
      }
      const size_t rangeStart = pos_;
      QS_ASSIGN_OR_RETURN(char32_t lo, parseClassChar(start));
      char32_t hi = lo;
      if (pos_ + 1 < s_.size() && s_[pos_] == '-' && s_[pos_ + 1] != ']') {
        ++pos_;
        QS_ASSIGN_OR_RETURN(hi, parseClassChar(start));
        if (hi < lo) return fail("invalid character class range: " + since(rangeStart));
      }
      if (has(F::FoldCase)) {
        appendFoldedRange(pairs, lo, hi);
      } else {
        appendRange(pairs, lo, hi);
      }
    }
    ++pos_;
    cleanClass(pairs);
    if (negated) pairs = negateClass(pairs);
    Node n = leaf(Op::CharClass);
    n.runes = std::move(pairs);
    return n;
  }

  std::string_view s_;
  size_t pos_ = 0;
  uint32_t flags_;
  int ncap_ = 0;
  Nesting nest_;
};

}  // namespace

bool equal(const Node& a, const Node& b) {
  if (a.op != b.op) return false;
  switch (a.op) {
    case Op::Literal:
    case Op::CharClass:
      return a.foldCase == b.foldCase && a.runes == b.runes;
    case Op::Star:
    case Op::Plus:
    case Op::Quest:
    case Op::Repeat:
      return a.nonGreedy == b.nonGreedy && a.min == b.min && a.max == b.max && equal(a.subs[0], b.subs[0]);
    case Op::Capture:
      return a.cap == b.cap && equal(a.subs[0], b.subs[0]);
    case Op::Concat:
    case Op::Alternate:
      return std::equal(a.subs.begin(), a.subs.end(), b.subs.begin(), b.subs.end(),
                        [](const Node& x, const Node& y) { return equal(x, y); });
    default:
      return true;
  }
}

Result<Node> parse(std::string_view pattern, RegexFlags flags) { return Parser(pattern, flags).run(); }

}  // namespace qs::security::regex
