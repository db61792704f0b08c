/*
 * Turns collections and their auth and view options into JSON and reads them back. The write side
 * streams members in a fixed order through one json::Writer, while the read side builds tables of
 * member names and callbacks that json::readObject applies to an incoming object. The decoders
 * read over a copy of the target and assign it only when the whole document was accepted, so
 * stored values can serve as defaults for what the document leaves out. Secrets appear in the
 * separate auth options form but not in the collection form, and the provider and token readers
 * are built around that difference.
 */
#include "framework/core/collection_json.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "framework/core/collection.h"
#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

namespace bj = boost::json;

// --- writing -------------------------------------------------------------------

void writeRule(json::Writer& w, std::string_view key, const std::optional<std::string>& rule) {
  // An unset rule becomes null and an empty rule becomes "", so the two stay distinct in the
  // output.
  w.key(key);
  if (rule) {
    w.string(*rule);
  } else {
    w.null();
  }
}

using json::writeStrings;

void writeTemplate(json::Writer& w, const EmailTemplate& t) {
  w.beginObject();
  w.key("subject");
  w.string(t.Subject);
  w.key("body");
  w.string(t.Body);
  w.endObject();
}

// Writes one complete provider object. Only the free-form extra map can make this fail; the other
// members are plain strings, a flag or null.
Status writeProvider(json::Writer& w, const OAuth2ProviderConfig& p, bool withSecrets) {
  w.beginObject();
  w.key("pkce");
  // PKCE has three states, and null stands for a provider that has not set it.
  if (p.PKCE) {
    w.boolean(*p.PKCE);
  } else {
    w.null();
  }
  w.key("name");
  w.string(p.Name);
  w.key("clientId");
  w.string(p.ClientId);
  // An empty secret leaves the key out even when secrets are wanted, so a reader meets a missing
  // member and not an empty string.
  if (withSecrets && !p.ClientSecret.empty()) {
    w.key("clientSecret");
    w.string(p.ClientSecret);
  }
  w.key("authURL");
  w.string(p.AuthURL);
  w.key("tokenURL");
  w.string(p.TokenURL);
  w.key("userInfoURL");
  w.string(p.UserInfoURL);
  w.key("displayName");
  w.string(p.DisplayName);
  w.key("extra");
  // The flag, not the size of the map, decides: an extra map that is present but empty is written
  // as an object, an absent one as null.
  if (p.hasExtra) {
    QS_TRY(w.value(Any(p.Extra)));
  } else {
    w.null();
  }
  w.endObject();
  return ok();
}

Status writeOAuth2(json::Writer& w, const OAuth2Config& c, bool withSecrets) {
  w.beginObject();
  w.key("providers");
  w.beginArray();
  // The first provider that fails ends the writing with its object and the array still open. The
  // callers pass the error up and drop the writer, so the partial text is not returned.
  for (const auto& p : c.Providers) QS_TRY(writeProvider(w, p, withSecrets));
  w.endArray();
  w.key("mappedFields");
  w.beginObject();
  w.key("id");
  w.string(c.MappedFields.Id);
  w.key("name");
  w.string(c.MappedFields.Name);
  w.key("username");
  w.string(c.MappedFields.Username);
  w.key("avatarURL");
  w.string(c.MappedFields.AvatarURL);
  w.endObject();
  w.key("enabled");
  w.boolean(c.Enabled);
  w.endObject();
  return ok();
}

// Writes the key together with its object. Without secrets a token shrinks to its duration, for
// example {"duration":1800}.
void writeToken(json::Writer& w, std::string_view key, const TokenConfig& t, bool withSecrets) {
  w.key(key);
  w.beginObject();
  if (withSecrets && !t.Secret.empty()) {
    w.key("secret");
    w.string(t.Secret);
  }
  w.key("duration");
  w.integer(t.Duration);
  w.endObject();
}

