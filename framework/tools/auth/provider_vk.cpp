/*
 * Builds an AuthUser from two sources: the first entry of VK's "response" list and the extra
 * fields of the token answer, where the e-mail is found.
 */
#include "framework/tools/auth/id_token.h"
#include "framework/tools/auth/provider_steps.h"
#include "framework/tools/auth/providers.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::auth {

VK::VK() {
  displayName_ = "ВКонтакте";
  logo_ = providerLogo("V", "#0077ff");
  order_ = 15;
  pkce_ = false;
  scopes_ = {"email"};
  authURL_ = "https://oauth.vk.com/authorize";
  tokenURL_ = "https://oauth.vk.com/access_token";
  userInfoURL_ = "https://api.vk.com/method/users.get?fields=photo_max,screen_name&v=5.131";
}

std::unique_ptr<VK> NewVKProvider() { return std::make_unique<VK>(); }

// Profile: the first entry of "response" with "id" (integer),
// "first_name", "last_name", "screen_name", "photo_max". The e-mail comes
// with the token answer (its "email"), not with the profile.
Result<AuthUser> VK::FetchAuthUser(const Token& token) const {
  QS_ASSIGN_OR_RETURN(DecodedProfile profile, fetchProfile(*this, token));
  QS_ASSIGN_OR_RETURN(std::vector<ProfileNode> entries, profile.node.list("response"));
  int64_t id = 0;
  std::string first, last, screen, photo;
  // Each entry is decoded into locals and the first is kept, so a later entry with a field of the
  // wrong kind still fails the call.
  for (size_t i = 0; i < entries.size(); ++i) {
    int64_t eid = 0;
    std::string efirst, elast, escreen, ephoto;
    QS_TRY(entries[i].integer("id", eid));
    QS_TRY(entries[i].text("first_name", efirst));
    QS_TRY(entries[i].text("last_name", elast));
    QS_TRY(entries[i].text("screen_name", escreen));
    QS_TRY(entries[i].text("photo_max", ephoto));
    if (i == 0) {
      id = eid;
      first = std::move(efirst);
      last = std::move(elast);
      screen = std::move(escreen);
      photo = std::move(ephoto);
    }
  }
  // Without this check an empty list would sign in a user with the id "0".
  if (entries.empty()) return fail("missing response entry");

  AuthUser user = newAuthUser(token, std::move(profile.raw));
  user.Id = std::to_string(id);
  std::string full = first;
  full += ' ';
  full += last;
  // Trimming removes the blank left by a missing part: "Ivan" and "" join to "Ivan " and become
  // "Ivan", and two empty names give an empty name.
  user.Name = std::string(textfmt::trimSpace(full));
  user.Username = std::move(screen);
  user.AvatarURL = std::move(photo);
  // A token answer without "email" leaves the address unset, and a present one does not set
  // EmailVerified.
  if (const Any* email = token.Extra("email")) user.Email = looseText(email);
  return user;
}

}  // namespace qs::auth
