/*
 * Writes an AuthUser as one JSON object with a fixed key order; MarshalJSON runs the same writer
 * and returns the finished text.
 */
#include "framework/tools/auth/provider.h"

#include "framework/tools/json/json.h"

namespace qs::auth {

Status AuthUser::WriteJSON(json::Writer& w) const {
  w.beginObject();
  w.key("expiry");
  w.string(Expiry.String());
  w.key("rawUser");
  // A raw profile that cannot be written ends the method with the object still open, so the
  // writer's content is unusable after an error.
  QS_TRY(w.value(Any(RawUser)));
  w.key("id");
  w.string(Id);
  w.key("name");
  w.string(Name);
  w.key("username");
  w.string(Username);
  w.key("avatarURL");
  w.string(AvatarURL);
  w.key("accessToken");
  w.string(AccessToken);
  w.key("refreshToken");
  w.string(RefreshToken);
  w.key("email");
  w.string(Email);
  // The older key carries the current avatar, whatever AvatarUrl holds.
  w.key("avatarUrl");
  w.string(AvatarURL);
  w.endObject();
  return ok();
}

Result<std::string> AuthUser::MarshalJSON() const {
  json::Writer w;
  QS_TRY(WriteJSON(w));
  return w.take();
}

}  // namespace qs::auth
