/*
 * Applies a "fields" expression to data. The expression becomes a map from dotted paths to
 * optional modifiers, and the data becomes a plain JSON tree that can be trimmed in place.
 * pickParsedFields and pickMapFields then call each other down the tree, each level passing on the
 * paths with its own key stripped. For a list page only the entries under "items" go through this.
 */
#include "framework/tools/picker/pick.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "framework/tools/json/json.h"
#include "framework/tools/picker/excerpt_modifier.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/tokenizer/tokenizer.h"

namespace qs::picker {
namespace {

// Far beyond what the JSON reader produces; bounds the recursion over
// hand-built values.
constexpr int kMaxDataDepth = 1000;

// What writing the value as JSON and reading it back gives.
qs::Result<Any> asJsonTree(const Any& v, int depth) {
  if (depth > kMaxDataDepth) return fail("data nested too deeply");
  switch (v.kind()) {
    case Any::Kind::Int:
      return Any(static_cast<double>(v.asInt()));
    case Any::Kind::Double: {
      // The formatted text is dropped; the call is made for its failure on numbers that JSON
      // cannot express.
      QS_TRY(json::formatNumber(v.asDouble()));
      return v;
    }
    case Any::Kind::List: {
      Any::List out;
      out.reserve(v.asList().size());
      for (const auto& item : v.asList()) {
        QS_ASSIGN_OR_RETURN(auto x, asJsonTree(item, depth + 1));
        out.push_back(std::move(x));
      }
      return Any(std::move(out));
    }
    case Any::Kind::Map: {
      Any::Map out;
      for (const auto& [key, item] : v.asMap()) {
        QS_ASSIGN_OR_RETURN(auto x, asJsonTree(item, depth + 1));
        out.emplace(key, std::move(x));
      }
      return Any(std::move(out));
    }
    case Any::Kind::Object: {
      const auto& obj = v.asObject();
      if (!obj) return Any();
      // An object's own JSON text takes precedence. Otherwise its plain value is converted one
      // level deeper, so objects that yield further objects still meet the depth bound.
      if (auto text = obj->jsonText()) return json::parseAny(*text);
      return asJsonTree(obj->toAny(), depth + 1);
    }
    default:
      return v;
  }
}

// Whether `path` names `key`: equal to it, or below it.
bool names(std::string_view path, std::string_view key) {
  // The dot check keeps "expanded" from counting as a path below "expand".
  return path == key || (path.size() > key.size() && path.starts_with(key) && path[key.size()] == '.');
}

}  // namespace

const ModifierFactoryFunc* FindModifierFactory(std::string_view name) {
  // Static, so the pointer handed out stays valid after the call.
  static const ModifierFactoryFunc kExcerpt = &NewExcerptModifier;
  return name == "excerpt" ? &kExcerpt : nullptr;
}

qs::Result<std::shared_ptr<const Modifier>> initModifer(std::string_view expression) {
  tokenizer::Tokenizer t{std::string(expression)};
  // Parentheses, commas and spaces all just separate parts, so "excerpt(20, true)" and "excerpt 20
  // true" both give the name followed by two arguments.
  t.Separators(U"(), ");
  t.IgnoreParenthesis(true);
  QS_ASSIGN_OR_RETURN(auto parts, t.ScanAll());
  if (parts.empty()) return fail(fmt::format("invalid or empty modifier expression {}", textfmt::quote(expression)));
  const ModifierFactoryFunc* factory = FindModifierFactory(parts.front());
  if (!factory) return fail(fmt::format("missing or invalid modifier {}", textfmt::quote(parts.front())));
  return (*factory)(std::vector<std::string>(parts.begin() + 1, parts.end()));
}

qs::Result<Selection> parseFields(std::string_view fields) {
  QS_ASSIGN_OR_RETURN(auto pieces, tokenizer::New(std::string(fields)).ScanAll());
  Selection out;
  for (const auto& piece : pieces) {
    const std::string_view field = textfmt::trimSpace(piece);
    const size_t colon = field.find(':');
    std::shared_ptr<const Modifier> modifier;
    if (colon != std::string_view::npos) {
      QS_ASSIGN_OR_RETURN(modifier, initModifer(field.substr(colon + 1)));
    }
    // A path named twice keeps its last modifier: "title,title:excerpt(2)" shortens the title.
    out.insert_or_assign(std::string(field.substr(0, colon)), std::move(modifier));
  }
  return out;
}

Status pickParsedFields(Any& value, const Selection& selection) {
  if (value.isMap()) {
    (void)pickMapFields(value.asMap(), selection);
    return ok();
  }
  if (value.isList()) {
    auto& list = value.asList();
    // The first item decides for the whole list: if it is not an object, the list stays as it is,
    // even when objects follow.
    if (list.empty() || !list.front().isMap()) return ok();
    for (auto& item : list) {
      if (!item.isMap()) continue;  // only objects are picked
      if (auto st = pickMapFields(item.asMap(), selection); !st) return ok();
    }
  }
  return ok();
}

Status pickMapFields(Any::Map& object, const Selection& selection) {
  // An empty selection keeps everything rather than nothing.
  if (selection.empty()) return ok();

  const Selection* fields = &selection;
  Selection withAll;
  // The star is expanded into the keys of this object that no other path names. With
  // "*,expand.author.name" the key "title" is added, but "expand" is not, so it is still trimmed
  // to the author's name.
  if (auto star = selection.find("*"); star != selection.end()) {
    withAll = selection;
    for (const auto& [key, value] : object) {
      bool named = false;
      for (const auto& [path, modifier] : selection) named = named || names(path, key);
      if (!named) withAll.emplace(key, star->second);
    }
    fields = &withAll;
  }

  std::vector<std::string> removed;
  for (auto& [key, value] : object) {
    const Modifier* exact = nullptr;
    // Kept apart from `exact`, since a key may be selected without a modifier, which leaves
    // `exact` null.
    bool exactFound = false;
    Selection deeper;
    for (const auto& [path, modifier] : *fields) {
      if (path == key) {
        exactFound = true;
        exact = modifier.get();
      } else if (names(path, key)) {
        // Strips the key and its dot: below "expand", the path "expand.author.name" becomes
        // "author.name".
        deeper.emplace(path.substr(key.size() + 1), modifier);
      }
    }
    // An exact match wins over deeper paths, so "expand,expand.id" keeps all of "expand".
    if (exactFound) {
      if (exact) {
        auto modified = exact->Modify(value);
        if (!modified) return fail(modified.error());
        value = std::move(*modified);
      }
      continue;
    }
    if (deeper.empty()) {
      removed.push_back(key);
      continue;
    }
    QS_TRY(pickParsedFields(value, deeper));
  }
  // Erasing inside the loop above would invalidate the iterator it stands on.
  for (const auto& key : removed) object.erase(key);
  return ok();
}

qs::Result<Any> Pick(const Any& data, std::string_view fields) {
  QS_ASSIGN_OR_RETURN(auto selection, parseFields(fields));
  // The whole data is converted before trimming, so a NaN fails the call even under a key that is
  // not selected.
  QS_ASSIGN_OR_RETURN(auto tree, asJsonTree(data, 0));
  QS_TRY(pickParsedFields(tree, selection));
  return tree;
}

qs::Result<Any> Pick(const search::Result& page, std::string_view fields) {
  QS_ASSIGN_OR_RETURN(auto selection, parseFields(fields));
  QS_ASSIGN_OR_RETURN(auto tree, asJsonTree(page.toAny(), 0));
  if (auto* items = tree.asMap().count("items") ? &tree.asMap().at("items") : nullptr) {
    QS_TRY(pickParsedFields(*items, selection));
  }
  return tree;
}

}  // namespace qs::picker
