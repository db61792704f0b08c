#include "framework/forms/apple_client_secret.h"

#include <chrono>

#include "framework/tools/json/json.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::forms {

namespace apple_secret_detail {

// The begin marker (four of its closing dashes suffice), anything, and the
// end marker, anywhere in the text and across lines.
constexpr std::string_view kPrivateKeyPattern = R"(-----BEGIN PRIVATE KEY----[\s\S]+-----END PRIVATE KEY-----)";

std::optional<Error> exactlyTen(const std::string& value) {
  return validation::firstFailure({
      [&] { return validation::required(Any(value)); },
      [&] { return validation::length(Any(value), 10, 10); },
  });
}

}  // namespace apple_secret_detail

void AppleClientSecretCreate::DescribeFields(router::FormFields& fields) {
  fields.Field("clientId", "", ClientId)
      .Field("teamId", "", TeamId)
      .Field("keyId", "", KeyId)
      .Field("privateKey", "", PrivateKey)
      .Field("duration", "", Duration);
}

Status AppleClientSecretCreate::Validate() const {
  validation::Errors errs;
  validation::setIf(errs, "clientId", validation::required(Any(ClientId)));
  validation::setIf(errs, "teamId", apple_secret_detail::exactlyTen(TeamId));
  validation::setIf(errs, "keyId", apple_secret_detail::exactlyTen(KeyId));
  validation::setIf(errs, "privateKey",
                    validation::firstFailure({
                        [&] { return validation::required(Any(PrivateKey)); },
                        [&] { return validation::match(Any(PrivateKey), apple_secret_detail::kPrivateKeyPattern); },
                    }));
  validation::setIf(errs, "duration",
                    validation::firstFailure({
                        [&] { return validation::required(Any(Duration)); },
                        [&] { return validation::minValue(Any(Duration), 1); },
                        [&] { return validation::maxValue(Any(Duration), kAppleClientSecretMaxDuration); },
                    }));
  return validation::toStatus(errs);
}

Result<std::string> AppleClientSecretCreate::Submit() const {
  QS_TRY(Validate());

  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const int64_t issuedAt = now.time_since_epoch().count();

  // Written by hand: the claims keep this member order on the wire.
  json::Writer claims;
  claims.beginObject();
  claims.key("iss");
  claims.string(TeamId);
  claims.key("sub");
  claims.string(ClientId);
  claims.key("aud");
  claims.beginArray();
  claims.string(kAppleClientSecretAudience);
  claims.endArray();
  claims.key("exp");
  claims.integer(issuedAt + Duration);
  claims.key("iat");
  claims.integer(issuedAt);
  claims.endObject();

  return security::NewES256JWT(claims.str(), KeyId, textfmt::trimSpace(PrivateKey));
}

}  // namespace qs::forms
