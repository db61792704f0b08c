#include "framework/tools/security/regex_random.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <memory>
#include <string>

#include "framework/tools/security/case_fold.h"
#include "framework/tools/security/char_class.h"
#include "framework/tools/security/random.h"
#include "framework/tools/security/regex_syntax.h"
#include "framework/tools/store/store.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::security {

namespace {

using regex::Node;
using regex::Op;

// An open repetition ("*", "+", {m,}) counts as at most this many.
constexpr int kOpenRepeatMax = 6;
// Bounds on one generation: nested repetitions multiply, so a short pattern
// could otherwise ask for gigabytes or run for hours.
constexpr size_t kMaxOutputBytes = size_t{1} << 20;
constexpr uint64_t kMaxSteps = uint64_t{1} << 22;
// Attempts before a text the engine does not match is reported.
constexpr int kAttempts = 3;

constexpr char32_t kAnyCharPairs[] = {'A', 'Z', 'a', 'z', '0', '9'};

RE2::Options optionsFor(RegexFlags flags) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_literal(hasFlag(flags, RegexFlags::Literal));
  o.set_dot_nl(hasFlag(flags, RegexFlags::DotNL));
  o.set_case_sensitive(!hasFlag(flags, RegexFlags::FoldCase));
  const bool perl = hasFlag(flags, RegexFlags::PerlX);
  o.set_posix_syntax(!perl);
  if (!perl) {
    o.set_perl_classes(false);
    o.set_word_boundary(false);
    o.set_one_line(hasFlag(flags, RegexFlags::OneLine));
  }
  return o;
}

// Surrogates have no UTF-8 form: no class offers them.
void stripSurrogates(Node& n) {
  if (n.op == Op::CharClass) regex::removeSurrogates(n.runes);
  for (Node& s : n.subs) stripSurrogates(s);
}

class Generator {
 public:
  Status walk(const Node& n) {
    if (++steps_ > kMaxSteps) return fail("pattern needs too many steps to generate");
    if (out_.size() > kMaxOutputBytes) return fail(fmt::format("generated text exceeds {} bytes", kMaxOutputBytes));
    switch (n.op) {
      case Op::Literal:
        for (char32_t r : n.runes) QS_TRY(literal(r, n.foldCase));
        return ok();
      case Op::CharClass: return character(n.runes);
      case Op::AnyCharNotNL:
      case Op::AnyChar: return character(kAnyCharPairs);
      case Op::Capture: return walk(n.subs[0]);
      case Op::Star: return repeat(n.subs[0], 0, kOpenRepeatMax);
      case Op::Plus: return repeat(n.subs[0], 1, kOpenRepeatMax);
      case Op::Quest: return repeat(n.subs[0], 0, 1);
      case Op::Repeat: return repeat(n.subs[0], n.min, n.max < 0 ? kOpenRepeatMax : n.max);
      case Op::Concat:
        for (const Node& s : n.subs) QS_TRY(walk(s));
        return ok();
      case Op::Alternate: {
        QS_ASSIGN_OR_RETURN(uint64_t i, draw(n.subs.size()));
        return walk(n.subs[i]);
      }
      default: return fail(fmt::format("unsupported pattern operator {}", static_cast<int>(n.op)));
    }
  }

  std::string take() { return std::move(out_); }

 private:
  static Result<uint64_t> draw(uint64_t bound) {
    auto r = trySecureUniform(bound);
    if (!r) return fail(Error::wrap("failed to generate random number", r.error()));
    return *r;
  }

  Status character(std::span<const char32_t> pairs) {
    QS_ASSIGN_OR_RETURN(char32_t r, regex::randomRuneFromPairs(pairs));
    textfmt::appendUtf8(out_, r);
    return ok();
  }

  Status literal(char32_t r, bool foldCase) {
    if (r >= 0xD800 && r <= 0xDFFF) return fail(fmt::format("cannot generate the surrogate U+{:04X}", uint32_t{r}));
    if (foldCase) {
      const auto variants = regex::caseVariants(r);
      QS_ASSIGN_OR_RETURN(uint64_t i, draw(variants.size()));
      r = variants[i];
    }
    textfmt::appendUtf8(out_, r);
    return ok();
  }

  Status repeat(const Node& sub, int min, int max) {
    if (max < min) max = min;
    int count = min;
    if (max > min) {
      QS_ASSIGN_OR_RETURN(uint64_t extra, draw(static_cast<uint64_t>(max - min) + 1));
      count += static_cast<int>(extra);
    }
    for (int i = 0; i < count; ++i) QS_TRY(walk(sub));
    return ok();
  }

  std::string out_;
  uint64_t steps_ = 0;
};

// A pattern compiled for the engine and parsed for the generator. Both are
// only read once built, so threads share them.
struct CompiledPattern {
  std::unique_ptr<const RE2> re;
  Node tree;
};

// Patterns kept compiled: every record save generates its id from its
// collection's pattern, and compiling one costs more than the rest of the
// generation. The patterns come from collection fields, so there are few;
// past the bound the cache starts over.
constexpr size_t kCompiledPatternsMax = 256;

Result<std::shared_ptr<const CompiledPattern>> compiledPattern(std::string_view pattern, RegexFlags flags) {
  static store::Store<std::shared_ptr<const CompiledPattern>> cache;
  std::string key = std::to_string(static_cast<uint32_t>(flags));
  key.push_back(':');
  key.append(pattern);
  if (auto [found, ok] = cache.GetOk(key); ok) return found;
  auto re = std::make_unique<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), optionsFor(flags));
  if (!re->ok()) return fail(re->error());
  QS_ASSIGN_OR_RETURN(Node tree, regex::parse(pattern, flags));
  stripSurrogates(tree);
  auto built = std::make_shared<const CompiledPattern>(CompiledPattern{std::move(re), std::move(tree)});
  if (!cache.SetIfLessThanLimit(key, built, static_cast<int64_t>(kCompiledPatternsMax))) {
    cache.RemoveAll();
    cache.Set(key, built);
  }
  return built;
}

}  // namespace

Result<std::string> RandomStringByRegex(std::string_view pattern, std::optional<RegexFlags> flags) {
  QS_ASSIGN_OR_RETURN(auto compiled, compiledPattern(pattern, flags.value_or(RegexFlags::Perl)));
  // The engine has the last word: a text it does not match is never
  // returned.
  for (int attempt = 1;; ++attempt) {
    Generator g;
    QS_TRY(g.walk(compiled->tree));
    std::string text = g.take();
    if (RE2::FullMatch(text, *compiled->re)) return text;
    if (attempt == kAttempts) return fail("generated text does not match the pattern");
  }
}

}  // namespace qs::security
