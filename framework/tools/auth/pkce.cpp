/*
 * Supplies the random state and the two halves of a PKCE exchange; the same verifier must reach
 * PKCEAuthParams before the redirect and PKCETokenParams when the code is exchanged, or the
 * challenge will not match.
 */
#include "framework/tools/auth/provider.h"

#include "framework/tools/security/digest.h"
#include "framework/tools/security/random.h"

namespace qs::auth {

std::string NewOAuth2State() { return security::RandomString(30); }

std::string NewPKCEVerifier() { return security::RandomString(43); }

std::string PKCEChallenge(std::string_view verifier) { return security::S256Challenge(verifier); }

Params PKCEAuthParams(std::string_view verifier) {
  return {{"code_challenge", PKCEChallenge(verifier)}, {"code_challenge_method", "S256"}};
}

Params PKCETokenParams(std::string_view verifier) { return {{"code_verifier", std::string(verifier)}}; }

}  // namespace qs::auth
