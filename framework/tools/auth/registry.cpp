/*
 * Maps provider names to factories and builds sign-in providers from them. A table made on first
 * use backs the name checks, the name list and creation by name; each creation runs a factory and
 * hands the new object to the caller. Configured creation looks the name up first, then lays the
 * caller's settings over the factory's defaults. The display list builds a short-lived provider
 * per entry just to read its label, logo and order. After it is built the table is only read.
 */
#include <algorithm>
#include <utility>

#include "framework/tools/auth/id_token.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

namespace registry_detail {

// Turns a typed factory into one that returns the base type. Since New is a template argument and
// not a captured value, every instantiation has the same signature and fits in one table.
template <class T, std::unique_ptr<T> (*New)()>
std::unique_ptr<Provider> make() {
  return New();
}

struct Registry {
  // Names in registration order with their factories; searched linearly
  // (32 entries), read without locks once built.
  std::vector<std::pair<std::string_view, ProviderFactoryFunc>> factories;
  // Same order as factories, kept separately so that ProviderNames can return a reference without
  // building a list per call.
  std::vector<std::string_view> names;
};

// Built once, on first use, before any request can ask for a provider.
const Registry& registry() {
  // C++ runs this initializer once even when several threads arrive together; the others wait
  // until it finishes.
  static const Registry r = [] {
    Registry built;
    built.factories = {
        {"apple", &make<Apple, NewAppleProvider>},
        {"google", &make<Google, NewGoogleProvider>},
        {"microsoft", &make<Microsoft, NewMicrosoftProvider>},
        {"yandex", &make<Yandex, NewYandexProvider>},
        {"facebook", &make<Facebook, NewFacebookProvider>},
        {"instagram2", &make<Instagram, NewInstagramProvider>},
        {"github", &make<Github, NewGithubProvider>},
        {"gitlab", &make<Gitlab, NewGitlabProvider>},
        {"bitbucket", &make<Bitbucket, NewBitbucketProvider>},
        {"gitee", &make<Gitee, NewGiteeProvider>},
        {"gitea", &make<Gitea, NewGiteaProvider>},
        {"discord", &make<Discord, NewDiscordProvider>},
        {"twitter", &make<Twitter, NewTwitterProvider>},
        {"kakao", &make<Kakao, NewKakaoProvider>},
        {"vk", &make<VK, NewVKProvider>},
        {"linear", &make<Linear, NewLinearProvider>},
        {"notion", &make<Notion, NewNotionProvider>},
        {"monday", &make<Monday, NewMondayProvider>},
        {"lark", &make<Lark, NewLarkProvider>},
        {"box", &make<Box, NewBoxProvider>},
        {"spotify", &make<Spotify, NewSpotifyProvider>},
        {"trakt", &make<Trakt, NewTraktProvider>},
        {"twitch", &make<Twitch, NewTwitchProvider>},
        {"patreon", &make<Patreon, NewPatreonProvider>},
        {"strava", &make<Strava, NewStravaProvider>},
        {"wakatime", &make<Wakatime, NewWakatimeProvider>},
        {"livechat", &make<Livechat, NewLivechatProvider>},
        {"mailcow", &make<Mailcow, NewMailcowProvider>},
        {"planningcenter", &make<Planningcenter, NewPlanningcenterProvider>},
        // Three names of one type, so that one collection can sign in
        // through up to three OpenID Connect servers.
        {"oidc", &make<OIDC, NewOIDCProvider>},
        {"oidc2", &make<OIDC, NewOIDCProvider>},
        {"oidc3", &make<OIDC, NewOIDCProvider>},
    };
    // The views point at string literals, so they stay valid after built is moved or copied out.
    for (const auto& [name, factory] : built.factories) built.names.push_back(name);
    // The id_token leeway is read once, with the OpenID Connect type.
    (void)idTokenLeeway();
    return built;
  }();
  return r;
}

// Exact, case-sensitive match: "github" is found, "GitHub" is not. If a name were entered twice,
// the first entry would win.
ProviderFactoryFunc factoryOf(std::string_view name) {
  for (const auto& [known, factory] : registry().factories) {
    if (known == name) return factory;
  }
  return nullptr;
}

}  // namespace registry_detail

Result<std::unique_ptr<Provider>> NewProviderByName(std::string_view name) {
  const ProviderFactoryFunc factory = registry_detail::factoryOf(name);
  if (factory == nullptr) return fail("missing provider " + std::string(name));
  return factory();
}

bool IsProviderName(std::string_view name) { return registry_detail::factoryOf(name) != nullptr; }

const std::vector<std::string_view>& ProviderNames() { return registry_detail::registry().names; }

std::vector<ProviderListEntry> ProviderList() {
  std::vector<ProviderListEntry> list;
  for (const auto& [name, factory] : registry_detail::registry().factories) {
    const std::unique_ptr<Provider> p = factory();
    list.push_back(ProviderListEntry{std::string(name), p->DisplayName(), p->Logo(), p->Order()});
  }
  // Equal orders fall back to the name, so the result doesn't depend on table order: oidc, oidc2
  // and oidc3 share order 99 and come out in that sequence.
  std::stable_sort(list.begin(), list.end(), [](const ProviderListEntry& a, const ProviderListEntry& b) {
    if (a.Order != b.Order) return a.Order < b.Order;
    return a.Name < b.Name;
  });
  return list;
}

Result<std::unique_ptr<Provider>> InitProvider(const ProviderConfig& config) {
  // An unknown name returns its error here, before any setter runs.
  QS_ASSIGN_OR_RETURN(std::unique_ptr<Provider> provider, NewProviderByName(config.Name));
  // An empty string means "not configured" and keeps the factory's default, so a config can't
  // blank out a default URL.
  if (!config.ClientId.empty()) provider->SetClientId(config.ClientId);
  if (!config.ClientSecret.empty()) provider->SetClientSecret(config.ClientSecret);
  if (!config.AuthURL.empty()) provider->SetAuthURL(config.AuthURL);
  if (!config.UserInfoURL.empty()) provider->SetUserInfoURL(config.UserInfoURL);
  if (!config.TokenURL.empty()) provider->SetTokenURL(config.TokenURL);
  if (!config.DisplayName.empty()) provider->SetDisplayName(config.DisplayName);
  // Tests whether a value is present, not whether it is true: an explicit false turns PKCE off,
  // while an unset one keeps the default.
  if (config.PKCE) provider->SetPKCE(*config.PKCE);
  if (config.Extra) provider->SetExtra(*config.Extra);
  return provider;
}

}  // namespace qs::auth
