#pragma once

// The rules a function declaration, and a whole deployment of them, must
// pass, and the content hash (`specHash`) that binds a declaration to what it
// declares. They
// only report: the texts are internal (log lines, wrapped errors); the
// routes answer with codes of their own.

#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"
#include "internal/appfunction/definition.h"

namespace tavix::appfunction {

// A collection functions may name: a plain identifier that is not a system
// collection ("_"), nor one of the app role's own ("qs_") or a collection
// id ("qsc_"), letter case ignored.
[[nodiscard]] bool allowedCollection(std::string_view name);

// The trigger's key ("http:GET,POST:public", "record:posts:create",
// "schedule:daily:5"), or why it is invalid.
[[nodiscard]] qs::Result<std::string> validateTrigger(const Trigger& t);

[[nodiscard]] qs::Status validateDefinition(const RuntimeDefinition& def);

// Over the whole set: at most 100 distinct secrets, function grants that
// target enabled declarations of the set, and no cycle among the grants.
[[nodiscard]] qs::Status validateFunctionGraph(const std::vector<RuntimeDefinition>& defs);

// SHA-256 of the content hash's input, 64 lower-case hexadecimal digits.
[[nodiscard]] std::string functionSpecHash(const RuntimeDefinition& def);

// 64 lower-case hexadecimal digits.
[[nodiscard]] bool validHash(std::string_view s);
[[nodiscard]] bool validSecretName(std::string_view s);

}  // namespace tavix::appfunction
