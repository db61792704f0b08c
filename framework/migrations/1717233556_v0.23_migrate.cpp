// The upgrade of a data directory written by the older schema generation:
// fields kept as a `schema` column with per-type options, administrators in
// `_admins`, the settings (mail templates, OAuth2 providers and token
// settings of every auth collection among them) as one keyed `_params`
// row, external auths with other column names, and logs in `logs.db`.
// A database of the current generation has nothing to convert.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/core/collection_json.h"
#include "framework/core/settings.h"
#include "framework/migrations/initial_schema.h"
#include "framework/migrations/repair_migrations.h"
#include "framework/tools/json/json.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::migrations {

// The conversion calls these only after migrateOldCollections has brought the _collections table
// to its new layout.
Status createMFAsCollection(core::App& app);
Status createOTPsCollection(core::App& app);
Status createExternalAuthsCollection(core::App& app);
Status createAuthOriginsCollection(core::App& app);
Status createSuperusersCollection(core::App& app);

namespace upgrade_detail {

namespace bj = boost::json;

// --- loose value conversion -------------------------------------------

const bj::value* getMapVal(const bj::value* v, std::initializer_list<std::string_view> path) {
  // Follows the keys downwards from v. A null start, a missing key or a step into something that
  // is no object gives null, which the converters below read as a missing value. With
  // {"smtp":{"port":25}} the path smtp, port gives 25, and smtp, port, x gives null. The result
  // points into the document, which has to outlive it.
  for (auto key : path) {
    if (!v || !v->is_object()) return nullptr;
    v = v->as_object().if_contains(key);
  }
  return v;
}

// Gives text for whatever the old data holds: null and missing become empty, 587 becomes "587",
// true becomes "true", and a list or an object becomes its JSON text.
std::string toText(const bj::value* v) {
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "true" : "false";
  if (v->is_int64()) return std::to_string(v->as_int64());
  if (v->is_uint64()) return std::to_string(v->as_uint64());
  if (v->is_double()) {
    auto s = json::formatNumber(v->as_double());
    return s ? *s : std::string();
  }
  return bj::serialize(*v);
}

// Fractions are cut toward zero, so 2.9 gives 2. Text counts only when the whole of it is a
// number: "15" gives 15, while "15px" gives 0. Null, lists and objects give 0 as well.
int64_t toInt64(const bj::value* v) {
  if (!v || v->is_null()) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  if (v->is_string()) {
    const std::string s(v->as_string());
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The test for empty text is needed because strtod reads nothing from it and still leaves end
    // at the terminator.
    return end && *end == '\0' && !s.empty() ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// Text is true only as "1", "t" or "true", in upper or lower case, so "yes" is false. A number
// goes through toInt64, so 2 is true; a list or an object comes out as 0 there and is false.
bool toBool(const bj::value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_string()) {
    const std::string s = textfmt::toLowerAscii(std::string(v->as_string()));
    return s == "1" || s == "t" || s == "true";
  }
  return toInt64(v) != 0;
}

// A missing or empty list is no list (null); a single text is a list of
// one.
bj::value toStrings(const bj::value* v) {
  bj::array out;
  if (v && v->is_array()) {
    // Items are turned into text one by one, so [1,"a"] becomes ["1","a"].
    for (const auto& item : v->as_array()) out.emplace_back(bj::string(toText(&item)));
  } else if (v && v->is_string() && !v->as_string().empty()) {
    out.emplace_back(v->as_string());
  }
  if (out.empty()) return nullptr;
  return out;
}

// Renames the request body in a rule: "@request.data.title" becomes "@request.body.title". A
// missing rule stays missing, because an empty text would change who may pass.
std::optional<std::string> migrateRule(std::optional<std::string> rule) {
  if (!rule) return rule;
  return textfmt::replaceAll(*rule, "@request.data", "@request.body");
}

// Keeps SQL NULL apart from empty text, since the two mean different things in a rule column.
std::optional<std::string> optionalText(const sqldb::Value& v) {
  if (v.isNull()) return std::nullopt;
  return v.toText();
}

// --- field converters ---------------------------------------------------

bj::object baseField(const bj::object& old, bool hiddenFromOld) {
  // Collects the keys that the converted types share. The old id is carried over, so a field can
  // still be recognised by it after the conversion.
  bj::object f;
  f["type"] = bj::string(toText(old.if_contains("type")));
  f["id"] = bj::string(toText(old.if_contains("id")));
  f["name"] = bj::string(toText(old.if_contains("name")));
  f["system"] = toBool(old.if_contains("system"));
  f["required"] = toBool(old.if_contains("required"));
  f["presentable"] = toBool(old.if_contains("presentable"));
  // convertField passes true for text fields only; the other types come out visible whatever the
  // old field says.
  f["hidden"] = hiddenFromOld ? toBool(old.if_contains("hidden")) : false;
  return f;
}

// Used for the bounds of a number field, where a missing bound must stay null: as 0 it would be a
// real limit.
bj::value copyOrNull(const bj::value* v) { return v ? *v : bj::value(nullptr); }

// Flattens one old field: what lay in its nested options moves to the top level, in places under a
// new key. {"type":"number","options":{"noDecimal":true,"min":1}} gets onlyInt true, min 1 and max
// null beside the common keys. A value that is no object, or has a type not handled here, is
// returned as it is.
bj::value convertField(const bj::value& oldValue) {
  if (!oldValue.is_object()) return oldValue;
  const bj::object& old = oldValue.as_object();
  const std::string type = toText(old.if_contains("type"));
  const bj::value* options = old.if_contains("options");
  // Missing options give null for any key, so a field without them gets the empty values of its
  // type.
  auto opt = [&](std::string_view key) { return getMapVal(options, {key}); };

  if (type == "bool") return baseField(old, false);
  if (type == "number") {
    bj::object f = baseField(old, false);
    f["onlyInt"] = toBool(opt("noDecimal"));
    f["min"] = copyOrNull(opt("min"));
    f["max"] = copyOrNull(opt("max"));
    return f;
  }
  if (type == "text") {
    bj::object f = baseField(old, true);
    f["primaryKey"] = toBool(old.if_contains("primaryKey"));
    // A missing length becomes 0 here, unlike the bounds of a number field, which stay null.
    f["min"] = toInt64(opt("min"));
    f["max"] = toInt64(opt("max"));
    f["pattern"] = bj::string(toText(opt("pattern")));
    f["autogeneratePattern"] = bj::string(toText(opt("autogeneratePattern")));
    return f;
  }
  if (type == "email" || type == "url") {
    bj::object f = baseField(old, false);
    f["exceptDomains"] = toStrings(opt("exceptDomains"));
    f["onlyDomains"] = toStrings(opt("onlyDomains"));
    return f;
  }
  if (type == "editor") {
    bj::object f = baseField(old, false);
    f["convertURLs"] = toBool(opt("convertUrls"));
    return f;
  }
  if (type == "date") {
    bj::object f = baseField(old, false);
    f["min"] = bj::string(toText(opt("min")));
    f["max"] = bj::string(toText(opt("max")));
    return f;
  }
  if (type == "json") {
    bj::object f = baseField(old, false);
    f["maxSize"] = toInt64(opt("maxSize"));
    return f;
  }
  if (type == "select") {
    bj::object f = baseField(old, false);
    f["values"] = toStrings(opt("values"));
    f["maxSelect"] = toInt64(opt("maxSelect"));
    return f;
  }
  if (type == "relation") {
    bj::object f = baseField(old, false);
    f["collectionId"] = bj::string(toText(opt("collectionId")));
    f["cascadeDelete"] = toBool(opt("cascadeDelete"));
    f["minSelect"] = toInt64(opt("minSelect"));
    const int64_t maxSelect = toInt64(opt("maxSelect"));
    // A missing, null or zero maximum becomes the largest 32-bit integer, which is no limit in
    // practice, while 5 stays 5. The braces give both branches of the conditional the same type.
    f["maxSelect"] = maxSelect <= 0 ? int64_t{2147483647} : maxSelect;
    return f;
  }
  if (type == "file") {
    bj::object f = baseField(old, false);
    f["maxSelect"] = toInt64(opt("maxSelect"));
    f["maxSize"] = toInt64(opt("maxSize"));
    f["thumbs"] = toStrings(opt("thumbs"));
    f["mimeTypes"] = toStrings(opt("mimeTypes"));
    f["protected"] = toBool(opt("protected"));
    return f;
  }
  return oldValue;
}

// Builds a text field that the old schema did not list, with the same keys convertField writes for
// text. Its id is computed from the type and the name alone, not from the collection.
bj::object textFieldObject(std::string name, bool system, bool hidden, bool required, bool primaryKey, int64_t min,
                           int64_t max, std::string pattern, std::string autogenerate) {
  bj::object f;
  f["type"] = "text";
  f["id"] = bj::string(fieldIdChecksum("text", name));
  f["name"] = bj::string(name);
  f["system"] = system;
  f["hidden"] = hidden;
  f["required"] = required;
  f["presentable"] = false;
  f["primaryKey"] = primaryKey;
  f["min"] = min;
  f["max"] = max;
  f["pattern"] = bj::string(pattern);
  f["autogeneratePattern"] = bj::string(autogenerate);
  return f;
}

// The common part of a field that the old schema did not list. Callers add the keys of the type,
// as autodateField does with onCreate and onUpdate.
bj::object flagField(std::string_view type, std::string name, bool system, bool hidden, bool required) {
  bj::object f;
  f["type"] = bj::string(type);
  f["id"] = bj::string(fieldIdChecksum(type, name));
  f["name"] = bj::string(name);
  f["system"] = system;
  f["hidden"] = hidden;
  f["required"] = required;
  f["presentable"] = false;
  return f;
}

// Both date fields are set on creation; onUpdate is what tells "updated" from "created".
bj::object autodateField(std::string name, bool onUpdate) {
  bj::object f = flagField("autodate", std::move(name), false, false, false);
  f["onCreate"] = true;
  f["onUpdate"] = onUpdate;
  return f;
}

// The six sign-in fields of an old auth collection, in their order.
bj::array authFields(const bj::value* oldOptions) {
  auto opt = [&](std::string_view key) { return getMapVal(oldOptions, {key}); };
  bj::array out;
  bj::object password = flagField("password", "password", true, true, true);
  password["pattern"] = "";
  // The old option of the collection becomes the limit of the field; without that option it is 0.
  password["min"] = toInt64(opt("minPasswordLength"));
  password["max"] = 0;
  password["cost"] = 10;
  out.emplace_back(std::move(password));
  // The generator makes 50 characters, which lies between the limits of 30 and 60.
  out.emplace_back(textFieldObject("tokenKey", true, true, true, false, 30, 60, "", "[a-zA-Z0-9_]{50}"));
  // Whether an e-mail is required was an option of the collection and now belongs to the field.
  bj::object email = flagField("email", "email", true, false, toBool(opt("requireEmail")));
  email["exceptDomains"] = toStrings(opt("exceptEmailDomains"));
  email["onlyDomains"] = toStrings(opt("onlyEmailDomains"));
  out.emplace_back(std::move(email));
  out.emplace_back(flagField("bool", "emailVisibility", true, false, false));
  out.emplace_back(flagField("bool", "verified", true, false, false));
  // Not a system field, unlike the five before it. The generator gives "users" and six digits, 11
  // characters, which fits both the limits of 3 and 150 and the pattern.
  out.emplace_back(textFieldObject("username", false, false, true, false, 3, 150, "^[\\w][\\w\\.\\-]*$", "users[0-9]{6}"));
  return out;
}

// --- auth options -------------------------------------------------------

constexpr std::string_view kProviderKeys[] = {
    "googleAuth",    "facebookAuth",  "githubAuth", "gitlabAuth", "discordAuth", "twitterAuth",  "microsoftAuth",
    "spotifyAuth",   "kakaoAuth",     "twitchAuth", "stravaAuth", "giteeAuth",   "livechatAuth", "giteaAuth",
    "oidcAuth",      "oidc2Auth",     "oidc3Auth",  "appleAuth",  "instagramAuth", "vkAuth",     "yandexAuth",
    "patreonAuth",   "mailcowAuth",   "bitbucketAuth", "planningcenterAuth"};

// Collects the providers switched on in the old settings, in the order of the key table. Those
// settings were shared by the whole app, so each auth collection receives the same list.
std::vector<core::OAuth2ProviderConfig> oldProviders(const bj::value& settings) {
  std::vector<core::OAuth2ProviderConfig> out;
  for (auto key : kProviderKeys) {
    const bj::value* p = getMapVal(&settings, {key});
    if (!toBool(getMapVal(p, {"enabled"}))) continue;
    core::OAuth2ProviderConfig c;
    // Cuts the four letters of "Auth": "googleAuth" gives "google" and "oidc2Auth" gives "oidc2".
    // A key added to the table has to end the same way.
    c.Name = std::string(key.substr(0, key.size() - 4));
    c.ClientId = toText(getMapVal(p, {"clientId"}));
    c.ClientSecret = toText(getMapVal(p, {"clientSecret"}));
    c.AuthURL = toText(getMapVal(p, {"authUrl"}));
    c.TokenURL = toText(getMapVal(p, {"tokenUrl"}));
    c.UserInfoURL = toText(getMapVal(p, {"userApiUrl"}));
    c.DisplayName = toText(getMapVal(p, {"displayName"}));
    // Only a real boolean is taken over; otherwise the value the config starts with stays.
    if (const bj::value* pkce = getMapVal(p, {"pkce"}); pkce && pkce->is_bool()) c.PKCE = pkce->as_bool();
    out.push_back(std::move(c));
  }
  return out;
}

// Lays the old values over a token that already has its own. An empty secret or a duration of 0
// counts as not set and leaves the present value alone.
void overlayToken(core::TokenConfig& token, const bj::value& settings, std::string_view key) {
  const std::string secret = toText(getMapVal(&settings, {key, "secret"}));
  if (!secret.empty()) token.Secret = secret;
  const int64_t duration = toInt64(getMapVal(&settings, {key, "duration"}));
  if (duration != 0) token.Duration = duration;
}

// Lays an old mail template over the present one, with empty parts left alone. The old action URL
// was a separate setting and is now written into the body: "Open {ACTION_URL}" with the URL
// "/confirm" becomes "Open /confirm".
void overlayTemplate(core::EmailTemplate& tmpl, const bj::value& settings, std::string_view key) {
  const std::string subject = toText(getMapVal(&settings, {"meta", key, "subject"}));
  if (!subject.empty()) tmpl.Subject = subject;
  std::string body = toText(getMapVal(&settings, {"meta", key, "body"}));
  const std::string actionURL = toText(getMapVal(&settings, {"meta", key, "actionUrl"}));
  std::string replaced;
  constexpr std::string_view kPlaceholder = "{ACTION_URL}";
  size_t pos = 0;
  while (true) {
    const size_t hit = body.find(kPlaceholder, pos);
    if (hit == std::string::npos) break;
    replaced.append(body, pos, hit - pos);
    replaced += actionURL;
    // The search goes on in the old body behind the placeholder, so an action URL that contains
    // the placeholder itself cannot make the loop endless.
    pos = hit + kPlaceholder.size();
  }
  replaced.append(body, pos, std::string::npos);
  // An empty old body leaves nothing here, and the template keeps its present text.
  if (!replaced.empty()) tmpl.Body = replaced;
}

// Builds the new options of one auth collection from two sources: the app-wide settings for
// tokens, providers and mail templates, and the collection's own old options for rules and sign-in
// methods. What neither of them sets keeps the value of a new auth collection.
Result<std::string> authOptionsJSON(const bj::value& settings, const bj::value* oldOptions) {
  // Serves only as a source of defaults and is not saved, so its name does not reach the database.
  auto fresh = core::NewAuthCollection("migrated_auth_defaults");
  core::CollectionAuthOptions o = *fresh;
  auto opt = [&](std::string_view key) { return getMapVal(oldOptions, {key}); };

  overlayToken(o.AuthToken, settings, "recordAuthToken");
  overlayToken(o.PasswordResetToken, settings, "recordPasswordResetToken");
  overlayToken(o.EmailChangeToken, settings, "recordEmailChangeToken");
  overlayToken(o.VerificationToken, settings, "recordVerificationToken");
  overlayToken(o.FileToken, settings, "recordFileToken");

  // The old switch becomes a rule that users who are not verified fail; without it the rule is
  // empty.
  o.AuthRule = toBool(opt("onlyVerified")) ? "verified=true" : "";
  o.ManageRule = std::nullopt;
  // An empty old rule counts as no rule and stays null. Carried over as empty text it would read
  // as a rule that everyone passes.
  if (const bj::value* rule = opt("manageRule"); rule && rule->is_string() && !rule->as_string().empty()) {
    o.ManageRule = migrateRule(std::string(rule->as_string()));
  }

  o.PasswordAuth.IdentityFields.clear();
  if (toBool(opt("allowEmailAuth"))) o.PasswordAuth.IdentityFields.push_back("email");
  if (toBool(opt("allowUsernameAuth"))) o.PasswordAuth.IdentityFields.push_back("username");
  // With both old switches off no identity field is left, and password sign-in is off as a whole.
  o.PasswordAuth.Enabled = !o.PasswordAuth.IdentityFields.empty();

  o.OAuth2.Providers = oldProviders(settings);
  // The old switch alone is not enough: with no provider enabled in the settings, OAuth2 stays
  // off.
  o.OAuth2.Enabled = toBool(opt("allowOAuth2Auth")) && !o.OAuth2.Providers.empty();
  // Clears the default mapping first, so the username is the only field mapped.
  o.OAuth2.MappedFields = {};
  o.OAuth2.MappedFields.Username = "username";

  overlayTemplate(o.VerificationTemplate, settings, "verificationTemplate");
  overlayTemplate(o.ResetPasswordTemplate, settings, "resetPasswordTemplate");
  overlayTemplate(o.ConfirmEmailChangeTemplate, settings, "confirmEmailChangeTemplate");
  return core::marshalAuthOptionsJSON(o);
}

// --- steps ----------------------------------------------------------------

Result<bj::value> loadOldSettings(core::App& txApp) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  QS_ASSIGN_OR_RETURN(auto row, db->NewQuery("SELECT * FROM {{_params}} WHERE [[key]] = 'settings' LIMIT 1").One());
  const std::string raw = row["value"].toText();
  // Settings stored in plain form parse as an object and are done here. Anything else is taken for
  // encrypted text and goes on to the key.
  if (auto plain = json::parse(raw); plain && plain->is_object()) return *plain;

  const std::string envName = txApp.EncryptionEnv();
  // The app gives the name of an environment variable, and the key is the value of that variable.
  const char* key = envName.empty() ? nullptr : std::getenv(envName.c_str());
  if (!key || !*key) {
    // At this point broken JSON and an encrypted value without its key look the same, so the
    // message names both.
    return fail("invalid settings db data or missing encryption key " + textfmt::quote(envName));
  }
  QS_ASSIGN_OR_RETURN(std::string decrypted, security::Decrypt(raw, key));
  QS_ASSIGN_OR_RETURN(bj::value doc, json::parse(decrypted));
  if (!doc.is_object()) return fail("the decrypted settings are not a JSON object");
  return doc;
}

// Only the names from the table are lowered, so the column has to be passed in lower case. A
// failed lookup counts as a missing column.
bool hasColumn(core::App& txApp, const std::string& table, std::string_view column) {
  auto columns = txApp.TableColumns(table);
  if (!columns) return false;
  for (const auto& c : *columns) {
    if (textfmt::toLowerAscii(c) == column) return true;
  }
  return false;
}

// Converts the collection rows in place. The rows are rewritten with plain SQL while the column is
// still called schema, then the column is renamed, and only then are the collections loaded
// through the app, which works with the new layout.
Status migrateOldCollections(core::App& txApp, const bj::value& settings) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  QS_ASSIGN_OR_RETURN(auto rows, db->NewQuery("SELECT * FROM {{_collections}}").All());
  for (const auto& row : rows) {
    const std::string id = row["id"].toText();
    const std::string name = row["name"].toText();
    const std::string type = row["type"].toText();
    auto oldOptions = json::parse(row["options"].isNull() ? "{}" : row["options"].toText());
    // Options that do not parse count as an empty object, so the lookups give their empty values
    // and the row is still converted.
    const bj::value oldOptionsValue = oldOptions ? *oldOptions : bj::value(bj::object());
    auto oldSchema = json::parse(row["schema"].isNull() ? "[]" : row["schema"].toText());
    auto oldIndexes = json::parse(row["indexes"].isNull() ? "[]" : row["indexes"].toText());

    bj::array fields;
    // The old schema does not list the id, so it is added as the first field. The generator makes
    // exactly the 15 characters that both limits ask for.
    fields.emplace_back(textFieldObject("id", true, false, true, true, 15, 15, "^[a-z0-9]+$", "[a-z0-9]{15}"));
    bj::array indexes;
    std::string options = "{}";

    if (type == "auth") {
      QS_ASSIGN_OR_RETURN(options, authOptionsJSON(settings, &oldOptionsValue));
      for (auto& f : authFields(&oldOptionsValue)) fields.emplace_back(std::move(f));
      // SQLite index names are unique per database, not per table, so the collection id in the
      // name keeps two auth collections apart. NOCASE makes "Ann" and "ann" the same username.
      indexes.emplace_back(bj::string("CREATE UNIQUE INDEX `_" + id + "_username_idx` ON `" + name +
                                      "` (username COLLATE NOCASE)"));
      // The WHERE clause leaves out rows with an empty e-mail; otherwise a second user without an
      // address would break the uniqueness.
      indexes.emplace_back(bj::string("CREATE UNIQUE INDEX `_" + id + "_email_idx` ON `" + name +
                                      "` (`email`) WHERE `email` != ''"));
      indexes.emplace_back(bj::string("CREATE UNIQUE INDEX `_" + id + "_tokenKey_idx` ON `" + name + "` (`tokenKey`)"));
      // The hashes stay in their rows; only the column takes the name of the new password field.
      QS_TRY(db->NewQuery("ALTER TABLE {{" + name + "}} RENAME COLUMN [[passwordHash]] TO [[password]]").Execute());
      for (const char* column : {"lastResetSentAt", "lastVerificationSentAt", "lastLoginAlertSentAt"}) {
        // A column that is not there is no error for the conversion.
        (void)db->NewQuery("ALTER TABLE {{" + name + "}} DROP COLUMN [[" + std::string(column) + "]]").Execute();
      }
    } else if (type == "view") {
      bj::object view;
      // A view keeps only its query, under a new key.
      view["viewQuery"] = bj::string(toText(getMapVal(&oldOptionsValue, {"query"})));
      QS_ASSIGN_OR_RETURN(options, json::marshal(bj::value(std::move(view))));
    }

    if (oldSchema && oldSchema->is_array()) {
      // The converted fields follow the built-in ones, and the date fields come last.
      for (const auto& f : oldSchema->as_array()) fields.emplace_back(convertField(f));
    }
    if (oldIndexes && oldIndexes->is_array()) {
      // The old index statements are kept as they are, behind the ones added for an auth
      // collection.
      for (const auto& idx : oldIndexes->as_array()) indexes.emplace_back(idx);
    }
    const bool isView = type == "view";
    // A view has just the columns its query selects, so it gets a date field only when that column
    // exists. The other types get both.
    if (!isView || hasColumn(txApp, name, "created")) fields.emplace_back(autodateField("created", false));
    if (!isView || hasColumn(txApp, name, "updated")) fields.emplace_back(autodateField("updated", true));

    QS_ASSIGN_OR_RETURN(std::string fieldsText, json::marshal(bj::value(std::move(fields))));
    QS_ASSIGN_OR_RETURN(std::string indexesText, json::marshal(bj::value(std::move(indexes))));
    sqldb::Params params{{"id", id},
                         {"schema", fieldsText},
                         {"indexes", indexesText},
                         {"options", options}};
    const char* rules[] = {"listRule", "viewRule", "createRule", "updateRule", "deleteRule"};
    for (const char* rule : rules) {
      auto migrated = migrateRule(optionalText(row[rule]));
      // A missing rule is bound as SQL NULL and not as empty text.
      params.emplace(rule, migrated ? sqldb::Value(*migrated) : sqldb::Value());
    }
    QS_TRY(db->NewQuery("UPDATE {{_collections}} SET [[schema]] = {:schema}, [[indexes]] = {:indexes}, "
                        "[[options]] = {:options}, [[listRule]] = {:listRule}, [[viewRule]] = {:viewRule}, "
                        "[[createRule]] = {:createRule}, [[updateRule]] = {:updateRule}, "
                        "[[deleteRule]] = {:deleteRule} WHERE [[id]] = {:id}")
                  .Bind(params)
                  .Execute());
  }