// The option members, in member order, into an object already begun.
Status writeAuthOptionsMembers(json::Writer& w, const CollectionAuthOptions& o, bool withSecrets) {
  // The names used in this function have to stay in step with appendAuthMembers, which reads the
  // same members back; a name changed on one side only would not survive a round trip.
  writeRule(w, "authRule", o.AuthRule);
  writeRule(w, "manageRule", o.ManageRule);

  w.key("authAlert");
  w.beginObject();
  w.key("enabled");
  w.boolean(o.AuthAlert.Enabled);
  w.key("emailTemplate");
  writeTemplate(w, o.AuthAlert.EmailTemplate);
  w.endObject();

  w.key("oauth2");
  // The only member here that can fail, and the reason this function returns a Status.
  QS_TRY(writeOAuth2(w, o.OAuth2, withSecrets));

  w.key("passwordAuth");
  w.beginObject();
  w.key("enabled");
  w.boolean(o.PasswordAuth.Enabled);
  writeStrings(w, "identityFields", o.PasswordAuth.IdentityFields);
  w.endObject();

  w.key("mfa");
  w.beginObject();
  w.key("enabled");
  w.boolean(o.MFA.Enabled);
  w.key("duration");
  w.integer(o.MFA.Duration);
  w.key("rule");
  w.string(o.MFA.Rule);
  w.endObject();

  w.key("otp");
  w.beginObject();
  w.key("enabled");
  w.boolean(o.OTP.Enabled);
  w.key("duration");
  w.integer(o.OTP.Duration);
  w.key("length");
  w.integer(o.OTP.Length);
  w.key("emailTemplate");
  writeTemplate(w, o.OTP.EmailTemplate);
  w.endObject();

  // The five tokens share one shape, and withSecrets applies to all of them alike.
  writeToken(w, "authToken", o.AuthToken, withSecrets);
  writeToken(w, "passwordResetToken", o.PasswordResetToken, withSecrets);
  writeToken(w, "emailChangeToken", o.EmailChangeToken, withSecrets);
  writeToken(w, "verificationToken", o.VerificationToken, withSecrets);
  writeToken(w, "fileToken", o.FileToken, withSecrets);

  w.key("verificationTemplate");
  writeTemplate(w, o.VerificationTemplate);
  w.key("resetPasswordTemplate");
  writeTemplate(w, o.ResetPasswordTemplate);
  w.key("confirmEmailChangeTemplate");
  writeTemplate(w, o.ConfirmEmailChangeTemplate);
  return ok();
}

// --- reading -------------------------------------------------------------------

using json::cannotRead;
using json::Member;
using json::readBool;
using json::readObject;
using json::readOptBool;
using json::readOptString;
using json::readString;
using json::readStrings;

// Whole numbers only; a decoded dynamic value brings them as doubles.
Status readInt(const bj::value& v, std::string_view field, int64_t& out) {
  return json::readInt(v, field, out, {.type = "int64", .wholeDoubles = true});
}

// The members of an object are added to the map (present entries
// replaced); null empties it and marks it absent.
Status readAnyMap(const bj::value& v, std::string_view field, Any::Map& out, bool& present) {
  if (v.is_null()) {
    out.clear();
    present = false;
    return ok();
  }
  // A wrong type is refused before the map or the flag is touched.
  if (!v.is_object()) return fail(cannotRead(v, field, "map[string]any"));
  for (const auto& member : v.get_object()) {
    // Entries are merged: stored {"a":1,"b":2} read with {"b":3} gives {"a":1,"b":3}. Leaving a
    // key out therefore does not remove it; null clears the whole map.
    out.insert_or_assign(std::string(member.key()), json::toAny(member.value()));
  }
  // Set for an empty object too, which keeps "present but empty" apart from null when the map is
  // written again.
  present = true;
  return ok();
}

Status readDateTime(const bj::value& v, std::string_view field, types::DateTime& out) {
  // Null resets the date to a default-constructed DateTime instead of keeping the earlier one.
  if (v.is_null()) {
    out = types::DateTime();
    return ok();
  }
  if (!v.is_string()) return fail(cannotRead(v, field, "DateTime"));
  const auto& s = v.get_string();
  out = types::DateTime::parse(std::string_view(s.data(), s.size()));
  return ok();
}

