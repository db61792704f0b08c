/*
 * Loads the audience policy and the sign-in path from the data directory and decides from them who
 * may see a page. A policy read ends in one of three states, so a caller can tell an absent file
 * from a broken one and must check the state before it uses the policy. The verify route then
 * admits the session's collection, picks the audience for the requested path, collects the
 * record's roles and matches the two. Nothing is kept between calls, so an edited file counts from
 * the next read.
 */
#include "internal/appsession/policy.h"

#include <algorithm>

#include <boost/json.hpp>

#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/osutils/read_file.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"

namespace tavix::appsession {

namespace {

namespace json = qs::json;

// Joined by hand: the verify route reads these files on every request.
std::string inDataDir(const std::string& dataDir, const char* name) {
  std::string path = dataDir;
  // An empty directory adds no slash, so the name stays relative instead of landing in the root;
  // "/data" and "/data/" both give "/data/.tavix-login".
  if (!path.empty() && path.back() != '/') path += '/';
  return path += name;
}

qs::Status readAudience(const boost::json::value& v, manifestAudience& out) {
  return json::readObject(v, "audiences", "manifestAudience",
                          {
                              {"kind", [&](const auto& x) { return json::readString(x, "kind", out.kind); }},
                              {"roles", [&](const auto& x) { return json::readStrings(x, "roles", out.roles); }},
                          });
}

qs::Status readAudiences(const boost::json::value& v, std::map<std::string, manifestAudience, std::less<>>& out) {
  // A null counts as an empty map, not as a wrong shape.
  if (v.is_null()) {
    out.clear();
    return qs::ok();
  }
  if (!v.is_object()) return qs::fail(json::cannotRead(v, "audiences", "map[string]manifestAudience"));
  for (const auto& [key, item] : v.as_object()) {
    // Made anew for each entry, so an entry without "roles" cannot inherit those of the one
    // before.
    manifestAudience audience;
    QS_TRY(readAudience(item, audience));
    out[std::string(key)] = std::move(audience);
  }
  return qs::ok();
}

}  // namespace

qs::Result<audiencePolicy> parseAudiencePolicy(std::string_view text) {
  QS_ASSIGN_OR_RETURN(auto doc, json::parse(text));
  audiencePolicy policy;
  QS_TRY(json::readObject(
      doc, "", "audiencePolicy",
      {
          {"audiences", [&](const auto& x) { return readAudiences(x, policy.audiences); }},
          {"authCollections",
           [&](const auto& x) { return json::readStrings(x, "authCollections", policy.authCollections); }},
      }));
  return policy;
}

policyRead readAudiencePolicy(const std::string& dataDir) {
  policyRead out;
  auto content = qs::osutils::ReadFileIfExists(inDataDir(dataDir, kAudiencesFile));
  if (!content) {
    out.state = policyRead::State::Unusable;
    out.error = content.error();
    return out;
  }
  // The read itself worked but found no file: the state stays None, which is not an error.
  if (!*content) return out;
  auto policy = parseAudiencePolicy(**content);
  if (!policy) {
    out.state = policyRead::State::Unusable;
    out.error = policy.error();
    return out;
  }
  out.state = policyRead::State::Policy;
  out.policy = std::move(*policy);
  return out;
}

bool collectionAdmitted(const audiencePolicy& policy, std::string_view collectionName) {
  if (policy.authCollections.empty()) return collectionName == "users";
  return std::ranges::find(policy.authCollections, collectionName) != policy.authCollections.end();
}

std::optional<std::string> signInPathFrom(std::string_view content) {
  // Trimmed first, so the newline that ends the file does not trip the CR and LF test below.
  const std::string_view path = qs::textfmt::trimSpace(content);
  // A browser takes "//host" as the address of another site, hence a second slash is refused.
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return std::nullopt;
  if (path.find_first_of("\r\n\\ ") != std::string_view::npos) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> readSignInPath(const std::string& dataDir) {
  auto content = qs::osutils::ReadFileIfExists(inDataDir(dataDir, kLoginFile));
  if (!content || !*content) return std::nullopt;
  return signInPathFrom(**content);
}

std::string requestedPath(std::string_view forwardedUri) {
  const std::string_view path = forwardedUri.substr(0, forwardedUri.find_first_of("?#"));
  return path.starts_with('/') ? std::string(path) : std::string();
}

manifestAudience audienceFor(const audiencePolicy& policy, std::string_view path) {
  if (auto it = policy.audiences.find(path); it != policy.audiences.end()) return it->second;
  // "/private/a/" falls back to the entry "/private/a", but "/private/b" does not find an entry
  // "/private/b/".
  if (path.ends_with('/')) {
    if (auto it = policy.audiences.find(path.substr(0, path.size() - 1)); it != policy.audiences.end()) {
      return it->second;
    }
  }
  return manifestAudience{"signed-in", {}};
}

std::vector<std::string> recordRoles(const qs::core::Record* record) {
  std::vector<std::string> roles;
  if (!record) return roles;
  qs::Any value = record->Get("roles");
  // A JSON field holds its text; its decoded value is what counts.
  if (const auto* raw = qs::types::objectValue<qs::types::JSONRaw>(value)) value = qs::types::plainValue(*raw);
  // One text counts as a list of one; empty texts, list items that are not texts and values of
  // other types give no role.
  if (value.isString()) {
    if (!value.asString().empty()) roles.push_back(value.asString());
  } else if (value.isList()) {
    for (const auto& item : value.asList()) {
      if (item.isString() && !item.asString().empty()) roles.push_back(item.asString());
    }
  }
  return roles;
}

bool satisfiedBy(const manifestAudience& audience, const std::vector<std::string>& roles) {
  if (audience.kind != "roles") return true;
  // One shared role is enough, and an empty role list admits nobody.
  return std::ranges::any_of(audience.roles,
                             [&](const std::string& role) { return std::ranges::find(roles, role) != roles.end(); });
}

bool isSafeNext(std::string_view value) {
  // "/private" alone has 8 characters and fails; "/private/" has 9 and passes.
  return value.size() > 8 && value.starts_with("/private/") && value.find_first_of("\r\n\\") == std::string_view::npos;
}

}  // namespace tavix::appsession
