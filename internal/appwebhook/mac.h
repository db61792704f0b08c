#pragma once

// The digests, MACs and encodings the signature schemes are made of. Every
// comparison of secret-derived bytes goes through
// qs::security::constantTimeEqual; hexadecimal signatures are read with
// qs::security::hexDecode.

#include <optional>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace tavix::appwebhook {

enum class MacAlgorithm { Sha1, Sha256, Sha512 };

// "sha1", "sha256" or "sha512"; nullopt for any other name.
[[nodiscard]] std::optional<MacAlgorithm> macAlgorithmNamed(std::string_view name);

// The raw HMAC of `data` keyed with the bytes of `key`.
[[nodiscard]] std::string hmac(MacAlgorithm algorithm, std::string_view key, std::string_view data);
[[nodiscard]] std::string sha256(std::string_view data);
[[nodiscard]] std::string sha256Hex(std::string_view data);

[[nodiscard]] std::string hexLower(std::string_view bytes);

// Standard Base64 with padding, and without it.
[[nodiscard]] std::string base64Std(std::string_view bytes);
[[nodiscard]] std::string base64StdRaw(std::string_view bytes);
[[nodiscard]] qs::Result<std::string> base64StdDecode(std::string_view text);
[[nodiscard]] qs::Result<std::string> base64StdRawDecode(std::string_view text);
// Padded first, then unpadded.
[[nodiscard]] qs::Result<std::string> base64StdLenientDecode(std::string_view text);

}  // namespace tavix::appwebhook