  // Has to follow the loop, whose statements write to [[schema]], and precede FindAllCollections,
  // which reads the new layout.
  QS_TRY(db->NewQuery("ALTER TABLE {{_collections}} RENAME COLUMN [[schema]] TO [[fields]]").Execute());

  auto all = txApp.FindAllCollections();
  if (!all) return fail(Error::wrap("failed to retrieve all collections", all.error()));
  for (const auto& c : *all) {
    // The rows were written past the app's own checks, so each converted collection is validated
    // here, and the first failure ends the upgrade with its name.
    if (auto st = txApp.Validate(c); !st) {
      return fail(Error::wrap("migrated collection " + textfmt::quote(c->Name) + " validation failure", st.error()));
    }
  }
  return ok();
}

// Turns the administrators into records of the _superusers collection. The collection is created
// first because it is the target of the copy, and the old admin token settings are laid over its
// options and saved before the rows go in.
Status migrateSuperusers(core::App& txApp, const bj::value& settings) {
  QS_TRY(createSuperusersCollection(txApp));
  QS_ASSIGN_OR_RETURN(auto superusers, txApp.FindCollectionByNameOrId("_superusers"));
  overlayToken(superusers->AuthToken, settings, "adminAuthToken");
  overlayToken(superusers->PasswordResetToken, settings, "adminPasswordResetToken");
  overlayToken(superusers->FileToken, settings, "adminFileToken");
  if (auto st = txApp.Save(superusers); !st) return fail(Error::wrap("failed to migrate token configs", st.error()));

  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  // The password hashes are copied and not computed again, since the plain passwords are not
  // known. The old table gives no verified value, so all of these accounts are marked as verified.
  QS_TRY(db->NewQuery("INSERT INTO {{_superusers}} ([[id]], [[verified]], [[email]], [[password]], [[tokenKey]],  "
                      "[[created]], [[updated]])\n\t\tSELECT [[id]], true, [[email]], [[passwordHash]], [[tokenKey]], "
                      "[[created]], [[updated]] FROM {{_admins}};")
             .Execute());
  QS_TRY(db->NewQuery("DROP TABLE {{_admins}}").Execute());
  return ok();
}

