// The session routes: mint a session from a bearer token, drop it, and
// answer the front proxy's question for one private page.

#include <cstdlib>

#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/core/serve_event.h"
#include "framework/tools/auth/oauth2_client.h"
#include "framework/tools/json/json.h"
#include "framework/tools/types/any_object.h"
#include "framework/tools/types/json_raw.h"
#include "internal/appsession/appsession.h"
#include "internal/appsession/pages.h"
#include "internal/appsession/policy.h"
#include "internal/appsession/session_cookie.h"
#include "internal/producterror/producterror.h"

namespace tavix::appsession {

namespace {

using qs::core::RequestEvent;

// Just the exact text "1" counts: unset, empty or "true" is false.
bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// Set before anything else on every answer: neither the browser nor a CDN
// may keep a session answer.
void noStore(RequestEvent& e) {
  auto& h = e.Response->ResponseHeader();
  h.Set("Cache-Control", "private, no-store");
  h.Set("Cloudflare-CDN-Cache-Control", "no-store");
}

// JSONRaw marks text that is already JSON, so it goes out as it stands instead of being quoted as
// a string.
qs::Status writeJSON(RequestEvent& e, int status, std::string json) {
  return e.JSON(status, qs::types::makeObject(qs::types::JSONRaw(std::move(json))));
}

qs::Status sessionError(RequestEvent& e, int status, std::string_view code, std::string_view message) {
  return writeJSON(e, status, tavix::producterror::statusBody(status, code, message));
}

bool acceptsHTML(const RequestEvent& e) {
  return e.Request->Headers.Get("Accept").find("text/html") != std::string::npos;
}

// Has three outcomes: a redirect for a browser when the login file holds a usable path, the
// sign-in page when it does not, and JSON for other clients.
qs::Status unauthorized(RequestEvent& e) {
  if (acceptsHTML(e)) {
    e.Response->ResponseHeader().Set("X-Robots-Tag", "noindex");
    if (auto signIn = readSignInPath(e.App->DataDir())) {
      std::string location = *signIn;
      const std::string next = e.Request->Headers.Get("X-Forwarded-Uri");
      // Escaped, so the page's own query stays inside "next": "/private/a b?x=1" becomes
      // "?next=%2Fprivate%2Fa+b%3Fx%3D1". A value that fails the test is dropped and the redirect
      // still goes out.
      if (isSafeNext(next)) location += "?next=" + qs::auth::queryEscape(next);
      return e.Redirect(302, location);
    }
    return e.HTML(401, signInPage());
  }
  return sessionError(e, 401, "no-session", "Sign in to view this page.");
}

qs::Status forbidden(RequestEvent& e) {
  e.Response->ResponseHeader().Set("X-Robots-Tag", "noindex");
  if (acceptsHTML(e)) return e.HTML(403, notAvailablePage());
  return sessionError(e, 403, "not-permitted", "Your account cannot view this page.");
}

qs::Status createSession(RequestEvent& e) {
  noStore(e);
  const std::string token = bearerToken(e.Request->Headers.Get("Authorization"));
  if (token.empty()) return sessionError(e, 401, "missing-token", "A bearer token is required.");

  // Accepts only tokens of type "auth"; a file token of the same user is refused.
  auto record = e.App->FindAuthRecordByToken(token, {"auth"});
  // The lookup can fail or come back without a record. The client gets the same answer for both;
  // the cause goes to the log.
  if (!record || !*record) {
    e.App->Logger().Debug("appsession: session mint rejected",
                          {{"err", record ? qs::Error("no auth record") : record.error()}});
    return sessionError(e, 401, "invalid-token", "The token is not valid.");
  }
  const auto now = std::chrono::system_clock::now();
  // Comes after the lookup because tokenExpiry reads the claims without checking the signature.
  const auto expiry = tokenExpiry(token);
  if (!expiry || *expiry <= now) return sessionError(e, 401, "invalid-token", "The token is not valid.");

  // The cookie carries the token itself, so verifySession can look it up just as the lookup above
  // did.
  e.SetCookie(sessionCookie(token, *expiry, now, viaHTTPS(*e.Request)));

  qs::json::Writer w;
  w.beginObject();
  w.key("expiresAt");
  w.string(formatLocalRFC3339(*expiry));
  w.key("record");
  w.beginObject();
  w.key("id");
  w.string((*record)->Id);
  w.key("collection");
  w.string((*record)->Collection()->Name);
  w.endObject();
  w.endObject();
  return writeJSON(e, 200, w.take());
}

// Looks up no token, so it answers 204 with or without a session.
qs::Status clearSession(RequestEvent& e) {
  noStore(e);
  e.SetCookie(clearedSessionCookie(viaHTTPS(*e.Request)));
  return e.NoContent(204);
}

// Goes from cookie to record to policy to roles and stops at the first check that fails: 401 for a
// missing, rejected or not admitted session, 403 for an unusable policy or a missing role.
qs::Status verifySession(RequestEvent& e) {
  noStore(e);
  const auto cookie = requestCookie(e.Request->Headers, kSessionCookie);
  if (!cookie || cookie->empty()) return unauthorized(e);

  auto found = e.App->FindAuthRecordByToken(*cookie, {"auth"});
  if (!found || !*found) {
    e.App->Logger().Debug("appsession: session cookie rejected",
                          {{"err", found ? qs::Error("no auth record") : found.error()}});
    return unauthorized(e);
  }
  const qs::core::RecordPtr& record = *found;
  const std::string& collection = record->Collection()->Name;

  const policyRead read = readAudiencePolicy(e.App->DataDir());
  if (read.state == policyRead::State::Unusable) {
    // A policy we cannot read may be one that shuts this visitor out: admit
    // nobody until it is mended.
    e.App->Logger().Error("appsession: unusable audience policy, refusing every session", {{"err", read.error}});
    return forbidden(e);
  }

  // Stands when there is no policy file: any valid session passes.
  manifestAudience audience{"signed-in", {}};
  if (read.state == policyRead::State::Policy) {
    // Tested before the page's audience, so a collection left out gets 401 even for a page open to
    // any session.
    if (!collectionAdmitted(read.policy, collection)) {
      e.App->Logger().Warn("appsession: auth collection not admitted by this release", {{"collection", collection}});
      return unauthorized(e);
    }
    audience = audienceFor(read.policy, requestedPath(e.Request->Headers.Get("X-Forwarded-Uri")));
  }

  const std::vector<std::string> roles = recordRoles(record.get());
  if (!satisfiedBy(audience, roles)) {
    qs::Any::List required(audience.roles.begin(), audience.roles.end());
    qs::Any::List held(roles.begin(), roles.end());
    e.App->Logger().Debug("appsession: session does not match the page's audience",
                          {{"kind", audience.kind}, {"required", std::move(required)}, {"held", std::move(held)}});
    return forbidden(e);
  }

  // Set only after all checks have passed, so a refused answer names no visitor.
  auto& h = e.Response->ResponseHeader();
  h.Set("X-Tavix-Auth-Id", record->Id);
  h.Set("X-Tavix-Auth-Collection", collection);
  return e.NoContent(200);
}

}  // namespace

// The variables are read when this is called, not per request; with either at "1" no handler is
// bound and the paths answer 404.
void Register(qs::core::App& app) {
  if (envIsOne("TAVIX_CONTROL") || envIsOne("TAVIX_BACKUP_ONLY")) return;
  app.OnServe().BindFunc([](qs::core::ServeEvent& e) -> qs::Status {
    if (e.Router) {
      e.Router->POST("/api/tavix/session", createSession);
      e.Router->DELETE("/api/tavix/session", clearSession);
      e.Router->GET("/api/tavix/session/verify", verifySession);
    }
    return e.Next();
  });
}

}  // namespace tavix::appsession
