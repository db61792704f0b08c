#include "framework/apis/record_auth_oauth2.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "framework/apis/batch_internal_request.h"
#include "framework/apis/record_auth.h"
#include "framework/apis/record_auth_verification_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/base_app.h"
#include "framework/core/external_auth.h"
#include "framework/core/field_file.h"
#include "framework/core/field_text.h"
#include "framework/core/internal_request.h"
#include "framework/tools/auth/provider.h"
#include "framework/tools/dbutils/index.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace authflows_detail {

constexpr std::chrono::seconds kOAuth2ProviderCallsTimeout{30};
constexpr std::chrono::seconds kAvatarDownloadTimeout{10};
constexpr size_t kMaxProviderNameChars = 100;

// The body of an OAuth2 sign-in.
struct OAuth2LoginForm final : router::BindDestination {
  Any CreateData;  // values for a record this sign-in creates (an object)
  std::string Provider;
  std::string Code;
  std::string CodeVerifier;
  std::string RedirectURL;
  std::string RedirectUrl;  // older key, used when "redirectURL" is empty

  void DescribeFields(router::FormFields& f) override {
    f.Field("createData", "", CreateData)
        .Field("provider", "", Provider)
        .Field("code", "", Code)
        .Field("codeVerifier", "", CodeVerifier)
        .Field("redirectURL", "", RedirectURL)
        .Field("redirectUrl", "", RedirectUrl);
  }

  [[nodiscard]] Status validate(const core::Collection& collection) const {
    validation::Errors errs;
    validation::setIf(errs, "provider",
                      validation::firstFailure({
                          [&] { return validation::required(Any(Provider)); },
                          [&] { return validation::length(Any(Provider), 0, kMaxProviderNameChars); },
                          [&]() -> std::optional<Error> {
                            if (collection.OAuth2.GetProviderConfig(Provider)) return std::nullopt;
                            return validation::newError("validation_invalid_provider",
                                                        "Provider with name {{.name}} is missing or is not enabled.",
                                                        Any::Map{{"name", Any(Provider)}});
                          },
                      }));
    validation::setIf(errs, "code", validation::required(Any(Code)));
    if (!CreateData.isNull() && !CreateData.isMap()) {
      validation::setIf(errs, "createData", validation::newError("validation_invalid_value", "Must be an object."));
    }
    return validation::toStatus(errs);
  }
};

// The request's context for the provider calls: cancelled with the
// request, and no longer than 30 seconds together.
auth::CallContext providerCallContext(const core::RequestEvent& e) {
  auto ctx = auth::CallContext::withTimeout(kOAuth2ProviderCallsTimeout);
  ctx.stop = e.Request->Done;
  return ctx;
}

// The Apple name the redirect relay kept for this code (Apple sends the
// name only once, with the redirect, never in its profile).
void takeAppleRedirectName(core::RequestEvent& e, std::string_view code, auth::AuthUser& user) {
  const std::string key = std::string(kAppleRedirectNamePrefix) + std::string(code);
  auto& store = rootApp(e.App)->Store();
  auto [value, found] = store.GetOk(key);
  if (found && value.isString()) {
    store.Remove(key);
    user.Name = value.asString();
    return;
  }
  e.App->Logger().Debug("Missing or already removed Apple user's name");
}

// A record's address may count as proven by the provider only when both
// are empty or the provider itself vouched for its address.
bool providerProvesEmail(const auth::AuthUser& user, std::string_view recordEmail) {
  if (recordEmail != user.Email) return false;
  return user.Email.empty() || user.EmailVerified;
}

// Brings an existing record in line with the provider's user; the link
// of step one is dropped (and made anew) when the record was unverified.
// A record the provider proves turns verified here, which ends the
// sessions from before the proof; its password is settled only once the
// sign-in completes (settleProvenAddress), so a provider sign-in that is
// a first factor replaces nothing.
Status updateExistingOAuth2Record(core::App& tx, core::RecordAuthWithOAuth2RequestEvent& ev,
                                  std::shared_ptr<core::ExternalAuth>& link) {
  const core::RecordPtr& record = ev.Record;
  const auth::AuthUser& user = *ev.OAuth2User;
  bool changed = false;
  bool proven = false;
  if (!record->Verified()) {
    QS_TRY(tx.DeleteAllExternalAuthsByRecord(*record));
    link.reset();
  }
  if (record->Email().empty() && !user.Email.empty()) {
    record->SetEmail(user.Email);
    changed = true;
  }
  if (!record->Verified() && providerProvesEmail(user, record->Email())) {
    markAddressProven(*record);
    changed = proven = true;
  }
  if (changed) QS_TRY(tx.Save(record));
  if (proven) QS_TRY(notePasswordAtProof(tx, *record, isSignedInRecord(*ev.Req, *record)));
  return ok();
}

