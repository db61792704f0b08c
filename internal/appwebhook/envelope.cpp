/*
 * Builds the JSON text that describes one record change and brings stored text back into the same
 * form before a send. encodeEnvelope() gathers the record, the optional previous state with the
 * names of the changed fields, and the chain of apps the event has passed through. Nothing here
 * keeps state between calls, and failures come back as results.
 */
#include "internal/appwebhook/envelope.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/tools/json/json.h"
#include "framework/tools/security/random.h"
#include "internal/appwebhook/mac.h"

namespace tavix::appwebhook {

qs::Result<std::string> randomIdentifier(std::string_view prefix) {
  unsigned char bytes[16];
  QS_TRY(qs::security::readRandom(bytes, sizeof bytes));
  std::string out(prefix);
  out.append(hexLower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes)));
  return out;
}

std::string envelopeTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. At -1 ns
  // the remainder becomes 999999999 and the second -1, which prints as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac > 0) {
    // Padding to nine digits keeps the place value: 5 ns must become 000000005, and 120 ms is
    // 120000000 before its zeros are dropped to leave 12.
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out.push_back('.');
    out.append(digits);
  }
  out.push_back('Z');
  return out;
}

// Any action other than "create" and "update" is named "deleted"; there is no error for an unknown
// one.
std::string eventTypeOf(std::string_view collection, std::string_view action) {
  std::string out(collection);
  out.push_back('.');
  if (action == "create") {
    out.append("created");
  } else if (action == "update") {
    out.append("updated");
  } else {
    out.append("deleted");
  }
  return out;
}

qs::Any::Map outboundRecordExport(const qs::core::Record& record) {
  // The flag is set on a clone, so the caller's record keeps its own e-mail visibility.
  auto clone = record.Clone();
  clone->IgnoreEmailVisibility(true);
  return clone->PublicExport();
}

// Values are compared by their JSON text, so nested lists and maps need no comparison of their
// own. A key that is new but null equals the "null" assumed for a missing one and is not listed.
// The set gives the order and removes duplicates.
std::vector<std::string> changedFields(const qs::Any::Map& previous, const qs::Any::Map& current) {
  auto text = [](const qs::Any& v) {
    auto s = qs::json::marshal(v);
    return s ? *s : std::string();
  };
  std::set<std::string> out;
  for (const auto& [k, v] : current) {
    auto it = previous.find(k);
    const std::string before = it == previous.end() ? std::string("null") : text(it->second);
    if (before != text(v)) out.insert(k);
  }
  for (const auto& [k, v] : previous) {
    if (!current.contains(k)) out.insert(k);
  }
  return {out.begin(), out.end()};
}

qs::Result<std::string> encodeEnvelope(const EnvelopeInput& in) {
  qs::Any::Map data;
  data["collection"] = qs::Any(in.collection);
  data["action"] = qs::Any(in.action);
  data["record"] = qs::Any(in.record);
  if (in.previous) {
    data["previous"] = qs::Any(*in.previous);
    qs::Any::List changed;
    for (auto& k : changedFields(*in.previous, in.record)) changed.push_back(qs::Any(k));
    data["changedFields"] = qs::Any(std::move(changed));
  }
  qs::Any::Map env;
  env["id"] = qs::Any(in.eventID);
  env["type"] = qs::Any(eventTypeOf(in.collection, in.action));
  env["timestamp"] = qs::Any(envelopeTimestamp(in.at));
  env["data"] = qs::Any(std::move(data));
  // This app goes last, after the hops the event already made: crm followed by shop.
  if (!in.appID.empty()) {
    qs::Any::List lineage;
    for (const auto& hop : in.lineage) lineage.push_back(qs::Any(hop));
    lineage.push_back(qs::Any(in.appID));
    qs::Any::Map tavix;
    tavix["webhookLineage"] = qs::Any(std::move(lineage));
    env["_tavix"] = qs::Any(std::move(tavix));
  }
  auto encoded = qs::json::marshal(qs::Any(std::move(env)));
  if (!encoded) return qs::fail(qs::Error::wrap("encode outbound payload", encoded.error()));
  return encoded;
}

qs::Result<std::string> reencodeEnvelope(std::string_view stored) {
  QS_ASSIGN_OR_RETURN(auto doc, qs::json::parse(stored));
  return qs::json::marshal(doc, qs::json::WriteOptions{.escapeHTML = true, .sortKeys = true});
}

}  // namespace tavix::appwebhook
