// The texts of the migration files: blank, snapshot, create, delete and
// diff, in C++ and in JavaScript. Each is a pure function of the
// collections given and of the migrations directory.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/collection.h"
#include "framework/plugins/migratecmd/migratecmd.h"
#include "framework/tools/json/json.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::plugins::migratecmd {

namespace templates_detail {

namespace json_text {

// Encodes one code point as one to three bytes. Four hex digits reach at most 0xFFFF, so the
// four-byte form isn't needed. For example, 0x2028 gives E2 80 A8.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Turns the writer's \uXXXX escapes back into the characters. Control
// characters stay escaped, so the text still reads back as JSON; an escaped
// backslash is skipped as a pair, so "\\u" in a value is never taken for an
// escape.
std::string unescapeJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const char ch = in[i];
    if (ch != '\\' || i + 1 >= in.size()) {
      out += ch;
      continue;
    }
    const char next = in[i + 1];
    // The test on i + 5 makes sure that all four digits lie within the text; a shorter tail is
    // copied as it stands.
    if (next == 'u' && i + 5 < in.size()) {
      uint32_t cp = 0;
      bool valid = true;
      for (size_t k = i + 2; k < i + 6; ++k) {
        const int h = qs::textfmt::hexDigitValue(in[k]);
        if (h < 0) {
          valid = false;
          break;
        }
        cp = cp * 16 + static_cast<uint32_t>(h);
      }
      // Half of a surrogate pair has no UTF-8 form of its own, so such escapes stay as they are
      // and the pair still reads back as one character.
      const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
      if (valid && cp >= 0x20 && cp != '"' && cp != '\\' && !surrogate) {
        appendUtf8(out, cp);
        // Together with the loop's own step this passes the six characters of the escape.
        i += 5;
        continue;
      }
    }
    // Both characters go out together. With two backslashes before u0041, the pair is copied here
    // and u0041 then follows as ordinary text.
    out += ch;
    out += next;
    ++i;
  }
  return out;
}

// A comparable form of a value: with sorted keys, two maps with the same content give the same
// text. Gives an empty string when the value can't be written.
std::string compactText(const Any& v) {
  auto text = json::marshal(v, json::WriteOptions{.escapeHTML = false, .sortKeys = true});
  return text ? *text : std::string();
}

}  // namespace json_text

// Goes through the collection's JSON, so the keys are the ones a migration file will show, and the
// map can be cut down without touching the collection.
Result<Any::Map> toMap(const core::Collection& c) {
  QS_ASSIGN_OR_RETURN(std::string text, c.MarshalJSON());
  QS_ASSIGN_OR_RETURN(Any value, json::parseAny(text));
  if (!value.isMap()) return fail("the collection JSON is not an object");
  return value.asMap();
}

// Lays the value out with sorted keys, undoes the escapes, then puts the prefix after each line
// break. The first line gets no prefix because callers place it behind code on the same line, such
// as the opening of a call.
Result<std::string> marhshalWithoutEscape(const Any& v, std::string_view prefix, std::string_view indent) {
  QS_ASSIGN_OR_RETURN(std::string compact, json::marshal(v, json::WriteOptions{.escapeHTML = false, .sortKeys = true}));
  // Undoing the escapes after the layout adds no line breaks, as control characters stay escaped;
  // the loop below depends on that.
  const std::string laidOut = json_text::unescapeJSON(json::indent(compact, indent));
  std::string out;
  out.reserve(laidOut.size() + laidOut.size() / 8);
  // Line breaks only separate members: those inside strings are escaped.
  for (char ch : laidOut) {
    out += ch;
    if (ch == '\n') out += prefix;
  }
  return out;
}