Status readTemplate(const bj::value& v, std::string_view field, EmailTemplate& t) {
  // The prefix makes error paths name the full place of the value, such as
  // "otp.emailTemplate.subject". The callbacks refer to this local string, which is fine because
  // readObject runs them before the function returns.
  const std::string p(field);
  return readObject(v, field, "EmailTemplate",
                    {
                        {"subject", [&](const bj::value& x) { return readString(x, p + ".subject", t.Subject); }},
                        {"body", [&](const bj::value& x) { return readString(x, p + ".body", t.Body); }},
                    });
}

// The config passed in may already hold a stored provider, so a member missing from the JSON keeps
// the stored value. Error paths carry no list position: a bad name in any entry is reported as
// "oauth2.providers.name".
Status readProvider(const bj::value& v, OAuth2ProviderConfig& c) {
  const std::string p = "oauth2.providers";
  return readObject(
      v, p, "OAuth2ProviderConfig",
      {
          {"pkce", [&](const bj::value& x) { return readOptBool(x, p + ".pkce", c.PKCE); }},
          {"name", [&](const bj::value& x) { return readString(x, p + ".name", c.Name); }},
          {"clientId", [&](const bj::value& x) { return readString(x, p + ".clientId", c.ClientId); }},
          {"clientSecret", [&](const bj::value& x) { return readString(x, p + ".clientSecret", c.ClientSecret); }},
          {"authURL", [&](const bj::value& x) { return readString(x, p + ".authURL", c.AuthURL); }},
          {"tokenURL", [&](const bj::value& x) { return readString(x, p + ".tokenURL", c.TokenURL); }},
          {"userInfoURL", [&](const bj::value& x) { return readString(x, p + ".userInfoURL", c.UserInfoURL); }},
          {"displayName", [&](const bj::value& x) { return readString(x, p + ".displayName", c.DisplayName); }},
          {"extra", [&](const bj::value& x) { return readAnyMap(x, p + ".extra", c.Extra, c.hasExtra); }},
      });
}

// The name an incoming provider object gives itself, if any.
std::optional<std::string> providerNameOf(const bj::value& item) {
  // Something that is not an object has no name here; the error for it comes later, from
  // readProvider.
  if (!item.is_object()) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& member : item.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    // The key is matched without regard to case, so "Name" counts as well, and the last string
    // match wins. A name that is not a string is passed over, which leaves the item to be matched
    // by position.
    if (textfmt::equalFold(key, "name") && member.value().is_string()) name = std::string(member.value().get_string());
  }
  return name;
}

// Each incoming provider is read over the stored provider of the same name
// (so a client secret the public form left out is kept, and never handed to
// another provider when the list is reordered); an incoming object without
// a name is read over the provider at its position.
Status readProviders(const bj::value& v, std::vector<OAuth2ProviderConfig>& out) {
  // Null removes all stored providers, as an empty array does.
  if (v.is_null()) {
    out.clear();
    return ok();
  }
  if (!v.is_array()) return fail(cannotRead(v, "oauth2.providers", "[]OAuth2ProviderConfig"));
  std::vector<OAuth2ProviderConfig> next;
  // Marks the stored providers already taken, so that one of them, with its secret, cannot serve
  // as the base for two incoming entries.
  std::vector<bool> used(out.size(), false);
  const auto& items = v.get_array();
  for (size_t i = 0; i < items.size(); ++i) {
    // Stays at its defaults when nothing stored matches, so a provider with a new name inherits
    // nothing, not even from the one at its position.
    OAuth2ProviderConfig base;
    if (auto name = providerNameOf(items[i])) {
      // With [a, b] stored and [b, a] incoming, item 0 takes stored entry 1 and item 1 takes
      // stored entry 0, so each keeps its own secret.
      for (size_t j = 0; j < out.size(); ++j) {
        if (!used[j] && out[j].Name == *name) {
          base = out[j];
          used[j] = true;
          break;
        }
      }
    } else if (i < out.size() && !used[i]) {
      // Position counts only if no earlier item took that entry by name. With [a, b] stored and
      // [{"name":"b"}, {}] incoming, item 0 takes b, and item 1 finds index 1 used and starts from
      // defaults.
      base = out[i];
      used[i] = true;
    }
    // On an error the function returns with out not yet replaced, since the entries so far are
    // held in next.
    QS_TRY(readProvider(items[i], base));
    next.push_back(std::move(base));
  }
  // Stored providers that no incoming item matched are dropped here: the array gives the full new
  // list, not additions to it.
  out = std::move(next);
  return ok();
}

