#include "framework/apis/auth_token.h"

#include "framework/core/app.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::apis {

namespace {
constexpr std::string_view kBearerPrefix = "Bearer ";
}  // namespace

std::string getAuthTokenFromRequest(const core::RequestEvent& e) {
  std::string header = e.Request->Headers.Get("Authorization");
  if (header.size() > kBearerPrefix.size() &&
      textfmt::equalFoldAscii(std::string_view(header).substr(0, kBearerPrefix.size()), kBearerPrefix)) {
    return header.substr(kBearerPrefix.size());
  }
  return header;
}

Middleware LoadAuthToken() {
  return Middleware{[](core::RequestEvent& e) -> Status {
                      if (!e.Auth) {
                        const std::string token = getAuthTokenFromRequest(e);
                        if (!token.empty()) {
                          auto record = e.App->FindAuthRecordByToken(token, {"auth"});
                          if (record) {
                            e.Auth = *record;
                          } else {
                            e.App->Logger().Debug("loadAuthToken failure", {{"error", record.error()}});
                          }
                        }
                      }
                      return e.Next();
                    },
                    std::string(kLoadAuthTokenMiddlewareId), kLoadAuthTokenMiddlewarePriority};
}

}  // namespace qs::apis
