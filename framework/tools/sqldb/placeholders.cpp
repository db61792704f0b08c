/*
 * Writes names and values as pieces of builder notation for prepareNotation to convert later.
 * Names that could be misread inside the brackets go through quoteName at once, while values go
 * into the parameter map and only their placeholder enters the text.
 */
#include "framework/tools/sqldb/placeholders.h"

#include "framework/tools/sqldb/query.h"

namespace qs::sqldb {
namespace {

bool notationSafe(std::string_view name) {
  if (name.empty()) return false;
  // Unsigned, so that the bytes of non-ASCII UTF-8 characters compare as 0x80 and above.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-' || c == '$' || c == '*' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

std::string wrapped(std::string_view open, std::string_view name, std::string_view close) {
  std::string out;
  out.reserve(name.size() + 4);
  out += open;
  out += name;
  out += close;
  return out;
}

}  // namespace

std::string tableRef(std::string_view name) {
  return notationSafe(name) ? wrapped("{{", name, "}}") : quoteName(name);
}

std::string columnRef(std::string_view name) {
  return notationSafe(name) ? wrapped("[[", name, "]]") : quoteName(name);
}

std::string addParam(Params& params, Value v) {
  auto nameFor = [](size_t n) {
    std::string name = "p";
    name += std::to_string(n);
    return name;
  };
  size_t n = params.size();
  std::string name = nameFor(n);
  while (params.contains(name)) name = nameFor(++n);
  // Built before the name is moved into the map.
  std::string placeholder = wrapped("{:", name, "}");
  params.emplace(std::move(name), std::move(v));
  return placeholder;
}

}  // namespace qs::sqldb
