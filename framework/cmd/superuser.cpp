#include "framework/cmd/superuser.h"

#include "framework/core/settings.h"
#include "framework/tools/color/color.h"

namespace qs::cmd {

namespace {

CommandPtr newIPsCommand(std::shared_ptr<core::App> app) {
  auto c = std::make_shared<Command>();
  c->Use = "ips";
  c->Short =
      "Updates the superuser IPs whitelist setting (the IPs/subnets arguments must be space separated; leave empty "
      "to clear the whitelist restriction)";
  c->Example = "superuser ips 127.0.0.1 10.0.0.0/24";
  c->Args = ArbitraryArgs();
  c->RunE = [app](Command& cmd, const std::vector<std::string>& args) -> Status {
    QS_ASSIGN_OR_RETURN(std::shared_ptr<core::Settings> settings, app->Settings()->Clone());
    settings->SuperuserIPs = args;
    QS_TRY(app->Save(settings));
    if (args.empty()) {
      cmd.PrintOut(color::green("Successfully cleared SuperuserIPs setting!") + "\n");
      return ok();
    }
    std::string out = color::headline("Successfully updated SuperuserIPs setting:") + "\n";
    const auto saved = app->Settings()->snapshot().SuperuserIPs;
    for (size_t i = 0; i < saved.size(); ++i) {
      out += color::green((i + 1 < saved.size() ? "├─ " : "└─ ") + saved[i]) + "\n";
    }
    cmd.PrintOut(out);
    return ok();
  };
  return c;
}

}  // namespace

CommandPtr NewSuperuserCommand(std::shared_ptr<core::App> app) {
  auto group = std::make_shared<Command>();
  group->Use = "superuser";
  group->Short = "Manage superusers";
  group->AddCommand(newIPsCommand(std::move(app)));
  return group;
}

}  // namespace qs::cmd
