#include "framework/apis/auth_token.h"

#include "framework/apis/client_search_gate.h"
#include "framework/core/app.h"
#include "framework/tools/sqldb/client_share.h"
#include "framework/tools/sqldb/query.h"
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
                      // The token's own lookup (one record by its id) is
                      // not counted; every later statement of the request
                      // is, to its account once signed in, else its
                      // network.
                      if (!e.Auth) {
                        const std::string token = getAuthTokenFromRequest(e);
                        if (!token.empty()) {
                          auto record = e.App->FindAuthRecordByToken(token, {"auth"});
                          if (record) {
                            e.Auth = *record;
                          } else if (is(record.error(), sqldb::ErrNoFreeConnection)) {
                            // Not known to be signed out: the server is busy.
                            return fail(e.TooManyRequestsError("The server is busy, please try again later.", record.error()));
                          } else {
                            e.App->Logger().Debug("loadAuthToken failure", {{"error", record.error()}});
                          }
                        }
                      }
                      const sqldb::ClientScope account(requestClientOf(e));
                      return e.Next();
                    },
                    std::string(kLoadAuthTokenMiddlewareId), kLoadAuthTokenMiddlewarePriority};
}

}  // namespace qs::apis