// Moves the settings from the keyed row to the new table. The values come from the document that
// up read at the start, so the renamed table is not read again and is dropped once the save has
// succeeded.
Status migrateSettings(core::App& txApp, const bj::value& old) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  // The new table has the same name and is created without IF NOT EXISTS, so the old one has to be
  // out of the way first.
  QS_TRY(db->NewQuery("ALTER TABLE {{_params}} RENAME TO {{_params_old}}").Execute());
  QS_TRY(createParamsTable(txApp));

  auto settings = txApp.Settings();
  // These three read a path from the old document, with empty text, false or 0 for what is
  // missing. Unlike the token and template overlays, they overwrite the present setting in that
  // case too.
  auto text = [&](std::initializer_list<std::string_view> path) { return toText(getMapVal(&old, path)); };
  auto flag = [&](std::initializer_list<std::string_view> path) { return toBool(getMapVal(&old, path)); };
  auto number = [&](std::initializer_list<std::string_view> path) { return toInt64(getMapVal(&old, path)); };

  settings->Meta.AppName = text({"meta", "appName"});
  std::string appURL = text({"meta", "appUrl"});
  // Cuts one slash at the end; an empty URL has to be ruled out first, since back() needs a
  // character.
  if (!appURL.empty() && appURL.back() == '/') appURL.pop_back();
  settings->Meta.AppURL = appURL;
  settings->Meta.HideControls = flag({"meta", "hideControls"});
  settings->Meta.SenderName = text({"meta", "senderName"});
  settings->Meta.SenderAddress = text({"meta", "senderAddress"});

  settings->Logs.MaxDays = static_cast<int>(number({"logs", "maxDays"}));
  settings->Logs.MinLevel = static_cast<int>(number({"logs", "minLevel"}));
  settings->Logs.LogIP = flag({"logs", "logIp"});

  settings->SMTP.Enabled = flag({"smtp", "enabled"});
  settings->SMTP.Port = number({"smtp", "port"});
  settings->SMTP.Host = text({"smtp", "host"});
  settings->SMTP.Username = text({"smtp", "username"});
  settings->SMTP.Password = text({"smtp", "password"});
  settings->SMTP.AuthMethod = text({"smtp", "authMethod"});
  settings->SMTP.TLS = flag({"smtp", "tls"});
  settings->SMTP.LocalName = text({"smtp", "localName"});

  settings->Backups.Cron = text({"backups", "cron"});
  settings->Backups.CronMaxKeep = number({"backups", "cronMaxKeep"});
  // The same block lies at two depths, under backups, s3 and under s3, so the prefix is a
  // parameter and each key is added to it.
  auto s3 = [&](std::initializer_list<std::string_view> prefix) {
    auto at = [&](std::string_view key) {
      std::vector<std::string_view> path(prefix);
      path.push_back(key);
      const bj::value* v = &old;
      // getMapVal takes an initializer list, which cannot be made from a vector, so the path is
      // walked one key at a time.
      for (auto k : path) v = getMapVal(v, {k});
      return v;
    };
    core::S3Config c;
    c.Enabled = toBool(at("enabled"));
    c.Bucket = toText(at("bucket"));
    c.Region = toText(at("region"));
    c.Endpoint = toText(at("endpoint"));
    c.AccessKey = toText(at("accessKey"));
    c.Secret = toText(at("secret"));
    c.ForcePathStyle = toBool(at("forcePathStyle"));
    return c;
  };
  settings->Backups.S3 = s3({"backups", "s3"});
  settings->S3 = s3({"s3"});

  // The new table is empty, so the save has to insert a row and not update one.
  settings->MarkAsNew();
  QS_TRY(txApp.Save(settings));
  QS_TRY(db->NewQuery("DROP TABLE {{_params_old}}").Execute());
  return ok();
}

