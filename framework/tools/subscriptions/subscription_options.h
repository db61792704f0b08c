#pragma once

// What a subscription asks of the messages it receives: the query values
// and request headers that rules and filters see for it. They travel in
// the subscription text itself, as JSON in its "options" query parameter:
//   posts/abc?options={"query":{"expand":"author"},"headers":{"X-Token":"t"}}

#include <map>
#include <string>
#include <string_view>

namespace qs::subscriptions {

struct SubscriptionOptions {
  using Values = std::map<std::string, std::string, std::less<>>;

  Values Query;    // JSON key "query"
  Values Headers;  // JSON key "headers"; names in snake case ("x_token")

  friend bool operator==(const SubscriptionOptions&, const SubscriptionOptions&) = default;
};

// The options of a subscription text. The text is read as a URL; the first
// value of its "options" query parameter, when not empty, is decoded as a
// JSON object whose "query" and "headers" members (keys matched without
// regard to case) are objects of any values. Values become text (texts as
// they are, numbers in their shortest decimal form, booleans "true" and
// "false", null, lists and objects ""), header names snake case. A text
// that is no URL, holds no options or holds malformed JSON gives empty
// options; a member of the wrong kind is skipped and the other one kept.
[[nodiscard]] SubscriptionOptions parseSubscriptionOptions(std::string_view subscription);

}  // namespace qs::subscriptions
