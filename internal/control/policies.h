#pragma once

// What the fleet daemon may do with each control-plane collection through
// the records gateway, and the patterns the fleet and billing code share.
// Built once at program start and only read afterwards.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavix::control {

struct TavixdCollectionPolicy {
  std::vector<std::string> readFields;
  std::set<std::string> createFields;  // empty: no create
  std::set<std::string> updateFields;  // empty: no update
  std::map<std::string, std::set<std::string>> filterFields;  // field to "=" / ">="
  std::set<std::string> sorts;         // empty: no sort parameter
  int64_t maxList = 0;
  bool canDelete = false;
};

// The eight collections of the gateway; any other name is not available.
[[nodiscard]] const std::map<std::string, TavixdCollectionPolicy>& tavixdCollectionPolicies();
// The policy of a collection, or null.
[[nodiscard]] const TavixdCollectionPolicy* tavixdCollectionPolicy(const std::string& collection);

// The fields the relay compare-and-swap may write, per collection.
[[nodiscard]] const std::map<std::string, std::set<std::string>>& relayCASAllowedFields();

// "^[0-9]{4}-(0[1-9]|1[0-2])$": a billing month.
[[nodiscard]] const re2::RE2& billingPeriodPattern();
// "^[A-Za-z0-9_]+$": the characters of a Stripe id.
[[nodiscard]] const re2::RE2& stripeIdPattern();
// "^[a-z_]+$": a lower-case word of Stripe data.
[[nodiscard]] const re2::RE2& stripeWordPattern();
// One gateway filter term: field, operator, double-quoted value.
[[nodiscard]] const re2::RE2& tavixdFilterTermPattern();

}  // namespace tavix::control
