#pragma once

// The provider types of the registry, one class each, with the constructor
// named after the type that gives a new object with the type's defaults
// (display name, order, PKCE, scopes, endpoints) and the background
// context. Each maps its provider's profile into an AuthUser; see the
// type's source file for the profile record it reads and when it refuses
// a user.

#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/auth/base_provider.h"

namespace qs::auth {

class Apple final : public BaseProvider {
 public:
  Apple();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
  // Apple's key-set endpoint (a setting of its own, so that a test can
  // serve the keys).
  [[nodiscard]] const std::string& JwksURL() const { return jwksURL_; }
  void SetJwksURL(std::string url) { jwksURL_ = std::move(url); }
  // The verified id_token claims.
  [[nodiscard]] Result<Any::Map> parseAndVerifyIdToken(std::string_view idToken) const;

 private:
  std::string jwksURL_;
};
[[nodiscard]] std::unique_ptr<Apple> NewAppleProvider();

class Bitbucket final : public BaseProvider {
 public:
  Bitbucket();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Bitbucket> NewBitbucketProvider();

class Box final : public BaseProvider {
 public:
  Box();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Box> NewBoxProvider();

class Discord final : public BaseProvider {
 public:
  Discord();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Discord> NewDiscordProvider();

class Facebook final : public BaseProvider {
 public:
  Facebook();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Facebook> NewFacebookProvider();

class Gitea final : public BaseProvider {
 public:
  Gitea();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Gitea> NewGiteaProvider();

class Gitee final : public BaseProvider {
 public:
  Gitee();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  // The e-mail list endpoint (fixed at the provider, not derived from the
  // profile URL; settable for tests).
  void SetEmailsURL(std::string url) { emailsURL_ = std::move(url); }

 private:
  std::string emailsURL_;
};
[[nodiscard]] std::unique_ptr<Gitee> NewGiteeProvider();

class Github final : public BaseProvider {
 public:
  Github();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Github> NewGithubProvider();

class Gitlab final : public BaseProvider {
 public:
  Gitlab();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Gitlab> NewGitlabProvider();

class Google final : public BaseProvider {
 public:
  Google();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Google> NewGoogleProvider();

class Instagram final : public BaseProvider {
 public:
  Instagram();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Instagram> NewInstagramProvider();

class Kakao final : public BaseProvider {
 public:
  Kakao();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Kakao> NewKakaoProvider();

class Lark final : public BaseProvider {
 public:
  Lark();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Lark> NewLarkProvider();

class Linear final : public BaseProvider {
 public:
  Linear();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Linear> NewLinearProvider();

class Livechat final : public BaseProvider {
 public:
  Livechat();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Livechat> NewLivechatProvider();

class Mailcow final : public BaseProvider {
 public:
  Mailcow();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Mailcow> NewMailcowProvider();

class Microsoft final : public BaseProvider {
 public:
  Microsoft();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  // Also asks for the "openid" scope when "idTokenEmailClaim" is set.
  void SetExtra(Any::Map extra) override;
  // The id_token's claims after the "iat" check only (no signature,
  // audience or issuer check: they only choose the e-mail claim).
  [[nodiscard]] Result<Any::Map> extractIdTokenClaims(const Token& token) const;
  // The claim "email" when the claim "xms_edov" is loosely true, else "".
  [[nodiscard]] std::string extractIdTokenVerifiedXmsEdovEmail(const Token& token) const;
};
[[nodiscard]] std::unique_ptr<Microsoft> NewMicrosoftProvider();

class Monday final : public BaseProvider {
 public:
  Monday();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Monday> NewMondayProvider();

class Notion final : public BaseProvider {
 public:
  Notion();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Notion> NewNotionProvider();

class OIDC final : public BaseProvider {
 public:
  OIDC();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
  // The claims of the token's id_token after the claims check, the
  // allowed issuers ("issuers") and, when "jwksURL" is set, the signature.
  [[nodiscard]] Result<Any::Map> parseIdToken(const Token& token) const;
};
[[nodiscard]] std::unique_ptr<OIDC> NewOIDCProvider();

class Patreon final : public BaseProvider {
 public:
  Patreon();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Patreon> NewPatreonProvider();

class Planningcenter final : public BaseProvider {
 public:
  Planningcenter();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Planningcenter> NewPlanningcenterProvider();

class Spotify final : public BaseProvider {
 public:
  Spotify();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Spotify> NewSpotifyProvider();

class Strava final : public BaseProvider {
 public:
  Strava();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Strava> NewStravaProvider();

class Trakt final : public BaseProvider {
 public:
  Trakt();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Trakt> NewTraktProvider();

class Twitch final : public BaseProvider {
 public:
  Twitch();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
  [[nodiscard]] Result<std::string> FetchRawUserInfo(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Twitch> NewTwitchProvider();

class Twitter final : public BaseProvider {
 public:
  Twitter();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Twitter> NewTwitterProvider();

class VK final : public BaseProvider {
 public:
  VK();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<VK> NewVKProvider();

class Wakatime final : public BaseProvider {
 public:
  Wakatime();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Wakatime> NewWakatimeProvider();

class Yandex final : public BaseProvider {
 public:
  Yandex();
  [[nodiscard]] Result<AuthUser> FetchAuthUser(const Token& token) const override;
};
[[nodiscard]] std::unique_ptr<Yandex> NewYandexProvider();

}  // namespace qs::auth
