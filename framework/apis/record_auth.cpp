/*
 * Maps the public sign-in, token refresh, confirmation and impersonation routes of auth
 * collections to their handlers, and resolves the collection those routes name. The OAuth2
 * redirect sits directly in the group; the rest hang under a collection path whose {collection}
 * segment findAuthCollection reads back from the request. On each route the bound middleware runs
 * ahead of the handler, so a refused request never reaches it.
 */
#include "framework/apis/record_auth.h"

#include <optional>

#include "framework/apis/guards.h"
#include "framework/apis/oauth2_redirect.h"
#include "framework/apis/rate_limit.h"
#include "framework/apis/record_auth_email_change.h"
#include "framework/apis/record_auth_oauth2.h"
#include "framework/apis/record_auth_otp.h"
#include "framework/apis/record_auth_password_reset.h"
#include "framework/apis/record_auth_verification.h"

namespace qs::apis {

void bindRecordAuthApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& group) {
  (void)app;

  // The OAuth2 redirect relay, directly in the /api group; POST serves
  // providers that post their answer.
  group.GET("/oauth2-redirect", oauth2SubscriptionRedirect).Bind(SkipSuccessActivityLog());
  group.POST("/oauth2-redirect", oauth2SubscriptionRedirect).Bind(SkipSuccessActivityLog());

  auto& sub = group.Group("/collections/{collection}");
  // Each route's rate limit takes the global one's place (same id) and
  // counts under the collection's action labels; a guard runs after it.
  sub.GET("/auth-methods", recordAuthMethods).Bind(collectionPathRateLimit("collection", {"listAuthMethods"}));
  sub.POST("/auth-refresh", recordAuthRefresh)
      .Bind(collectionPathRateLimit("collection", {"authRefresh"}), RequireSameCollectionContextAuth(""));
  // The password, OAuth2 and OTP sign-ins also share the label "auth", next to the one of their
  // own; the request, confirm and refresh routes carry just their own label.
  sub.POST("/auth-with-password", recordAuthWithPassword)
      .Bind(collectionPathRateLimit("collection", {"authWithPassword", "auth"}));

  sub.POST("/auth-with-oauth2", recordAuthWithOAuth2)
      .Bind(collectionPathRateLimit("collection", {"authWithOAuth2", "auth"}));
  sub.POST("/request-otp", recordRequestOTP).Bind(collectionPathRateLimit("collection", {"requestOTP"}));
  sub.POST("/auth-with-otp", recordAuthWithOTP)
      .Bind(collectionPathRateLimit("collection", {"authWithOTP", "auth"}));
  sub.POST("/request-password-reset", recordRequestPasswordReset)
      .Bind(collectionPathRateLimit("collection", {"requestPasswordReset"}));
  // The confirm routes bind no auth guard: the token in the request body stands for the requester,
  // who may not be signed in.
  sub.POST("/confirm-password-reset", recordConfirmPasswordReset)
      .Bind(collectionPathRateLimit("collection", {"confirmPasswordReset"}));
  sub.POST("/request-verification", recordRequestVerification)
      .Bind(collectionPathRateLimit("collection", {"requestVerification"}));
  sub.POST("/confirm-verification", recordConfirmVerification)
      .Bind(collectionPathRateLimit("collection", {"confirmVerification"}));
  sub.POST("/request-email-change", recordRequestEmailChange)
      .Bind(collectionPathRateLimit("collection", {"requestEmailChange"}), RequireSameCollectionContextAuth(""));
  sub.POST("/confirm-email-change", recordConfirmEmailChange)
      .Bind(collectionPathRateLimit("collection", {"confirmEmailChange"}));

  // No rate limit of its own: the global one applies.
  sub.POST("/impersonate/{id}", recordAuthImpersonate).Bind(RequireSuperuserAuth());
}

Result<core::CollectionConstPtr> findAuthCollection(core::RequestEvent& e) {
  auto collection = e.App->FindCachedCollectionByNameOrId(e.Request->PathValue("collection"));
  // The order matters: a failed lookup holds no value to dereference, and a null collection must
  // be ruled out before IsAuth is called on it.
  if (!collection || !*collection || !(*collection)->IsAuth()) {
    // Only a failed lookup has a cause to attach; for a null collection or one of another type raw
    // stays empty. The client gets the same 404 in all three cases.
    std::optional<Error> raw;
    if (!collection) raw = collection.error();
    return fail(e.NotFoundError("Missing or invalid auth collection context.", raw));
  }
  return *collection;
}

}  // namespace qs::apis