// The avatar of a first sign-in when the collection keeps avatars as
// files; null when there is none to fetch or it could not be had (which
// never fails the sign-in). Fetched before the sign-in's transaction
// opens, so a slow avatar host holds no database lock.
filesystem::FilePtr prefetchOAuth2Avatar(core::App& app, const core::RecordAuthWithOAuth2RequestEvent& ev) {
  const std::string& fieldName = ev.Collection->OAuth2.MappedFields.AvatarURL;
  if (ev.Record || fieldName.empty() || ev.OAuth2User->AvatarURL.empty() || ev.CreateData.contains(fieldName)) {
    return nullptr;
  }
  auto field = ev.Collection->Fields.GetByName(fieldName);
  if (!field || field->Type() != core::kFieldTypeFile) return nullptr;
  auto file = safeFileFromURL(kAvatarDownloadTimeout, ev.OAuth2User->AvatarURL);
  if (!file) {
    app.Logger().Warn("Failed to retrieve OAuth2 avatar", {{"error", file.error()}});
    return nullptr;
  }
  return *file;
}

// The data of the record a first sign-in creates: the client's createData,
// then the provider's values for the mapped fields it leaves unset.
Any::Map newOAuth2RecordData(core::App& tx, core::RecordAuthWithOAuth2RequestEvent& ev,
                             const filesystem::FilePtr& avatar) {
  const core::CollectionConstPtr collection = ev.Collection;
  const auth::AuthUser& user = *ev.OAuth2User;
  Any::Map data = ev.CreateData;
  auto email = data.find("email");
  if (email == data.end() || !email->second.isString() || email->second.asString().empty()) {
    data["email"] = Any(user.Email);
  }
  const auto unset = [&](const std::string& field) { return !field.empty() && !data.contains(field); };
  const core::OAuth2KnownFields& mapped = collection->OAuth2.MappedFields;
  if (unset(mapped.Id)) data[mapped.Id] = Any(user.Id);
  if (unset(mapped.Name)) data[mapped.Name] = Any(user.Name);
  if (unset(mapped.Username) && oldCanAssignUsername(tx, collection, user.Username)) {
    data[mapped.Username] = Any(user.Username);
  }
  if (unset(mapped.AvatarURL) && !user.AvatarURL.empty()) {
    auto field = collection->Fields.GetByName(mapped.AvatarURL);
    if (field && field->Type() == core::kFieldTypeFile) {
      if (avatar) data[mapped.AvatarURL] = filesystem::fileToAny(avatar);
    } else {
      data[mapped.AvatarURL] = Any(user.AvatarURL);
    }
  }
  return data;
}

Status createOAuth2Record(core::App& tx, core::RecordAuthWithOAuth2RequestEvent& ev,
                          const filesystem::FilePtr& avatar) {
  if (ev.Collection->Name == core::kSuperusersCollectionName) {
    return fail("superusers are not allowed to sign-up with OAuth2");
  }
  const Any::Map data = newOAuth2RecordData(tx, ev, avatar);
  QS_ASSIGN_OR_RETURN(ev.Record, sendOAuth2RecordCreateRequest(core::sharedApp(tx), ev, data));
  if (!ev.Record->Verified() && providerProvesEmail(*ev.OAuth2User, ev.Record->Email())) {
    ev.Record->SetVerified(true);
    QS_TRY(tx.Save(ev.Record));
  }
  return ok();
}

// Every write of the sign-in, in one transaction.
Status submitOAuth2SignIn(core::App& tx, core::RecordAuthWithOAuth2RequestEvent& ev,
                          std::shared_ptr<core::ExternalAuth> link, const filesystem::FilePtr& avatar) {
  if (ev.Record) {
    QS_TRY(updateExistingOAuth2Record(tx, ev, link));
  } else {
    QS_TRY(createOAuth2Record(tx, ev, avatar));
  }
  if (link) return ok();
  auto fresh = core::NewExternalAuth(tx);
  fresh->SetCollectionRef(ev.Record->Collection()->Id);
  fresh->SetRecordRef(ev.Record->Id);
  fresh->SetProvider(ev.ProviderName);
  fresh->SetProviderId(ev.OAuth2User->Id);
  if (auto st = tx.Save(fresh); !st) return fail(Error::wrap("failed to save linked rel", st.error()));
  return ok();
}

