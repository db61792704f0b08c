/*
 * Signs a user in with Instagram from one profile request whose address names the wanted fields.
 * FetchAuthUser maps the answer to an AuthUser and fills a gap in the raw profile from the token
 * answer.
 */
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"

namespace qs::auth {

Instagram::Instagram() {
  displayName_ = "Instagram";
  logo_ = providerLogo("I", "#e1306c");
  order_ = 6;
  pkce_ = true;
  scopes_ = {"instagram_business_basic"};
  authURL_ = "https://www.instagram.com/oauth/authorize";
  tokenURL_ = "https://api.instagram.com/oauth/access_token";
  // The answer holds the fields listed here, so a field that FetchAuthUser reads has to stay in
  // the list. Both "id" and "user_id" are asked for, and the user's Id is taken from "user_id".
  userInfoURL_ =
      "https://graph.instagram.com/me?fields=id,username,account_type,user_id,name,profile_picture_url,"
      "followers_count,follows_count,media_count";
}

std::unique_ptr<Instagram> NewInstagramProvider() { return std::make_unique<Instagram>(); }

// Profile: "user_id", "name", "username", "profile_picture_url"; no
// e-mail. The permissions the token answer lists are kept in RawUser when
// the profile has none of its own.
Result<AuthUser> Instagram::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  std::string id, name, username, picture;
  QS_TRY(profile.node.text("user_id", id));
  QS_TRY(profile.node.text("name", name));
  QS_TRY(profile.node.text("username", username));
  QS_TRY(profile.node.text("profile_picture_url", picture));

  // Has to run before profile.raw is moved into the user below. A "permissions" entry in the
  // profile wins over the token's, and if neither has one the raw data stays as it was.
  if (!profile.raw.contains("permissions")) {
    if (const Any* permissions = token.Extra("permissions")) profile.raw["permissions"] = *permissions;
  }
  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::move(id);
  user.Name = std::move(name);
  user.Username = std::move(username);
  user.AvatarURL = std::move(picture);
  return user;
}

}  // namespace qs::auth
