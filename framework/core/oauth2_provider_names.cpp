/*
 * Holds the fixed list of OAuth2 provider names and checks a name against it by linear search,
 * with an exact, case-sensitive match.
 */
#include "framework/core/oauth2_provider_names.h"

#include <string>

namespace qs::core {

const std::vector<std::string_view>& knownOAuth2ProviderNames() {
  // Built once on the first call, and shared by later ones; the views stay valid because they
  // point at string literals.
  static const std::vector<std::string_view> names = {
      "apple",    "google",  "microsoft", "yandex", "facebook", "instagram2",     "github", "gitlab",
      "bitbucket", "gitee",  "gitea",     "discord", "twitter", "kakao",          "vk",     "linear",
      "notion",   "monday",  "lark",      "box",    "spotify",  "trakt",          "twitch", "patreon",
      "strava",   "wakatime", "livechat", "mailcow", "planningcenter", "oidc",    "oidc2",  "oidc3",
  };
  return names;
}

Status checkOAuth2ProviderName(std::string_view name) {
  for (std::string_view known : knownOAuth2ProviderNames()) {
    if (known == name) return ok();
  }
  return fail("missing provider " + std::string(name));
}

}  // namespace qs::core
