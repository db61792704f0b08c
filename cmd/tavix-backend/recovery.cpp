/*
 * Turns the recovery command into an ordinary superuser upsert, checking the user first, then the
 * arguments, then the credentials, and changing nothing until all three pass.
 */
#include "cmd/tavix-backend/recovery.h"

#include <unistd.h>

#include <cstdlib>

namespace tavix::backend {

namespace {

// Unset and empty both come back as an empty string, so one check rejects either. The copy also
// outlives the unsetenv calls.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

qs::Status rewriteHostLossSuperuserCommand(std::vector<std::string>& args, const EffectiveUserFunc& euid) {
  if (args.size() <= 1 || args[1] != "host-loss-superuser-upsert") return qs::ok();
  const unsigned uid = euid ? euid() : static_cast<unsigned>(::geteuid());
  if (uid != 0) return qs::fail("host-loss-superuser-upsert must run as root");
  if (args.size() != 3 || !args[2].starts_with("--dir=")) {
    return qs::fail("host-loss-superuser-upsert requires exactly --dir=<qs_data>");
  }
  std::string email = envValue("TAVIX_RECOVERY_SUPERUSER_EMAIL");
  std::string password = envValue("TAVIX_RECOVERY_SUPERUSER_PASSWORD");
  if (email.empty() || password.empty()) return qs::fail("host-loss recovery superuser environment is incomplete");
  // No child process and no re-execution may inherit the credentials.
  ::unsetenv("TAVIX_RECOVERY_SUPERUSER_EMAIL");
  ::unsetenv("TAVIX_RECOVERY_SUPERUSER_PASSWORD");
  // The new list is built in full before it is assigned, so args[0] and args[2] are still the old
  // entries when read.
  args = {args[0], "superuser", "upsert", std::move(email), std::move(password), args[2]};
  return qs::ok();
}

}  // namespace tavix::backend
