/*
 * Builds the setters for fields that hold one text or a list of them. findTextListSetter picks a
 * function by key; that function combines the input with the stored texts as the key asks and
 * writes the result back through normalizeTextList. The functions capture the name and the
 * multiple flag by value, so they do not depend on the field that made them.
 */
#include "framework/core/field_list_value.h"

#include <algorithm>
#include <unordered_set>

#include "framework/core/record.h"
#include "framework/tools/list/list.h"

namespace qs::core {

namespace {

std::vector<std::string> dedupe(std::vector<std::string> items) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& s : items) {
    // A repeated text keeps its first place: a, b, a becomes a, b.
    if (s.empty() || !seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<std::string> uniqueTextList(const Any& value) { return list::ToUniqueStringSlice(value); }

Any normalizeTextList(std::vector<std::string> items, bool multiple) {
  items = dedupe(std::move(items));
  if (multiple) {
    Any::List out;
    out.reserve(items.size());
    for (auto& s : items) out.emplace_back(std::move(s));
    return Any(std::move(out));
  }
  // For a single field the order of joining decides: with a stored, appending x keeps x, but
  // prepending x gives x, a and keeps a.
  return items.empty() ? Any("") : Any(std::move(items.back()));
}

SetterFunc findTextListSetter(const std::string& name, std::string_view key, bool multiple) {
  if (key == name) {
    return [name, multiple](Record& r, const Any& raw) { r.SetRaw(name, normalizeTextList(uniqueTextList(raw), multiple)); };
  }
  if (key == "+" + name) {
    return [name, multiple](Record& r, const Any& raw) {
      r.SetRaw(name, normalizeTextList(concat(uniqueTextList(raw), uniqueTextList(r.GetRaw(name))), multiple));
    };
  }
  if (key == name + "+") {
    return [name, multiple](Record& r, const Any& raw) {
      r.SetRaw(name, normalizeTextList(concat(uniqueTextList(r.GetRaw(name)), uniqueTextList(raw)), multiple));
    };
  }
  if (key == name + "-") {
    return [name, multiple](Record& r, const Any& raw) {
      const std::vector<std::string> drop = uniqueTextList(raw);
      std::vector<std::string> kept;
      // Texts to remove that are not stored have no effect.
      for (auto& s : uniqueTextList(r.GetRaw(name))) {
        if (std::find(drop.begin(), drop.end(), s) == drop.end()) kept.push_back(std::move(s));
      }
      r.SetRaw(name, normalizeTextList(std::move(kept), multiple));
    };
  }
  return {};
}

}  // namespace qs::core
