/*
 * Sends the event's token as JSON, but fails first when the event carries no request, because both
 * the app and the response are reached through it.
 */
#include "framework/apis/file_token_response.h"

#include "framework/apis/response_helpers.h"
#include "framework/core/app.h"
#include "framework/core/request_event.h"

namespace qs::apis {

Status respondWithFileToken(core::FileTokenRequestEvent& e) {
  if (e.Req == nullptr) return fail("missing request event");
  return execAfterSuccessTx(true, *e.Req->App,
                            [&e]() -> Status { return e.Req->JSON(200, Any(Any::Map{{"token", Any(e.Token)}})); });
}

}  // namespace qs::apis