// Reads into the existing config, and readProviders relies on that: it needs the stored list still
// in c.Providers to match names against.
Status readOAuth2(const bj::value& v, OAuth2Config& c) {
  return readObject(
      v, "oauth2", "OAuth2Config",
      {
          {"providers", [&](const bj::value& x) { return readProviders(x, c.Providers); }},
          {"mappedFields",
           [&](const bj::value& x) {
             // The mapping is read in place as well, one member at a time, under its own error
             // prefix.
             auto& m = c.MappedFields;
             const std::string p = "oauth2.mappedFields";
             return readObject(
                 x, p, "OAuth2KnownFields",
                 {
                     {"id", [&](const bj::value& y) { return readString(y, p + ".id", m.Id); }},
                     {"name", [&](const bj::value& y) { return readString(y, p + ".name", m.Name); }},
                     {"username", [&](const bj::value& y) { return readString(y, p + ".username", m.Username); }},
                     {"avatarURL", [&](const bj::value& y) { return readString(y, p + ".avatarURL", m.AvatarURL); }},
                 });
           }},
          {"enabled", [&](const bj::value& x) { return readBool(x, "oauth2.enabled", c.Enabled); }},
      });
}

// A token object without a secret keeps the one already in t. The public collection form leaves
// secrets out, so reading it back over the stored collection does not blank them.
Status readToken(const bj::value& v, std::string_view field, TokenConfig& t) {
  const std::string p(field);
  return readObject(v, field, "TokenConfig",
                    {
                        {"secret", [&](const bj::value& x) { return readString(x, p + ".secret", t.Secret); }},
                        {"duration", [&](const bj::value& x) { return readInt(x, p + ".duration", t.Duration); }},
                    });
}

// Adds the auth option readers to a table the caller owns. The callbacks refer to o and write
// straight into it, so o has to live until readObject has used the table; both callers pass a
// local copy that does.
void appendAuthMembers(std::vector<Member>& m, CollectionAuthOptions& o) {
  m.push_back({"authRule", [&](const bj::value& x) { return readOptString(x, "authRule", o.AuthRule); }});
  m.push_back({"manageRule", [&](const bj::value& x) { return readOptString(x, "manageRule", o.ManageRule); }});
  m.push_back({"authAlert", [&](const bj::value& x) {
                 // Nested objects get their own member table, and their error paths are spelled
                 // out in full, such as "authAlert.enabled".
                 auto& a = o.AuthAlert;
                 return readObject(
                     x, "authAlert", "AuthAlertConfig",
                     {
                         {"enabled", [&](const bj::value& y) { return readBool(y, "authAlert.enabled", a.Enabled); }},
                         {"emailTemplate",
                          [&](const bj::value& y) { return readTemplate(y, "authAlert.emailTemplate", a.EmailTemplate); }},
                     });
               }});
  // Passes the stored OAuth2 config on as the base, so its providers can be matched by name.
  m.push_back({"oauth2", [&](const bj::value& x) { return readOAuth2(x, o.OAuth2); }});
  m.push_back({"passwordAuth", [&](const bj::value& x) {
                 auto& a = o.PasswordAuth;
                 return readObject(x, "passwordAuth", "PasswordAuthConfig",
                                   {
                                       {"enabled",
                                        [&](const bj::value& y) { return readBool(y, "passwordAuth.enabled", a.Enabled); }},
                                       {"identityFields",
                                        [&](const bj::value& y) {
                                          return readStrings(y, "passwordAuth.identityFields", a.IdentityFields);
                                        }},
                                   });
               }});
  // The rule here is a plain string, unlike the optional authRule and manageRule, so it has no
  // separate unset state.
  m.push_back({"mfa", [&](const bj::value& x) {
                 auto& a = o.MFA;
                 return readObject(x, "mfa", "MFAConfig",
                                   {
                                       {"enabled", [&](const bj::value& y) { return readBool(y, "mfa.enabled", a.Enabled); }},
                                       {"duration",
                                        [&](const bj::value& y) { return readInt(y, "mfa.duration", a.Duration); }},
                                       {"rule", [&](const bj::value& y) { return readString(y, "mfa.rule", a.Rule); }},
                                   });
               }});
  m.push_back({"otp", [&](const bj::value& x) {
                 auto& a = o.OTP;
                 return readObject(
                     x, "otp", "OTPConfig",
                     {
                         {"enabled", [&](const bj::value& y) { return readBool(y, "otp.enabled", a.Enabled); }},
                         {"duration", [&](const bj::value& y) { return readInt(y, "otp.duration", a.Duration); }},
                         {"length", [&](const bj::value& y) { return readInt(y, "otp.length", a.Length); }},
                         {"emailTemplate",
                          [&](const bj::value& y) { return readTemplate(y, "otp.emailTemplate", a.EmailTemplate); }},
                     });
               }});
  // From here on each token and template passes its own member name as the prefix for error paths.
  m.push_back({"authToken", [&](const bj::value& x) { return readToken(x, "authToken", o.AuthToken); }});
  m.push_back({"passwordResetToken",
               [&](const bj::value& x) { return readToken(x, "passwordResetToken", o.PasswordResetToken); }});
  m.push_back(
      {"emailChangeToken", [&](const bj::value& x) { return readToken(x, "emailChangeToken", o.EmailChangeToken); }});
  m.push_back({"verificationToken",
               [&](const bj::value& x) { return readToken(x, "verificationToken", o.VerificationToken); }});
  m.push_back({"fileToken", [&](const bj::value& x) { return readToken(x, "fileToken", o.FileToken); }});
  m.push_back({"verificationTemplate", [&](const bj::value& x) {
                 return readTemplate(x, "verificationTemplate", o.VerificationTemplate);
               }});
  m.push_back({"resetPasswordTemplate", [&](const bj::value& x) {
                 return readTemplate(x, "resetPasswordTemplate", o.ResetPasswordTemplate);
               }});
  m.push_back({"confirmEmailChangeTemplate", [&](const bj::value& x) {
                 return readTemplate(x, "confirmEmailChangeTemplate", o.ConfirmEmailChangeTemplate);
               }});
}