Result<Any> oauth2Meta(const auth::AuthUser& user, bool isNew) {
  QS_ASSIGN_OR_RETURN(const std::string text, user.MarshalJSON());
  QS_ASSIGN_OR_RETURN(Any meta, json::parseAny(text));
  if (!meta.isMap()) return fail("the OAuth2 user is no JSON object");
  Any::Map fields = meta.asMap();
  fields["isNew"] = Any(isNew);
  return Any(std::move(fields));
}

Status authWithOAuth2Final(core::RecordAuthWithOAuth2RequestEvent& ev, std::shared_ptr<core::ExternalAuth> link) {
  core::RequestEvent& e = *ev.Req;
  if (!ev.OAuth2User) return fail(e.BadRequestError("Failed to fetch OAuth2 user."));
  if (ev.Collection->Name == core::kSuperusersCollectionName && !ev.Record) {
    return fail(
        e.BadRequestError("Failed to authenticate.", Error("superusers are not allowed to sign-up with OAuth2")));
  }
  const filesystem::FilePtr avatar = prefetchOAuth2Avatar(*e.App, ev);
  // Whether the sign-in may go on is asked inside the transaction too, on
  // the records as it leaves them: a refused sign-in stores nothing,
  // neither a new account nor a link. The auth response asks again after.
  auto st = e.App->RunInTransaction([&](core::App& tx) -> Status {
    QS_TRY(submitOAuth2SignIn(tx, ev, link, avatar));
    return checkMayAuthenticate(e, tx, ev.Record);
  });
  if (!st) return fail(firstApiError({st.error(), e.BadRequestError("Failed to authenticate.", st.error())}));
  QS_ASSIGN_OR_RETURN(Any meta, oauth2Meta(*ev.OAuth2User, ev.IsNewRecord));
  // A record that was there before has its password settled once the
  // sign-in completes: when the provider proves its address, and (as ever)
  // when the record is still unverified. A record the sign-in made has no
  // password anyone chose before the proof, and a provider that does not
  // vouch for a verified record's address proves nothing about it.
  const bool settles =
      !ev.IsNewRecord && (!ev.Record->Verified() || providerProvesEmail(*ev.OAuth2User, ev.Record->Email()));
  return RecordAuthResponse(e, ev.Record, kAuthMethodOAuth2, meta,
                            settles ? settleProvenAddress(isSignedInRecord(e, *ev.Record), ev.ProviderName,
                                                          ev.OAuth2User->Id)
                                    : SignInCompletion());
}

// The record the provider's user signs into, and the link that led there
// (null without one); a null record means a first sign-in.
struct OAuth2Match {
  core::RecordPtr record;
  std::shared_ptr<core::ExternalAuth> link;
};

Result<OAuth2Match> findOAuth2Match(core::RequestEvent& e, const core::CollectionConstPtr& collection,
                                    const std::string& providerName, const auth::AuthUser& user,
                                    const core::RecordPtr& signedIn) {
  OAuth2Match match;
  auto link = e.App->FindFirstExternalAuthByExpr(sqldb::HashExp({{"collectionRef", sqldb::Value(collection->Id)},
                                                                 {"provider", sqldb::Value(providerName)},
                                                                 {"providerId", sqldb::Value(user.Id)}}));
  if (!link && !is(link.error(), sqldb::ErrNoRows)) {
    return fail(e.InternalServerError("Failed OAuth2 relation check.", link.error()));
  }
  if (link) {
    match.link = *link;
    QS_ASSIGN_OR_RETURN(match.record, e.App->FindRecordById(collection, (*link)->RecordRef()));
    return match;
  }
  if (signedIn) {
    match.record = signedIn;
    return match;
  }
  if (user.Email.empty()) return match;
  auto byEmail = e.App->FindAuthRecordByEmail(collection, user.Email);
  if (!byEmail) {
    if (is(byEmail.error(), sqldb::ErrNoRows)) return match;
    return fail(e.InternalServerError("Failed OAuth2 auth record check.", byEmail.error()));
  }
  // An address the provider takes as it comes proves nothing: linking by
  // it would let anyone who enters that address at the provider into the
  // record that owns it.
  if (!user.EmailVerified) {
    return fail(e.BadRequestError(
        "Failed to authenticate.",
        Error("the OAuth2 provider did not verify the e-mail address that matches an existing record")));
  }
  match.record = *byEmail;
  return match;
}

}  // namespace authflows_detail