// Gives the keys that turn oldMap into newMap: new and changed values, and null for keys that are
// gone. From {a:1, b:2} to {a:1, c:3} the result is {b:null, c:3}. Swapping the first two
// arguments gives the way back. Nested maps shrink to their changed keys, while lists are taken
// over whole.
Any::Map diffMaps(const Any::Map& oldMap, const Any::Map& newMap, const std::vector<std::string>& excludeKeys) {
  auto excluded = [&](const std::string& k) {
    for (const auto& e : excludeKeys) {
      if (e == k) return true;
    }
    return false;
  };
  Any::Map result;
  for (const auto& [key, newValue] : newMap) {
    if (excluded(key)) continue;
    auto oldIt = oldMap.find(key);
    if (oldIt == oldMap.end()) {
      result[key] = newValue;
      continue;
    }
    if (json_text::compactText(oldIt->second) == json_text::compactText(newValue)) continue;
    if (oldIt->second.isMap() && newValue.isMap()) {
      // The excluded keys hold for the top level alone; a nested key of the same name is compared
      // like any other.
      Any::Map sub = diffMaps(oldIt->second.asMap(), newValue.asMap(), {});
      if (!sub.empty()) result[key] = Any(std::move(sub));
    } else {
      result[key] = newValue;
    }
  }
  for (const auto& [key, oldValue] : oldMap) {
    (void)oldValue;
    if (excluded(key) || result.contains(key) || newMap.contains(key)) continue;
    // An explicit null, since a key that is merely absent from the object would leave the old
    // value in place.
    result[key] = Any();
  }
  return result;
}

// Walks down the path and erases its last key in place. Where a step is missing or isn't a map
// nothing happens, so oauth2.providers can be asked for on a collection without oauth2.
void deleteNestedMapKey(Any::Map& m, const std::vector<std::string>& path) {
  if (path.empty()) return;
  if (path.size() == 1) {
    m.erase(path[0]);
    return;
  }
  auto it = m.find(path[0]);
  if (it == m.end() || !it->second.isMap()) return;
  deleteNestedMapKey(it->second.asMap(), std::vector<std::string>(path.begin() + 1, path.end()));
}

// Returns one literal or several with blanks between them. Adjacent literals are joined by the
// compiler, so the result fits wherever a single string is expected. Empty text gives one empty
// literal.
std::string cppRawLiteral(std::string_view text) {
  // The literal ends at `)qs"`; where the text holds that sequence, the
  // literal is closed after `)q` and a new one starts with `s"`, so the
  // concatenated literals give the text unchanged.
  static constexpr std::string_view kEnd = ")qs\"";
  std::string out = "R\"qs(";
  size_t pos = 0;
  while (true) {
    const size_t hit = text.find(kEnd, pos);
    if (hit == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, hit - pos);
    out += ")q)qs\" R\"qs(s\"";
    // Skips the whole sequence, because both of its halves have just been written.
    pos = hit + kEnd.size();
  }
  out += ")qs\"";
  return out;
}

std::string cppQuote(std::string_view text) {
  static constexpr char kOctal[] = "01234567";
  std::string out = "\"";
  // Read as unsigned, so the bytes of UTF-8 characters are above 0x7F and not negative; they pass
  // through unchanged.
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7F || ch == '?') {
      // Three octal digits never run into a following digit (unlike \x),
      // and an escaped "?" can never form a trigraph.
      out += '\\';
      // Two, three and three bits make the digits: a line break, 10, gives 0, 1 and 2.
      out += kOctal[(ch >> 6) & 7];
      out += kOctal[(ch >> 3) & 7];
      out += kOctal[ch & 7];
    } else {
      out += static_cast<char>(ch);
    }
  }
  out += '"';
  return out;
}

}  // namespace templates_detail

