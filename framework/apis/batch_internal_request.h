#pragma once

// Internal requests: a record create, update, upsert or delete run as a
// sub-request of a request being served, through the same handlers as the
// record routes but without the router (no route middleware runs; the
// handlers' own collection rate limits do). The batch endpoint runs its
// sub-requests this way, and server code (the OAuth2 sign-up) creates
// records on a client's behalf.
//
// A sub-request sees a multipart request whose "@jsonPayload" holds the
// non-file body and whose file parts carry the body's files under their
// keys; it keeps the outer request's protocol, host, peer, TLS state,
// headers, auth record and request values. Its own headers replace the
// outer ones, except "Authorization" and the client-address headers
// (X-Forwarded-For and the settings' trusted-proxy headers), which always
// stay the outer request's: a sub-request runs with the caller's
// credentials and cannot choose its own client IP for the rate limits.

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "framework/apis/record_crud.h"
#include "framework/apis/record_write_stage.h"
#include "framework/core/internal_request.h"
#include "framework/core/record.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/router/http.h"

namespace qs::apis {

// No record action matches the method and URL.
inline constexpr Sentinel ErrUnknownBatchAction{"unknown batch request action"};

// What a sub-request answered; the recorded headers are dropped.
struct InternalRequestResult {
  int Status = 200;
  // The response body as written ("" when nothing was written).
  std::string Body;
};

// What a sub-request takes over from the request it belongs to, copied,
// so that a sub-request still running after that request ended (a batch
// past its timeout) reads nothing of it.
struct InternalRequestBase {
  std::string Proto;
  std::string Host;
  std::string RemoteAddr;
  bool TLS = false;
  router::Header Headers;
  core::RecordPtr Auth;
  Any::Map Values;
  // Canonical names of the headers a sub-request may not replace.
  std::vector<std::string> ProtectedHeaders;
  // The sub-request's Done: set by whoever runs it, to cancel it.
  std::stop_token Done;
};

[[nodiscard]] InternalRequestBase internalRequestBaseOf(core::RequestEvent& event);

// A record action: given the app, the sub-request (which it may change),
// the named groups of its URL match and the continuation that receives
// the written record, the route action to run.
using BatchActionHandlerFunc = std::function<RouteAction(
    const core::AppPtr& app, core::InternalRequest& request, std::map<std::string, std::string>& params,
    RecordFinalizer next)>;

// Runs `request` as a sub-request on `app` (the batch's transaction-bound
// app, or the event's app): the action matching the upper-cased method, a
// blank and the URL (ErrUnknownBatchAction when none does) with its
// response recorded in memory and written at once (not after an enclosing
// transaction), "infoContext" set to `infoContext` ("default" when empty),
// and `next` as the record handler's finalizer. The action's error is
// returned as it is. With a `stage`, the handler's write is staged with
// it (record_write_stage.h): the call returns once the transaction that
// the stage ran it in ended.
[[nodiscard]] Result<InternalRequestResult> runInternalRequest(const core::AppPtr& app,
                                                               const InternalRequestBase& base,
                                                               core::InternalRequest request,
                                                               std::string_view infoContext, RecordFinalizer next,
                                                               WriteStage* stage = nullptr);

// runInternalRequest with the base taken from `event`.
[[nodiscard]] Result<InternalRequestResult> processInternalRequest(const core::AppPtr& app, core::RequestEvent& event,
                                                                   core::InternalRequest request,
                                                                   std::string_view infoContext,
                                                                   RecordFinalizer optFinalizer);

}  // namespace qs::apis
