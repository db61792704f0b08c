#pragma once

// Sign-in with an account at an OAuth2 provider: the authorisation code
// is exchanged for a token, the provider's user is found linked to a
// record (or matched to one by an address the provider verified, or to
// the record already signed in), or a record is created through the
// ordinary record-create request; the provider account is linked and the
// answer is the auth response with the provider's user as "meta".

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/core/request_events.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"
#include "framework/tools/filesystem/file.h"

namespace qs::apis {

// Where a sign-in finds the Apple user name that the redirect relay kept
// for its code: this prefix and the code.
inline constexpr std::string_view kAppleRedirectNamePrefix = "@redirect_name_";

// POST /api/collections/{collection}/auth-with-oauth2.
[[nodiscard]] Status recordAuthWithOAuth2(core::RequestEvent& e);

// Creates the record of a first OAuth2 sign-in through the record-create
// request (its create rule, validation and hooks, request context
// "oauth2") on `app`, the sign-in's transaction.
[[nodiscard]] Result<core::RecordPtr> sendOAuth2RecordCreateRequest(const core::AppPtr& app,
                                                                   core::RecordAuthWithOAuth2RequestEvent& event,
                                                                   const Any::Map& data);

// Whether a new record may take the provider's user name: the mapped
// field exists, accepts the name by its own rules, and no record holds the
// name under the field's single-column unique index.
[[nodiscard]] bool oldCanAssignUsername(core::App& app, const core::CollectionConstPtr& collection,
                                        std::string_view username);

// The largest avatar the sign-up downloads; a longer one is refused, not cut.
inline constexpr size_t kMaxAvatarBytes = 33554432;
// The most redirects an avatar download follows.
inline constexpr long kMaxAvatarRedirects = 5;

// Downloads an avatar within `timeout`. Every connection (redirects
// included) goes only to an address that, after name resolution, is
// neither loopback, unspecified, private (10/8, 172.16/12, 192.168/16,
// 100.64/10, fc00::/7), link-local nor multicast; an IPv4-mapped IPv6
// address is judged as its IPv4 address. Fails for such an address
// ("address %q is invalid or resolve to disallowed IP"), a status outside
// 200..399, an empty body or one over kMaxAvatarBytes. The file is named
// after the URL's last path segment.
[[nodiscard]] Result<filesystem::FilePtr> safeFileFromURL(std::chrono::milliseconds timeout, std::string_view url);

// Whether an avatar download may connect to the IP address (text form).
[[nodiscard]] bool isAllowedAvatarAddress(std::string_view ip);
// Replaces the address check of avatar downloads (tests serve avatars from
// loopback); returns the previous one. An empty function restores the
// default.
using AvatarAddressPolicy = std::function<bool(std::string_view ip)>;
AvatarAddressPolicy setAvatarAddressPolicy(AvatarAddressPolicy policy);

}  // namespace qs::apis
