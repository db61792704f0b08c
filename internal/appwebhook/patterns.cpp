/*
 * Validates names and ids against fixed RE2 patterns, one accessor function for each pattern, with
 * matches as the shared test behind the public functions.
 */
#include "internal/appwebhook/patterns.h"

#include <re2/re2.h>

namespace tavix::appwebhook {

namespace {

// Each pattern is compiled on first use and kept for the life of the
// process.
const RE2& webhookID() {
  static const RE2 re("[a-z][a-z0-9-]{0,63}");
  return re;
}
const RE2& lineageHop() {
  // Allows 1 to 63 characters with no hyphen at either end: "a" and "a-b" pass, "a-" does not.
  static const RE2 re("[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?");
  return re;
}
const RE2& runtimeRecordID() {
  static const RE2 re("[a-z0-9]{15}");
  return re;
}
const RE2& fieldName() {
  static const RE2 re("[a-zA-Z_][a-zA-Z0-9_]*");
  return re;
}
const RE2& headerName() {
  static const RE2 re("[A-Za-z0-9][A-Za-z0-9-]{0,126}");
  return re;
}

// Passes pointer and length, so the view needs no terminating null.
bool matches(const RE2& re, std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

}  // namespace

bool validWebhookID(std::string_view s) { return matches(webhookID(), s); }
bool validLineageHop(std::string_view s) { return matches(lineageHop(), s); }
bool validRuntimeRecordID(std::string_view s) { return matches(runtimeRecordID(), s); }
bool validFieldName(std::string_view s) { return matches(fieldName(), s); }
bool safeHeaderName(std::string_view s) { return matches(headerName(), s); }

}  // namespace tavix::appwebhook