Status readFields(const bj::value& v, FieldsList& fields) {
  // Null gives an empty field list.
  if (v.is_null()) {
    fields = FieldsList();
    return ok();
  }
  if (!v.is_array()) return fail(cannotRead(v, "fields", "FieldsList"));
  // FieldsList reads from text, so the parsed value is turned back into JSON first. Errors about a
  // single field come from its own reader and not from this function.
  QS_ASSIGN_OR_RETURN(std::string text, json::marshal(v));
  return fields.UnmarshalJSON(text);
}

}  // namespace

// Builds the public form of a collection. The common members are written for all types, then the
// auth options for an auth collection or the query for a view; other types end after "system".
Result<std::string> marshalCollectionJSON(const Collection& c) {
  json::Writer w;
  w.beginObject();
  w.key("id");
  w.string(c.Id);
  writeRule(w, "listRule", c.ListRule);
  writeRule(w, "viewRule", c.ViewRule);
  writeRule(w, "createRule", c.CreateRule);
  writeRule(w, "updateRule", c.UpdateRule);
  writeRule(w, "deleteRule", c.DeleteRule);
  w.key("name");
  w.string(c.Name);
  w.key("type");
  w.string(c.Type);
  w.key("fields");
  // The field list produces its own JSON text, which raw() then places as the value of the key
  // written just before. A failure here returns before the text is used.
  QS_ASSIGN_OR_RETURN(std::string fields, c.Fields.MarshalJSON());
  w.raw(fields);
  writeStrings(w, "indexes", c.Indexes);
  w.key("created");
  w.string(c.Created.String());
  w.key("updated");
  w.string(c.Updated.String());
  w.key("system");
  w.boolean(c.System);
  if (c.IsAuth()) {
    // The false keeps the token secrets and the provider client secrets out of this form.
    QS_TRY(writeAuthOptionsMembers(w, c, false));
  } else if (c.IsView()) {
    w.key("viewQuery");
    w.string(c.ViewQuery);
  }
  w.endObject();
  return w.take();
}

