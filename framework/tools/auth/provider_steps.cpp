/*
 * Holds the steps that the provider classes share: loading and decoding a profile, drawing a logo,
 * and settling whether an e-mail is verified.
 */
#include "framework/tools/auth/provider_steps.h"

#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time_forms.h"

namespace qs::auth {

// Calls FetchRawUserInfo through the Provider reference, so a provider's own override supplies the
// text to decode.
Result<DecodedProfile> fetchProfile(const Provider& provider, const Token& token) {
  QS_ASSIGN_OR_RETURN(std::string raw, provider.FetchRawUserInfo(token));
  return decodeProfile(raw);
}

// The circle of radius 16 fills the 32 by 32 box. The initial is escaped, but color is inserted as
// it stands, so pass a plain colour such as "#24292f".
std::string providerLogo(std::string_view initial, std::string_view color) {
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\" width=\"32\" height=\"32\">"
      "<circle cx=\"16\" cy=\"16\" r=\"16\" fill=\"";
  svg += color;
  svg += "\"/><text x=\"16\" y=\"21.5\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"16\" "
         "font-weight=\"bold\" fill=\"#fff\">";
  svg += textfmt::escapeHTML(initial);
  svg += "</text></svg>";
  return svg;
}

// An empty optional means that no address was found or the list was refused; a failed request is
// an error instead.
Result<std::optional<std::string>> fetchVerifiedPrimaryEmail(TokenClient& client, std::string url) {
  HttpRequest req;
  req.method = "GET";
  req.url = std::move(url);
  QS_ASSIGN_OR_RETURN(HttpResponse res, client.Do(std::move(req)));
  // Without the e-mail scope the list is refused; the user still signs in.
  if (res.status == 401 || res.status == 403 || res.status == 404) return std::optional<std::string>();
  QS_ASSIGN_OR_RETURN(ProfileNode doc, ProfileNode::parse(res.body));
  QS_ASSIGN_OR_RETURN(std::vector<ProfileNode> entries, doc.list(""));
  // The whole list is decoded before it is searched, so a malformed entry
  // fails wherever it stands.
  std::optional<std::string> found;
  for (const ProfileNode& entry : entries) {
    std::string email;
    bool verified = false;
    bool primary = false;
    QS_TRY(entry.text("email", email));
    QS_TRY(entry.boolean("verified", verified));
    QS_TRY(entry.boolean("primary", primary));
    // The first entry with both flags wins; later ones are ignored.
    if (verified && primary && !found) found = std::move(email);
  }
  return found;
}

// Text that does not parse counts as not set.
bool isSetRFC3339Time(std::string_view text) {
  const std::optional<types::DateTime> t = types::detail::parseDateTimeForm(2, text);
  return t && !t->IsZero();
}

}  // namespace qs::auth