// Copies the links between records and outside accounts into a new collection of the same name,
// which is why the old table is renamed first. collectionId and recordId become collectionRef and
// recordRef; the other columns keep their names.
Status migrateExternalAuths(core::App& txApp) {
  QS_ASSIGN_OR_RETURN(auto db, txApp.DB());
  QS_TRY(db->NewQuery("ALTER TABLE {{_externalAuths}} RENAME TO {{_externalAuths_old}}").Execute());
  QS_TRY(createExternalAuthsCollection(txApp));
  QS_TRY(db->NewQuery("INSERT INTO {{_externalAuths}} ([[id]], [[collectionRef]], [[recordRef]], [[provider]], "
                      "[[providerId]], [[created]], [[updated]])\n\t\tSELECT [[id]], [[collectionId]], [[recordId]], "
                      "[[provider]], [[providerId]], [[created]], [[updated]] FROM {{_externalAuths_old}};")
             .Execute());
  QS_TRY(db->NewQuery("DROP TABLE {{_externalAuths_old}}").Execute());
  return ok();
}

// The order of the steps matters. The settings are read first, because the collections and the
// superusers take values from them and migrateSettings later drops their table. The collections
// come next, because the steps after them create and save collections in the new layout.
Status up(core::App& txApp) {
  // The conversion creates both tables, so finding the two together means that there is nothing
  // left to convert.
  if (txApp.HasTable("_mfas") && txApp.HasTable("_authOrigins")) return ok();

  auto settings = loadOldSettings(txApp);
  if (!settings) return fail(Error::wrap("failed to fetch old settings", settings.error()));
  QS_TRY(migrateOldCollections(txApp, *settings));
  if (auto st = migrateSuperusers(txApp, *settings); !st) {
    return fail(Error::wrap("failed to migrate admins->superusers", st.error()));
  }
  if (auto st = migrateSettings(txApp, *settings); !st) return fail(Error::wrap("failed to migrate settings", st.error()));
  if (auto st = migrateExternalAuths(txApp); !st) {
    return fail(Error::wrap("failed to migrate externalAuths", st.error()));
  }
  if (auto st = createMFAsCollection(txApp); !st) return fail(Error::wrap("failed to create mfas collection", st.error()));
  if (auto st = createOTPsCollection(txApp); !st) return fail(Error::wrap("failed to create otps collection", st.error()));
  if (auto st = createAuthOriginsCollection(txApp); !st) {
    return fail(Error::wrap("failed to create authOrigins collection", st.error()));
  }

  std::error_code ec;
  // Deleting a file cannot be undone with the database, so it comes after the steps that can still
  // fail. The overload with an error code does not throw, and a file that stays behind is worth a
  // warning only.
  std::filesystem::remove(std::filesystem::path(txApp.DataDir()) / "logs.db", ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    txApp.Logger().Warn("Failed to delete old logs.db file", {{"error", ec.message()}});
  }
  return ok();
}

}  // namespace upgrade_detail

core::Migration upgradeOlderSchemaMigration() {
  // The null in second place means that there is no way down: the old tables are dropped on the
  // way up, so there is nothing to go back to.
  return core::Migration{upgrade_detail::up, nullptr, "1717233556_v0.23_migrate", nullptr};
}

}  // namespace qs::migrations
