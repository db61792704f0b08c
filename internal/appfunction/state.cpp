// The stored deployment: reading it back from the function rows and the
// state hash that names it.

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/textfmt/textfmt.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/registrar.h"
#include "internal/appfunction/validation.h"

namespace tavix::appfunction {

namespace {

// An empty stored value reads as JSON null.
qs::Result<boost::json::value> storedJSON(const qs::core::Record& record, std::string_view field) {
  const std::string text = record.GetString(field);
  // Text made only of white space counts as empty too, instead of failing in the parser.
  if (qs::textfmt::trimSpace(text).empty()) return boost::json::value(nullptr);
  return qs::json::parse(text);
}

// Sorting makes the result independent of the input order. The separator goes only between lines:
// {"b", "a"} gives "a\nb", and an empty list gives "".
std::string sortedLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Names a whole set of definitions by one hash. StateHash is left out of the lines because it
// stores this very result.
std::string runtimeStateHash(const std::vector<RuntimeDefinition>& defs) {
  std::vector<std::string> lines;
  lines.reserve(defs.size());
  for (const auto& d : defs) {
    std::string line;
    // The NUL after each part keeps neighbouring fields apart: without it, "ab" then "c" would
    // hash like "a" then "bc".
    for (const std::string* part : {&d.ID, &d.Name, &d.Entry, &d.SpecHash, &d.BundleHash}) {
      line += *part;
      line += '\0';
    }
    // The switch is part of the hash, so enabling or disabling one function changes the state of
    // the whole set.
    line += d.Enabled ? '1' : '0';
    lines.push_back(std::move(line));
  }
  return qs::security::SHA256Hex(sortedLines(std::move(lines)));
}

// Returns the joined text itself, not a hash. Name, Entry and Enabled are not in it, so switching
// a function on or off changes runtimeStateHash but not this signature.
std::string definitionsSignature(const std::vector<Definition>& defs) {
  std::vector<std::string> lines;
  lines.reserve(defs.size());
  for (const auto& d : defs) {
    std::string line = d.ID;
    line += '\0';
    line += d.SpecHash;
    line += '\0';
    line += d.BundleHash;
    lines.push_back(std::move(line));
  }
  return sortedLines(std::move(lines));
}

// Copies the plain columns and parses the three JSON ones, failing on the first that does not
// read. The result is not yet validated; currentDefinitions does that.
qs::Result<Definition> definitionFromRecord(const qs::core::Record& record) {
  Definition d;
  d.RecordID = record.Id;
  d.ID = record.GetString("functionId");
  d.Name = record.GetString("name");
  d.Entry = record.GetString("entry");
  d.Enabled = record.GetBool("enabled");
  d.BundleHash = record.GetString("bundleHash");
  d.SpecHash = record.GetString("specHash");
  d.StateHash = record.GetString("stateHash");
  d.Generation = record.GetInt("generation");
  QS_ASSIGN_OR_RETURN(auto triggers, storedJSON(record, "triggers"));
  QS_TRY(readTriggers(triggers, d.Triggers, {}));
  QS_ASSIGN_OR_RETURN(auto caps, storedJSON(record, "capabilities"));
  QS_TRY(readCapabilities(caps, d.Caps, {}));
  QS_ASSIGN_OR_RETURN(auto limits, storedJSON(record, "limits"));
  QS_TRY(readLimits(limits, d.Lim, {}));
  return d;
}

// Gives the full stored set or an error: one bad row fails the whole call.
qs::Result<std::vector<RuntimeDefinition>> currentDefinitions(qs::core::App& app) {
  QS_ASSIGN_OR_RETURN(auto collection, app.FindCachedCollectionByNameOrId(kFunctionsCollection));
  QS_ASSIGN_OR_RETURN(auto rows, app.FindAllRecords(collection));
  std::vector<RuntimeDefinition> defs;
  defs.reserve(rows.size());
  for (const auto& row : rows) {
    QS_ASSIGN_OR_RETURN(auto def, definitionFromRecord(*row));
    if (auto st = validateDefinition(def); !st) {
      return qs::fail(qs::Error::wrapWithText(
          fmt::format("stored function {} is invalid: {}", qs::textfmt::quote(def.ID), st.error().message()),
          st.error()));
    }
    defs.push_back(std::move(def));
  }
  // The hash sorts its own lines, so this order is not for its sake; it gives callers a list
  // ordered by ID.
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  const std::string hash = runtimeStateHash(defs);
  // Every row carries the hash of the whole set, so a row that was added, removed or changed alone
  // shows up as a mismatch. With no rows the loop does nothing.
  for (const auto& d : defs) {
    if (d.StateHash != hash) {
      return qs::fail(fmt::format("stored function {} has mismatched generation state", qs::textfmt::quote(d.ID)));
    }
  }
  // Runs last because it needs the complete set, each definition already validated.
  QS_TRY(validateFunctionGraph(defs));
  return defs;
}

}  // namespace tavix::appfunction