namespace templates_impl {

using templates_detail::cppQuote;
using templates_detail::cppRawLiteral;
using templates_detail::marhshalWithoutEscape;

// The prefix is the depth of a step's body in the generated file and the indent is one level of
// JSON. The prefixes must agree with the blanks and tabs written out in the statements below.
constexpr std::string_view kJSPrefix = "  ";
constexpr std::string_view kJSIndent = "  ";
constexpr std::string_view kCppPrefix = "\t\t";
constexpr std::string_view kCppIndent = "\t";

// The collection map without what a file must not pin: timestamps and the
// OAuth2 providers.
Result<Any::Map> cleanedMap(const core::Collection& c) {
  QS_ASSIGN_OR_RETURN(Any::Map m, templates_detail::toMap(c));
  templates_detail::deleteNestedMapKey(m, {"created"});
  templates_detail::deleteNestedMapKey(m, {"updated"});
  // Just this part of oauth2 goes; its other keys stay. The two timestamps are cut at the top
  // level, so a field that happens to be called created isn't affected.
  templates_detail::deleteNestedMapKey(m, {"oauth2", "providers"});
  return m;
}

// Both bodies come with their first line already indented and without a final line break, as the
// frame adds its own.
std::string jsFile(std::string_view up, std::string_view down) {
  std::string out = "/// <reference path=\"../qs_data/types.d.ts\" />\nmigrate((app) => {\n";
  out += up;
  out += "\n}, (app) => {\n";
  out += down;
  out += "\n})\n";
  return out;
}

// The identifier of the file's namespace: the last element of the
// migrations directory, with anything an identifier can't hold as "_".
std::string unitName(const std::string& dir) {
  std::string base = osutils::BaseName(dir);
  std::string out;
  for (unsigned char ch : base) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    out += ok ? static_cast<char>(ch) : '_';
  }
  // Handles an empty name and a leading digit alike, neither of which can start an identifier.
  if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
  static constexpr std::string_view kKeywords[] = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break", "case", "catch",
      "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept", "const", "consteval", "constexpr",
      "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype", "default", "delete",
      "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern", "false", "float", "for",
      "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
      "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct",
      "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
      "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq", "qs",
      "std"};
  // The list also has qs and std, so that a directory of that name doesn't reopen a namespace that
  // already exists.
  for (auto k : kKeywords) {
    if (out == k) return out + "_";
  }
  return out;
}

// A C++ migration unit: `stdHeaders` for the files that hold the JSON in a
// variable and build collections. The two steps are lambdas registered at
// load time, under the base name of the file itself.
std::string cppFile(const std::string& dir, bool stdHeaders, std::string_view up, std::string_view down) {
  const std::string unit = unitName(dir);
  std::string out;
  if (stdHeaders) out += "#include <memory>\n#include <string_view>\n\n";
  // The registration runs when the constant is initialised, before main in a normally linked
  // program. The maybe_unused marks keep strict warning settings quiet: nothing reads the
  // constant, and the steps of a blank file don't use app.
  out +=
      "#include \"framework/core/app.h\"\n"
      "#include \"framework/core/collection.h\"\n"
      "#include \"framework/migrations/migrations.h\"\n"
      "\n";
  out += "namespace " + unit + " {\n";
  out +=
      "namespace {\n"
      "\n"
      "[[maybe_unused]] const bool registered = qs::migrations::Register(\n"
      "\t[]([[maybe_unused]] qs::core::App& app) -> qs::Status {\n";
  // Each body must end in its own return, as the frame adds none and both lambdas return a Status.
  out += up;
  out +=
      "\n"
      "\t},\n"
      "\t[]([[maybe_unused]] qs::core::App& app) -> qs::Status {\n";
  out += down;
  out +=
      "\n"
      "\t}).has_value();\n"
      "\n"
      "}  // namespace\n";
  out += "}  // namespace " + unit + "\n";
  return out;
}

// `collection` looked up by id, returning the lookup's error.
std::string cppFindCollection(std::string_view id) {
  std::string out = "\t\tauto found = app.FindCollectionByNameOrId(" + cppQuote(id) + ");\n";
  out += "\t\tif (!found) {\n\t\t\treturn qs::fail(found.error());\n\t\t}\n";
  out += "\t\tqs::core::CollectionPtr collection = *found;";
  return out;
}

// The view points at a string literal, which lives as long as the program, so no copy of the JSON
// is needed.
std::string cppCreateUp(std::string_view jsonText) {
  std::string out = "\t\tstd::string_view jsonData = " + cppRawLiteral(jsonText) + ";\n\n";
  out += "\t\tauto collection = std::make_shared<qs::core::Collection>();\n";
  out += "\t\tif (auto st = collection->UnmarshalJSON(jsonData); !st) {\n\t\t\treturn st;\n\t\t}\n\n";
  out += "\t\treturn app.Save(collection);";
  return out;
}

// Searches by id, which a later change of the collection's name doesn't affect.
std::string cppCreateDown(std::string_view id) { return cppFindCollection(id) + "\n\n\t\treturn app.Delete(collection);"; }

// The JSON is placed directly in the code, since an object in JSON form is also a JavaScript
// object literal.
std::string jsCreateUp(std::string_view jsonText) {
  std::string out = "  const collection = new Collection(";
  out += jsonText;
  out += ");\n\n  return app.save(collection);";
  return out;
}

