#pragma once

// For tests of the packages that store secrets: the process-wide variables
// that decide hosted mode and the configured key, set for a scope.

#include <stdlib.h>

#include <optional>
#include <string>

namespace tavix::sealkey::testing {

// Sets an environment variable (or, given null, removes it) for the life of
// the value, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace tavix::sealkey::testing