// Writes the auth options as an object of their own, with the non-empty secrets included.
// decodeAuthOptions reads the same member names back.
Result<std::string> marshalAuthOptionsJSON(const CollectionAuthOptions& o) {
  json::Writer w;
  w.beginObject();
  // The helper writes members only, so the braces around them belong to the caller; this lets the
  // collection form place the same members at its top level.
  QS_TRY(writeAuthOptionsMembers(w, o, true));
  w.endObject();
  return w.take();
}

// The counterpart of decodeViewOptions, with the query as the single member.
Result<std::string> marshalViewOptionsJSON(const CollectionViewOptions& o) {
  json::Writer w;
  w.beginObject();
  w.key("viewQuery");
  w.string(o.ViewQuery);
  w.endObject();
  return w.take();
}

// Reads a collection document over an existing collection. The auth options and the view query are
// accepted whatever the type is, so a document may carry members that marshalCollectionJSON would
// not write for that type.
Status decodeCollectionObject(const bj::value& doc, Collection& c) {
  // Every callback below writes into this copy, so it must be declared before the table and stay
  // in place until readObject has returned.
  Collection next = c;
  std::vector<Member> m;
  m.push_back({"id", [&](const bj::value& x) { return readString(x, "id", next.Id); }});
  m.push_back({"listRule", [&](const bj::value& x) { return readOptString(x, "listRule", next.ListRule); }});
  m.push_back({"viewRule", [&](const bj::value& x) { return readOptString(x, "viewRule", next.ViewRule); }});
  m.push_back({"createRule", [&](const bj::value& x) { return readOptString(x, "createRule", next.CreateRule); }});
  m.push_back({"updateRule", [&](const bj::value& x) { return readOptString(x, "updateRule", next.UpdateRule); }});
  m.push_back({"deleteRule", [&](const bj::value& x) { return readOptString(x, "deleteRule", next.DeleteRule); }});
  m.push_back({"name", [&](const bj::value& x) { return readString(x, "name", next.Name); }});
  m.push_back({"type", [&](const bj::value& x) { return readString(x, "type", next.Type); }});
  m.push_back({"fields", [&](const bj::value& x) { return readFields(x, next.Fields); }});
  m.push_back({"indexes", [&](const bj::value& x) { return readStrings(x, "indexes", next.Indexes); }});
  m.push_back({"created", [&](const bj::value& x) { return readDateTime(x, "created", next.Created); }});
  m.push_back({"updated", [&](const bj::value& x) { return readDateTime(x, "updated", next.Updated); }});
  m.push_back({"system", [&](const bj::value& x) { return readBool(x, "system", next.System); }});
  // The auth members sit beside "id" and "name" at the top level of the document, not in a nested
  // object, so they join the same table.
  appendAuthMembers(m, next);
  m.push_back({"viewQuery", [&](const bj::value& x) { return readString(x, "viewQuery", next.ViewQuery); }});
  // An error leaves the function here, before c is assigned, even if earlier members were already
  // read into the copy.
  QS_TRY(readObject(doc, "collection", "Collection", m));
  c = std::move(next);
  return ok();
}

// Reads the separate auth options object with the same member table that the collection document
// uses, so the two forms accept the same names.
Status decodeAuthOptions(const bj::value& doc, CollectionAuthOptions& o) {
  // Starting from the current options gives readProviders the stored list to match against.
  CollectionAuthOptions next = o;
  std::vector<Member> m;
  appendAuthMembers(m, next);
  QS_TRY(readObject(doc, "options", "collectionAuthOptions", m));
  o = std::move(next);
  return ok();
}

// Follows the same pattern with a single member: read into a copy, then assign it once the whole
// object has been accepted.
Status decodeViewOptions(const bj::value& doc, CollectionViewOptions& o) {
  CollectionViewOptions next = o;
  QS_TRY(readObject(doc, "options", "collectionViewOptions",
                    {{"viewQuery", [&](const bj::value& x) { return readString(x, "viewQuery", next.ViewQuery); }}}));
  o = std::move(next);
  return ok();
}

}  // namespace qs::core
