// The Tavix server. Until the command line exists the program only prints
// its usage; the root command and its sub-commands arrive with it.

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kUsage =
    "Tavix server\n"
    "\n"
    "Usage:\n"
    "  tavix-backend [command]\n"
    "\n"
    "Available Commands:\n"
    "  serve       Starts the web server (not available yet)\n"
    "  superuser   Manage superusers (not available yet)\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for tavix-backend\n"
    "  -v, --version   version for tavix-backend\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("tavix-backend version %s\n", TAVIX_VERSION);
    return 0;
  }
  std::fputs(kUsage, stdout);
  return 0;
}