std::string jsCreateDown(std::string_view id) {
  return "  const collection = app.findCollectionByNameOrId(" + textfmt::quote(id) +
         ");\n\n  return app.delete(collection);";
}

// One language's diff statements.
struct DiffLang {
  bool js = false;
  std::string_view prefix;
  std::string_view indent;

  [[nodiscard]] std::string updateData(std::string_view jsonText) const {
    if (js) return "unmarshal(" + std::string(jsonText) + ", collection)\n";
    return "if (auto st = collection->UnmarshalJSON(" + cppRawLiteral(jsonText) +
           "); !st) {\n\t\t\treturn st;\n\t\t}\n";
  }
  [[nodiscard]] std::string removeField(std::string_view id) const {
    if (js) return "collection.fields.removeById(" + textfmt::quote(id) + ")\n";
    return "collection->Fields.RemoveById(" + cppQuote(id) + ");\n";
  }
  // Serves for added and for changed fields alike: the JSON carries the id, and adding a field
  // whose id is already there replaces it at the given position.
  [[nodiscard]] std::string addField(size_t pos, std::string_view jsonText) const {
    if (js) return "collection.fields.addAt(" + std::to_string(pos) + ", new Field(" + std::string(jsonText) + "))\n";
    return "if (auto st = collection->Fields.AddMarshaledJSONAt(" + std::to_string(pos) + ", " +
           cppRawLiteral(jsonText) + "); !st) {\n\t\t\treturn st;\n\t\t}\n";
  }
};

// Gives an empty string when the id is missing or isn't text.
std::string fieldId(const Any& field) {
  const Any* id = field.find("id");
  return id && id->isString() ? id->asString() : std::string();
}

// Joins comments and statements with a line break and the body's indentation. The lines "// add
// field", "x;\n" and "// remove field" become the first two on consecutive lines, a blank line,
// then the third. Trimming both ends removes the last statement's line break, because the caller's
// frame supplies the spacing.
std::string joinTrimmed(const std::vector<std::string>& lines, std::string_view bodyIndent) {
  std::string joined;
  const std::string sep = "\n" + std::string(bodyIndent);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += sep;
    joined += lines[i];
  }
  const auto first = joined.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = joined.find_last_not_of(" \t\r\n");
  return joined.substr(first, last - first + 1);
}

}  // namespace templates_impl

// The C++ steps return success by themselves, so the file compiles and can run before any query is
// added. It holds no JSON and so needs no standard headers.
std::string Plugin::blankTemplate() const {
  if (isJS()) return templates_impl::jsFile("  // add up queries...", "  // add down queries...");
  return templates_impl::cppFile(config_.Dir, false, "\t\t// add up queries...\n\n\t\treturn qs::ok();",
                                 "\t\t// add down queries...\n\n\t\treturn qs::ok();");
}

// Writes all collections as one list, in the order given. The up step imports it and the down step
// does nothing, so reverting a snapshot leaves the collections alone.
Result<std::string> Plugin::snapshotTemplate(const std::vector<core::CollectionPtr>& collections) const {
  namespace ti = templates_impl;
  Any::List maps;
  maps.reserve(collections.size());
  for (const auto& c : collections) {
    auto m = ti::cleanedMap(*c);
    // The first collection that can't be turned into a map ends the work, and the error names it.
    if (!m) return fail(Error::wrap("failed to serialize " + textfmt::quote(c->Name) + " into a map", m.error()));
    maps.emplace_back(std::move(*m));
  }
  const bool js = isJS();
  auto text = templates_detail::marhshalWithoutEscape(Any(std::move(maps)), js ? ti::kJSPrefix : ti::kCppPrefix,
                                                      js ? ti::kJSIndent : ti::kCppIndent);
  if (!text) return fail(Error::wrap("failed to serialize collections list", text.error()));
  if (js) {
    return ti::jsFile("  const snapshot = " + *text + ";\n\n  return app.importCollections(snapshot, false);",
                      "  return null;");
  }
  return ti::cppFile(config_.Dir, true,
                     "\t\tstd::string_view jsonData = " + templates_detail::cppRawLiteral(*text) +
                         ";\n\n\t\treturn app.ImportCollectionsByMarshaledJSON(jsonData, false);",
                     "\t\treturn qs::ok();");
}

