/*
 * Implements the functions a filter may call, found by name in a small table. Each one checks the
 * number and types of its arguments, resolves them through the callback it is given, and returns a
 * new operand whose SQL wraps theirs and which carries their bound values. It sees tokens rather
 * than values, so a wrong type is refused before that argument is resolved.
 */
#include "framework/tools/search/filter_functions.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <utility>

namespace qs::search {
namespace {

using qerlo::TokenType;

Error wrapped(std::string text, const Error& cause) {
  return Error::wrapWithText(text + ": " + cause.message(), cause);
}

// Values given by the calling code ({:name}) stand where a literal may.
bool isLiteralOrPlaceholder(TokenType t, TokenType literal) { return t == literal || t == TokenType::Placeholder; }

// Computes the distance with the spherical law of cosines. The formula takes the arguments as
// longitude, latitude, longitude, latitude: the second and fourth go into the sines and cosines
// alone, the first and third only as a difference.
qs::Result<ResolverResult> geoDistance(const ResolveTokenFunc& resolve, const std::vector<qerlo::Token>& args) {
  if (args.size() != 4) return fail(fmt::format("[geoDistance] expected 4 arguments, got {}", args.size()));
  std::array<ResolverResult, 4> r;
  for (size_t i = 0; i < args.size(); ++i) {
    const TokenType t = args[i].Type;
    if (t != TokenType::Identifier && !isLiteralOrPlaceholder(t, TokenType::Number)) {
      return fail(fmt::format("[geoDistance] argument {} must be an identifier or number", i));
    }
    auto resolved = resolve(args[i]);
    if (!resolved)
      return fail(wrapped(fmt::format("[geoDistance] failed to resolve argument {}", i), resolved.error()));
    r[i] = std::move(*resolved);
  }
  ResolverResult out;
  // The result is a computed number, so "=" must not treat NULL and the empty text as equal.
  out.NullFallback = NullFallbackPreference::Disabled;
  // The numbered fields matter because both latitudes appear twice in the SQL, while their
  // parameters are bound once.
  out.Identifier = fmt::format(
      "(6371 * acos(cos(radians({1})) * cos(radians({3})) * cos(radians({2}) - radians({0})) + sin(radians({1})) * "
      "sin(radians({3}))))",
      r[0].Identifier, r[1].Identifier, r[2].Identifier, r[3].Identifier);
  for (const auto& arg : r) {
    for (const auto& [name, value] : arg.Params) out.Params.insert_or_assign(name, value);
  }
  return out;
}

std::string strftimeCall(const std::vector<std::string>& identifiers) {
  std::string out = "strftime(";
  for (size_t i = 0; i < identifiers.size(); ++i) {
    if (i > 0) out += ',';
    out += identifiers[i];
  }
  return out + ")";
}

// Takes a format, an optional time value and up to eight modifiers, and keeps their order in the
// SQL call.
qs::Result<ResolverResult> strftime(const ResolveTokenFunc& resolve, const std::vector<qerlo::Token>& args) {
  if (args.empty()) return fail(fmt::format("[strftime] expected at least 1 arguments, got {}", args.size()));
  if (args.size() > 10) return fail(fmt::format("[strftime] too many arguments (max allowed 10, got {})", args.size()));

  if (!isLiteralOrPlaceholder(args[0].Type, TokenType::Text)) {
    return fail("[strftime] expects the first argument to be a format string");
  }
  auto format = resolve(args[0]);
  if (!format) return fail(wrapped("[strftime] failed to resolve format argument", format.error()));
  if (args.size() == 1) {
    ResolverResult out = std::move(*format);
    out.Identifier = "strftime(" + out.Identifier + ")";
    // The call can give NULL even for a value that is set, such as text that is no date, so the
    // result must not count as known to be non-empty.
    out.NullFallback = NullFallbackPreference::Enforced;
    return out;
  }

  const TokenType valueType = args[1].Type;
  if (valueType != TokenType::Text && valueType != TokenType::Identifier && valueType != TokenType::Number &&
      valueType != TokenType::Placeholder) {
    return fail("[strftime] expects the second argument to be of a valid time-value type");
  }
  auto value = resolve(args[1]);
  if (!value) return fail(wrapped("[strftime] failed to resolve time-value argument", value.error()));

  std::vector<ResolverResult> modifiers;
  for (size_t i = 2; i < args.size(); ++i) {
    // Modifiers are numbered from 0 in the messages, so the third argument is modifier 0.
    const size_t n = i - 2;
    if (!isLiteralOrPlaceholder(args[i].Type, TokenType::Text)) {
      return fail(fmt::format("[strftime] invalid modifier argument {} - can be only string", n));
    }
    auto modifier = resolve(args[i]);
    if (!modifier) {
      return fail(wrapped(fmt::format("[strftime] failed to resolve modifier argument {}", n), modifier.error()));
    }
    modifiers.push_back(std::move(*modifier));
  }

  ResolverResult out;
  out.NullFallback = NullFallbackPreference::Enforced;
  // One parameter name with two different values fails here, since either value would change the
  // meaning of the other argument.
  QS_TRY(concatUniqueParams(out.Params, format->Params));
  QS_TRY(concatUniqueParams(out.Params, value->Params));
  for (const auto& m : modifiers) QS_TRY(concatUniqueParams(out.Params, m.Params));

  std::vector<std::string> identifiers{format->Identifier, value->Identifier};
  for (const auto& m : modifiers) identifiers.push_back(m.Identifier);
  out.Identifier = strftimeCall(identifiers);

  // A multi-valued time value: every one of its values is formatted.
  if (value->MultiMatchSubQuery) {
    // The operand's sub-query is shared and read-only, so the changes go into a copy.
    auto sub = std::make_shared<MultiMatchSubquery>(*value->MultiMatchSubQuery);
    // Only the time value is swapped for the sub-query's own column; format and modifiers stay,
    // giving for example "strftime({:f},[[__mm_r.date]])".
    identifiers[1] = sub->ValueIdentifier;
    sub->ValueIdentifier = strftimeCall(identifiers);
    // The sub-query now names the format and modifier parameters too, so it must carry their
    // values itself.
    QS_TRY(concatUniqueParams(sub->Params, out.Params));
    out.MultiMatchSubQuery = std::move(sub);
  }
  return out;
}

constexpr std::array<std::pair<std::string_view, FilterFunc>, 2> kFunctions{{
    {"geoDistance", &geoDistance},
    {"strftime", &strftime},
}};

}  // namespace

FilterFunc FindFilterFunction(std::string_view name) {
  // Names must match in exact letter case; the null result is what the filter builder reports as
  // an unknown function.
  for (const auto& [candidate, fn] : kFunctions) {
    if (candidate == name) return fn;
  }
  return nullptr;
}

// Equal duplicates are skipped and a differing value is an error. Entries added before the
// conflict stay in the target, so a caller should drop it on failure, as strftime does by
// returning.
Status concatUniqueParams(sqldb::Params& target, const sqldb::Params& source) {
  for (const auto& [name, value] : source) {
    auto it = target.find(name);
    if (it != target.end()) {
      if (!(it->second == value)) return fail(fmt::format("conflicting param key {}", name));
      continue;
    }
    target.emplace(name, value);
  }
  return ok();
}

}  // namespace qs::search
