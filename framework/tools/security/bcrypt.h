#pragma once

// bcrypt password hashes in their standard text form
// ("$2a$" + two-digit cost + "$" + 22 salt characters + 31 hash characters).

#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"

namespace qs::security {

inline constexpr int kBcryptMinCost = 4;
inline constexpr int kBcryptMaxCost = 31;
inline constexpr int kBcryptDefaultCost = 10;
inline constexpr size_t kBcryptMaxPasswordBytes = 72;

inline constexpr Sentinel ErrBcryptPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};
inline constexpr Sentinel ErrBcryptMismatch{"bcrypt: hashedPassword is not the hash of the given password"};

// The cost a hash gets when its caller asks for less than the minimum:
// kBcryptDefaultCost, unless lowered. Only test programs lower it: they hash
// thousands of passwords whose strength does not matter. The value is
// clamped to kBcryptMinCost..kBcryptMaxCost.
[[nodiscard]] int DefaultBcryptCost();
void SetDefaultBcryptCost(int cost);

// A "$2a$" hash of the password with a fresh random salt. A cost below 4
// uses DefaultBcryptCost(); above 31 is an error. Passwords over 72 bytes fail with
// ErrBcryptPasswordTooLong (checked first), and a password holding a NUL
// byte is refused (the algorithm would silently cut it there).
[[nodiscard]] Result<std::string> GenerateFromPassword(std::string_view password, int cost);

// No error when the password matches the hash ("$2a$", "$2b$" or "$2y$");
// ErrBcryptMismatch when it does not, another error for a malformed hash
// or an unusable password.
[[nodiscard]] Status CompareHashAndPassword(std::string_view hash, std::string_view password);

// The cost recorded in a hash, or an error when it is not a bcrypt hash.
[[nodiscard]] Result<int> BcryptCost(std::string_view hash);

}  // namespace qs::security