// Up builds the collection from its JSON and saves it; down finds it by id and deletes it.
Result<std::string> Plugin::createTemplate(const core::Collection& collection) const {
  namespace ti = templates_impl;
  QS_ASSIGN_OR_RETURN(Any::Map m, ti::cleanedMap(collection));
  const bool js = isJS();
  auto text = templates_detail::marhshalWithoutEscape(Any(std::move(m)), js ? ti::kJSPrefix : ti::kCppPrefix,
                                                      js ? ti::kJSIndent : ti::kCppIndent);
  if (!text) {
    return fail(Error::wrap(js ? "failed to serialize collection" : "failed to serialize collections list",
                            text.error()));
  }
  if (js) return ti::jsFile(ti::jsCreateUp(*text), ti::jsCreateDown(collection.Id));
  return ti::cppFile(config_.Dir, true, ti::cppCreateUp(*text), ti::cppCreateDown(collection.Id));
}

// The create template turned round: the same two step bodies with up and down exchanged, so
// reverting a deletion builds the collection again from the JSON kept in the file.
Result<std::string> Plugin::deleteTemplate(const core::Collection& collection) const {
  namespace ti = templates_impl;
  QS_ASSIGN_OR_RETURN(Any::Map m, ti::cleanedMap(collection));
  const bool js = isJS();
  auto text = templates_detail::marhshalWithoutEscape(Any(std::move(m)), js ? ti::kJSPrefix : ti::kCppPrefix,
                                                      js ? ti::kJSIndent : ti::kCppIndent);
  if (!text) return fail(Error::wrap("failed to serialize collections list", text.error()));
  if (js) return ti::jsFile(ti::jsCreateDown(collection.Id), ti::jsCreateUp(*text));
  return ti::cppFile(config_.Dir, true, ti::cppCreateDown(collection.Id), ti::cppCreateUp(*text));
}