Status recordAuthWithOAuth2(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (!collection->OAuth2.Enabled) {
    return fail(e.ForbiddenError("The collection is not configured to allow OAuth2 authentication."));
  }

  core::RecordPtr signedIn;
  if (e.Auth && e.Auth->Collection()->Id == collection->Id) signedIn = e.Auth;

  e.Set(core::kRequestInfoContextKey, Any(core::kRequestInfoContextOAuth2));

  authflows_detail::OAuth2LoginForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (!form.RedirectUrl.empty() && form.RedirectURL.empty()) {
    e.App->Logger().Warn(
        "[recordAuthWithOAuth2] redirectUrl body param is deprecated and will be removed in the future. Please "
        "replace it with redirectURL.");
    form.RedirectURL = form.RedirectUrl;
  }
  if (auto st = form.validate(*collection); !st) {
    return fail(authflows_detail::invalidForm(e, st.error(), kLoadFailedMessage));
  }

  auto config = collection->OAuth2.GetProviderConfig(form.Provider);
  if (!config) return fail(e.InternalServerError("Missing or invalid provider config."));
  auto made = config->InitProvider();
  if (!made) return fail(e.InternalServerError("Failed to init provider " + form.Provider, made.error()));
  std::shared_ptr<auth::Provider> provider = std::move(*made);
  provider->SetContext(authflows_detail::providerCallContext(e));
  provider->SetRedirectURL(form.RedirectURL);

  auth::Params tokenParams;
  if (provider->PKCE()) tokenParams = auth::PKCETokenParams(form.CodeVerifier);
  auto token = provider->FetchToken(form.Code, tokenParams);
  if (!token) return fail(e.BadRequestError("Failed to fetch OAuth2 token.", token.error()));
  auto fetched = provider->FetchAuthUser(*token);
  if (!fetched) return fail(e.BadRequestError("Failed to fetch OAuth2 user.", fetched.error()));
  auto user = std::make_shared<auth::AuthUser>(std::move(*fetched));

  if (form.Provider == "apple" && user->Name.empty()) authflows_detail::takeAppleRedirectName(e, form.Code, *user);

  QS_ASSIGN_OR_RETURN(auto match, authflows_detail::findOAuth2Match(e, collection, form.Provider, *user, signedIn));

  core::RecordAuthWithOAuth2RequestEvent event;
  event.Req = &e;
  event.Collection = std::const_pointer_cast<core::Collection>(collection);
  event.ProviderName = form.Provider;
  event.ProviderClient = provider;
  event.Record = match.record;
  event.OAuth2User = user;
  if (form.CreateData.isMap()) event.CreateData = form.CreateData.asMap();
  event.IsNewRecord = !match.record;
  return e.App->OnRecordAuthWithOAuth2Request().Trigger(
      event, [link = match.link](core::RecordAuthWithOAuth2RequestEvent& ev) {
        return authflows_detail::authWithOAuth2Final(ev, link);
      });
}

Result<core::RecordPtr> sendOAuth2RecordCreateRequest(const core::AppPtr& app,
                                                     core::RecordAuthWithOAuth2RequestEvent& event,
                                                     const Any::Map& data) {
  core::InternalRequest request;
  request.Method = "POST";
  request.URL = "/api/collections/" + event.Collection->Name + "/records";
  request.Body = data;
  core::RecordPtr created;
  QS_ASSIGN_OR_RETURN(auto result,
                      processInternalRequest(app, *event.Req, std::move(request), core::kRequestInfoContextOAuth2,
                                             [&created](const core::RecordPtr& record) -> Status {
                                               created = record;
                                               return ok();
                                             }));
  if (result.Status != 200 || !created) return fail("failed to create OAuth2 auth record");
  return created;
}

bool oldCanAssignUsername(core::App& app, const core::CollectionConstPtr& collection, std::string_view username) {
  const std::string& fieldName = collection->OAuth2.MappedFields.Username;
  auto field = collection->Fields.GetByName(fieldName);
  if (!field) return false;
  if (auto text = std::dynamic_pointer_cast<const core::TextField>(field)) {
    if (!text->ValidatePlainValue(username)) return false;
  }
  const auto index = dbutils::FindSingleColumnUniqueIndex(collection->Indexes, fieldName);
  if (!index) return true;

  auto query = app.RecordQuery(collection);
  if (!query) return true;
  const std::string column = inflector::Columnify(fieldName);
  if (textfmt::equalFold(index->Columns.front().Collate, "nocase")) {
    query->AndWhere(
        sqldb::NewExp("[[" + column + "]] = {:username} COLLATE NOCASE", {{"username", std::string(username)}}));
  } else {
    query->AndWhere(sqldb::HashExp({{column, std::string(username)}}));
  }
  query->Select({"(1)"}).Limit(1);
  // A failing lookup counts as no record with the name.
  return !query->One();
}

}  // namespace qs::apis
