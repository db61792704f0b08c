#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "framework/apis/auth_token.h"
#include "framework/apis/record_auth.h"
#include "framework/apis/response_helpers.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/security/jwt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace auth_detail {

// The longest static token handed out (about a century): longer ones
// would pass the range of the clock's time points.
constexpr int64_t kMaxImpersonateSeconds = int64_t{100} * 366 * 24 * 3600;

// The body of an impersonation: the token's lifetime in seconds, 0 (or
// absent) for the collection's auth-token duration.
struct ImpersonateForm final : router::BindDestination {
  int64_t Duration = 0;

  void DescribeFields(router::FormFields& f) override { f.Field("duration", "", Duration); }

  [[nodiscard]] Status validate() const {
    validation::Errors errs;
    validation::setIf(errs, "duration", validation::minValue(Any(Duration), 0));
    return validation::toStatus(errs);
  }
};

}  // namespace auth_detail

Status recordAuthRefresh(core::RequestEvent& e) {
  // The route's guard has already asked for an auth record of this
  // collection; this stays for routes bound without it.
  if (!e.Auth) return fail(e.NotFoundError("Missing auth record context."));

  core::RecordAuthRefreshRequestEvent event;
  event.Req = &e;
  event.Collection = std::const_pointer_cast<core::Collection>(e.Auth->Collection());
  event.Record = e.Auth;

  return e.App->OnRecordAuthRefreshRequest().Trigger(event, [](core::RecordAuthRefreshRequestEvent& ev) -> Status {
    // The token middleware verified this token when it loaded the auth
    // record; its claims only tell which kind it is.
    std::string token = getAuthTokenFromRequest(*ev.Req);
    const auto claims = security::ParseUnverifiedJWT(token).claims;
    auto refreshable = claims.find("refreshable");
    // A static token is answered back as it is, so it lives exactly its
    // duration.
    if (refreshable != claims.end() && cast::ToBool(refreshable->second)) {
      auto fresh = ev.Record->NewAuthToken();
      if (!fresh) return fail(ev.Req->InternalServerError("Failed to refresh auth token.", fresh.error()));
      token = std::move(*fresh);
    }
    return recordAuthResponse(*ev.Req, ev.Record, token, "", Any());
  });
}

Status recordAuthImpersonate(core::RequestEvent& e) {
  if (!e.HasSuperuserAuth()) return fail(e.ForbiddenError(""));

  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  auto record = e.App->FindRecordById(collection, e.Request->PathValue("id"));
  if (!record) return fail(e.NotFoundError("", record.error()));

  auth_detail::ImpersonateForm form;
  if (auto st = e.BindBody(form); !st) {
    return fail(firstApiError(
        {st.error(), e.BadRequestError(kLoadFailedMessage, st.error())}));
  }
  if (auto st = form.validate(); !st) {
    return fail(firstApiError(
        {st.error(), e.BadRequestError(kValidationFailedMessage, st.error())}));
  }

  const int64_t seconds = std::min(form.Duration, auth_detail::kMaxImpersonateSeconds);
  auto token = (*record)->NewStaticAuthToken(std::chrono::seconds(seconds));
  if (!token) return fail(e.InternalServerError("Failed to generate static auth token", token.error()));

  return recordAuthResponse(e, *record, *token, "", Any());
}

}  // namespace qs::apis