// Collects statements for both directions at once. Each difference puts a comment and a statement
// into up and the opposite pair into down, first for the collection's own data, then for removed,
// added and changed fields.
Result<std::string> Plugin::diffTemplate(const core::Collection* newState, const core::Collection* oldState) const {
  namespace ti = templates_impl;
  if (!newState && !oldState) return fail("the diff template require at least one of the collection to be non-nil");
  if (!newState) return deleteTemplate(*oldState);
  if (!oldState) return createTemplate(*newState);

  QS_ASSIGN_OR_RETURN(Any::Map newMap, templates_detail::toMap(*newState));
  QS_ASSIGN_OR_RETURN(Any::Map oldMap, templates_detail::toMap(*oldState));

  const bool js = isJS();
  const ti::DiffLang lang{js, js ? ti::kJSPrefix : ti::kCppPrefix, js ? ti::kJSIndent : ti::kCppIndent};
  std::vector<std::string> up;
  std::vector<std::string> down;

  // Fields are left to the loops below, which match them by id; as plain data a single change
  // would rewrite the whole list. Timestamps differ after each save and aren't a change worth a
  // migration.
  const std::vector<std::string> excluded{"fields", "created", "updated"};
  Any::Map upData = templates_detail::diffMaps(oldMap, newMap, excluded);
  if (!upData.empty()) {
    // The arguments are swapped to get the old values for the same keys. A key that is new in the
    // up data becomes null here.
    Any::Map downData = templates_detail::diffMaps(newMap, oldMap, excluded);
    QS_ASSIGN_OR_RETURN(std::string upText, templates_detail::marhshalWithoutEscape(Any(std::move(upData)), lang.prefix, lang.indent));
    QS_ASSIGN_OR_RETURN(std::string downText,
                        templates_detail::marhshalWithoutEscape(Any(std::move(downData)), lang.prefix, lang.indent));
    up.push_back("// update collection data");
    up.push_back(lang.updateData(upText));
    down.push_back("// update collection data");
    down.push_back(lang.updateData(downText));
  }

  const Any* oldFieldsValue = nullptr;
  // The pointer refers into oldMap, which must stay unchanged from here on because the field lists
  // are read through it.
  if (auto it = oldMap.find("fields"); it != oldMap.end() && it->second.isList()) oldFieldsValue = &it->second;
  if (!oldFieldsValue) return fail("oldMap[\"fields\"] is not []any");
  const Any* newFieldsValue = nullptr;
  if (auto it = newMap.find("fields"); it != newMap.end() && it->second.isList()) newFieldsValue = &it->second;
  if (!newFieldsValue) return fail("newMap[\"fields\"] is not []any");
  const Any::List& oldFields = oldFieldsValue->asList();
  const Any::List& newFields = newFieldsValue->asList();

  // Matching by id makes a renamed field an update; matching by name would drop it and add
  // another.
  auto indexOfId = [](const Any::List& fields, const std::string& id) -> std::optional<size_t> {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (ti::fieldId(fields[i]) == id) return i;
    }
    return std::nullopt;
  };

  // Removed fields.
  for (size_t i = 0; i < oldFields.size(); ++i) {
    const std::string id = ti::fieldId(oldFields[i]);
    if (indexOfId(newFields, id)) continue;
    QS_ASSIGN_OR_RETURN(std::string text, templates_detail::marhshalWithoutEscape(oldFields[i], lang.prefix, lang.indent));
    up.push_back("// remove field");
    up.push_back(lang.removeField(id));
    down.push_back("// add field");
    down.push_back(lang.addField(i, text));
  }
  // Added fields.
  for (size_t j = 0; j < newFields.size(); ++j) {
    const std::string id = ti::fieldId(newFields[j]);
    if (indexOfId(oldFields, id)) continue;
    QS_ASSIGN_OR_RETURN(std::string text, templates_detail::marhshalWithoutEscape(newFields[j], lang.prefix, lang.indent));
    up.push_back("// add field");
    // The position is the index in the new list. Going back needs the id alone.
    up.push_back(lang.addField(j, text));
    down.push_back("// remove field");
    down.push_back(lang.removeField(id));
  }
  // Changed fields.
  for (size_t k = 0; k < newFields.size(); ++k) {
    const std::string id = ti::fieldId(newFields[k]);
    auto l = indexOfId(oldFields, id);
    if (!l) continue;
    QS_ASSIGN_OR_RETURN(std::string newText, templates_detail::marhshalWithoutEscape(newFields[k], lang.prefix, lang.indent));
    QS_ASSIGN_OR_RETURN(std::string oldText, templates_detail::marhshalWithoutEscape(oldFields[*l], lang.prefix, lang.indent));
    // Compares the written texts, so a field that merely moved is skipped.
    if (newText == oldText) continue;
    up.push_back("// update field");
    // Up uses the new index and down the old one, so a changed field that also moved gets its
    // place back. A field renamed while going from 1 to 5 is added at 5 and, on the way back, at
    // 1.
    up.push_back(lang.addField(k, newText));
    down.push_back("// update field");
    down.push_back(lang.addField(*l, oldText));
  }

  // A distinct error, so a caller can tell that nothing changed from a real failure.
  if (up.empty() && down.empty()) return fail(ErrEmptyTemplate);

  // The bodies below write the indentation of the first line themselves, which is why the joined
  // text starts without any.
  const std::string upText = ti::joinTrimmed(up, lang.prefix);
  const std::string downText = ti::joinTrimmed(down, lang.prefix);
  if (js) {
    auto body = [](const std::string& id, const std::string& statements) {
      return "  const collection = app.findCollectionByNameOrId(" + textfmt::quote(id) + ")\n\n  " + statements +
             "\n\n  return app.save(collection)";
    };
    // Up looks for the old state's id and down for the new one's, as these are what each step
    // finds when it starts.
    return ti::jsFile(body(oldState->Id, upText), body(newState->Id, downText));
  }
  auto body = [](const std::string& id, const std::string& statements) {
    return ti::cppFindCollection(id) + "\n\n\t\t" + statements + "\n\n\t\treturn app.Save(collection);";
  };
  // No standard headers are asked for: the JSON is passed straight to the calls without a
  // variable, and the collection is looked up, not built.
  return ti::cppFile(config_.Dir, false, body(oldState->Id, upText), body(newState->Id, downText));
}

}  // namespace qs::plugins::migratecmd
