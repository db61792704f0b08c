#pragma once

// The client secret that Apple's OAuth2 sign-in asks for instead of a
// fixed secret: a short-lived JSON Web Token signed with the developer's
// EC P-256 key (ES256). The settings screens make one from the team id,
// the key id and the private key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/router/request_data.h"

namespace qs::core {
class App;
}

namespace qs::forms {

// The audience of every client secret: the origin of Apple's identity
// service.
inline constexpr std::string_view kAppleClientSecretAudience = "https://appleid.apple.com";
// The longest lifetime Apple accepts, in seconds (about six months).
inline constexpr int64_t kAppleClientSecretMaxDuration = 15777000;

class AppleClientSecretCreate final : public router::BindDestination {
 public:
  explicit AppleClientSecretCreate(std::shared_ptr<core::App> app) : app_(std::move(app)) {}

  // The service id: the token's subject.
  std::string ClientId;
  // The developer team id: the token's issuer.
  std::string TeamId;
  // The id of the signing key, put in the token header.
  std::string KeyId;
  // The signing key in PEM form (unencrypted PKCS #8).
  std::string PrivateKey;
  // The token's lifetime in seconds.
  int64_t Duration = 0;

  // "clientId", "teamId", "keyId", "privateKey", "duration".
  void DescribeFields(router::FormFields& fields) override;

  // The field errors keyed by the keys above; every field is checked, each
  // stopping at its first failed rule.
  [[nodiscard]] Status Validate() const;
  // Validates (returning the field errors unchanged), then signs: claims
  // "iss", "sub", "aud" (one element), "exp" and "iat" in that order, in
  // whole seconds of the current time; header "alg", "kid", "typ". A key
  // that is not an EC P-256 key returns the key's error.
  [[nodiscard]] Result<std::string> Submit() const;

 private:
  std::shared_ptr<core::App> app_;
};

[[nodiscard]] inline AppleClientSecretCreate NewAppleClientSecretCreate(std::shared_ptr<core::App> app) {
  return AppleClientSecretCreate(std::move(app));
}

}  // namespace qs::forms
