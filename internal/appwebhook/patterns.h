#pragma once

// The identifier patterns of the package, compiled once; every test
// matches the whole text.

#include <string_view>

namespace tavix::appwebhook {

// Endpoint and subscription ids, and the function id of a function action.
[[nodiscard]] bool validWebhookID(std::string_view s);
// One app id of an inbound webhook lineage.
[[nodiscard]] bool validLineageHop(std::string_view s);
// A record id in a runtime definition.
[[nodiscard]] bool validRuntimeRecordID(std::string_view s);
// A field or collection name in an action.
[[nodiscard]] bool validFieldName(std::string_view s);
// A header name in an event source or a verification setting.
[[nodiscard]] bool safeHeaderName(std::string_view s);

}  // namespace tavix::appwebhook
