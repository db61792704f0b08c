#pragma once

// The audience policy and sign-in path files of the data directory, and the
// small decisions the verify route makes with them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/record.h"
#include "framework/tools/errors/error.h"

namespace tavix::appsession {

inline constexpr const char* kAudiencesFile = ".tavix-audiences";
inline constexpr const char* kLoginFile = ".tavix-login";

// Who may see one page: "signed-in" (any session) or "roles" (a session
// whose record holds one of the roles). Any other kind acts as "signed-in".
struct manifestAudience {
  std::string kind;
  std::vector<std::string> roles;
};

struct audiencePolicy {
  std::map<std::string, manifestAudience, std::less<>> audiences;
  // Empty: only "users".
  std::vector<std::string> authCollections;
};

// The policy file's content as JSON; a text that is not a JSON object of
// that shape is an error.
[[nodiscard]] qs::Result<audiencePolicy> parseAudiencePolicy(std::string_view json);

// What the policy file of a data directory says.
struct policyRead {
  enum class State {
    None,      // the file does not exist: every auth collection, any session
    Policy,    // the file was read and parsed
    Unusable,  // it exists but could not be read or parsed: admit nobody
  };
  State state = State::None;
  audiencePolicy policy;
  std::optional<qs::Error> error;  // why it is unusable
};
[[nodiscard]] policyRead readAudiencePolicy(const std::string& dataDir);

// Whether the policy admits sessions of the collection.
[[nodiscard]] bool collectionAdmitted(const audiencePolicy& policy, std::string_view collectionName);

// The sign-in path of the login file's content: trimmed, beginning with "/"
// but not "//", without CR, LF, backslash or blank; none otherwise.
[[nodiscard]] std::optional<std::string> signInPathFrom(std::string_view content);
// The sign-in path of the data directory (none when the file is unreadable).
[[nodiscard]] std::optional<std::string> readSignInPath(const std::string& dataDir);

// The page path of an "X-Forwarded-Uri" value: cut before "?" or "#"; ""
// unless it begins with "/".
[[nodiscard]] std::string requestedPath(std::string_view forwardedUri);

// The entry for the exact path, else (for a path ending in "/") the entry
// without that slash, else "signed-in".
[[nodiscard]] manifestAudience audienceFor(const audiencePolicy& policy, std::string_view path);

// The record's "roles" value as a list of texts.
[[nodiscard]] std::vector<std::string> recordRoles(const qs::core::Record* record);

[[nodiscard]] bool satisfiedBy(const manifestAudience& audience, const std::vector<std::string>& roles);

// A "next" value the sign-in redirect may carry: longer than 8 characters,
// under "/private/", without CR, LF or backslash.
[[nodiscard]] bool isSafeNext(std::string_view value);

}  // namespace tavix::appsession
