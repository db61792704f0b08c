#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/apis/ip_list.h"
#include "framework/apis/record_auth.h"
#include "framework/apis/record_enrich.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/auth_origin.h"
#include "framework/core/base_app.h"
#include "framework/core/mfa.h"
#include "framework/core/record_field_resolver.h"
#include "framework/core/record_mails.h"
#include "framework/core/settings.h"
#include "framework/tools/mailer/background_sender.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/search/filter.h"
#include "framework/tools/security/digest.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/types/date_time.h"

namespace qs::apis {

namespace auth_detail {

// The most comparisons the MFA rule may compile to.
constexpr int kMFARuleMaxExpressions = 200;
// The longest User-Agent kept whole in a fingerprint and an alert.
constexpr size_t kMaxAuthOriginUserAgentBytes = 200;
// A sign-in from a new device keeps this many older origins.
constexpr size_t kKeptOldAuthOrigins = 4;

std::atomic<int64_t>& authAlertMailWaitMillis() {
  static std::atomic<int64_t> millis{15000};
  return millis;
}

// The hook events name a mutable collection; the cached one is handed over
// as it is (hook handlers read it, they must not change it).
core::CollectionPtr eventCollection(const core::CollectionConstPtr& collection) {
  return std::const_pointer_cast<core::Collection>(collection);
}

// The "mfaId" of a second sign-in when it comes in the body.
struct MFAIdForm final : router::BindDestination {
  std::string MfaId;
  void DescribeFields(router::FormFields& f) override { f.Field("mfaId", "", MfaId); }
};

std::string firstQueryValue(const router::Request& request, const std::string& key) {
  const auto& query = request.Query();
  auto it = query.find(key);
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

std::vector<std::string> splitExpandParam(const std::string& expand) {
  std::vector<std::string> paths;
  if (expand.empty()) return paths;
  std::string_view rest = expand;
  while (true) {
    const size_t comma = rest.find(',');
    paths.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return paths;
}

void deleteExpiredMFA(core::App& app, const std::shared_ptr<core::MFA>& mfa) {
  if (auto st = app.Delete(mfa); !st) {
    app.Logger().Warn("Failed to delete expired MFA record", {{"error", st.error()}, {"mfaId", mfa->Id()}});
  }
}

// The final step of the enrich hooks for the signed-in record: it sees its
// own e-mail (a superuser every field), and the relations the request asks
// for are expanded under the related collections' view rules.
Status enrichSignedInRecord(core::RequestEvent& e, const std::shared_ptr<core::RequestInfo>& info,
                            const core::RecordPtr& record) {
  if (record->IsSuperuser()) record->Unhide(record->Collection()->Fields.FieldNames());
  record->IgnoreEmailVisibility(true);

  const auto expands = splitExpandParam(firstQueryValue(*e.Request, "expand"));
  if (!expands.empty()) {
    if (auto st = defaultEnrichRecords(e.App, info, {record}, expands); !st) {
      e.App->Logger().Warn("[recordAuthResponse] Failed to expand relations", {{"error", st.error()}});
    }
  }
  return ok();
}

// A single-slot channel for the alert mail's outcome: the first value
// delivered is kept, later ones are dropped, and no sender ever waits.
class AlertMailOutcome {
 public:
  void deliver(Status result) {
    {
      std::lock_guard lock(mu_);
      if (result_) return;
      result_ = std::move(result);
    }
    cv_.notify_all();
  }

  // The delivered outcome, or the time-out error when nothing came within
  // `wait` (which then fills the slot).
  Status take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [this] { return result_.has_value(); })) {
      result_ = fail(Error("auth alert mail send wait timeout reached"));
    }
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Status> result_;  // guarded by mu_
};

// Sends the alert in the background and waits a bounded time for it; a
// mail that outlives the wait still completes on its own.
Status sendAuthAlertWithin(core::AppPtr app, const core::RecordPtr& authRecord, std::string info) {
  // The mail needs no transaction, and may outlive one a hook opened
  // around the sign-in: it goes through the app that owns the database.
  if (auto tx = app->TxInfo()) {
    if (auto parent = tx->parent()) app = std::move(parent);
  }
  auto outcome = std::make_shared<AlertMailOutcome>();
  // The request goes on with its record; the mail reads a copy.
  auto queued = mailer::BackgroundMail().Submit(
      [app, record = authRecord->Clone(), info = std::move(info), outcome] {
        Status st = core::SendRecordAuthAlert(*app, record, info);
        if (!st) app->Logger().Error("Failed to send the new-device alert email", {{"error", st.error()}});
        outcome->deliver(std::move(st));
      });
  if (!queued) {
    app->Logger().Error("Failed to send the new-device alert email", {{"error", queued.error()}});
    return fail(queued.error());
  }
  // Only a few sign-ins wait on mails at once; past them the alert goes
  // out unwatched.
  mailer::MailWaitSlot slot;
  if (!slot) return ok();
  return outcome->take(std::chrono::milliseconds(authAlertMailWaitMillis().load()));
}

// Runs the sign-in's completion once the gate let it through; the answer
// then carries the record as it saved it, and a token made from its new
// token key unless a hook chose the token.
Status completeSignIn(core::RequestEvent& req, core::RecordAuthRequestEvent& ev, const std::string& token,
                      std::string_view firstFactor, const SignInCompletion& onComplete) {
  auto done = onComplete(*req.App, ev.Record, firstFactor);
  if (!done) return fail(req.BadRequestError("Failed to authenticate.", done.error()));
  core::RecordPtr settled = std::move(*done);
  if (!settled) return ok();
  const bool renewed = settled->TokenKey() != ev.Record->TokenKey();
  ev.Record = settled;
  if (renewed && ev.Token == token) {
    auto fresh = settled->NewAuthToken();
    if (!fresh) return fail(req.InternalServerError("Failed to create auth token.", fresh.error()));
    ev.Token = std::move(*fresh);
  }
  return ok();
}

}  // namespace auth_detail

std::chrono::milliseconds setAuthAlertMailWait(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(auth_detail::authAlertMailWaitMillis().exchange(wait.count()));
}

std::string authOriginUserAgent(std::string_view userAgent) {
  if (userAgent.size() <= auth_detail::kMaxAuthOriginUserAgentBytes) return std::string(userAgent);
  std::string cut(userAgent.substr(0, auth_detail::kMaxAuthOriginUserAgentBytes));
  cut += "...";
  return cut;
}

std::string authOriginFingerprint(std::string_view clientIP, std::string_view userAgent) {
  std::string input(clientIP);
  input += authOriginUserAgent(userAgent);
  return security::MD5(input);
}

Status RecordAuthResponse(core::RequestEvent& e, const core::RecordPtr& authRecord, std::string_view authMethod,
                          const Any& meta, const SignInCompletion& onComplete) {
  if (!authRecord) return fail(e.InternalServerError("", Error("missing auth record")));
  auto token = authRecord->NewAuthToken();
  if (!token) return fail(e.InternalServerError("Failed to create auth token.", token.error()));
  return recordAuthResponse(e, authRecord, *token, authMethod, meta, onComplete);
}

Status checkMayAuthenticate(core::RequestEvent& e, core::App& app, const core::RecordPtr& authRecord) {
  if (authRecord->IsSuperuser()) {
    const auto settings = e.App->Settings();
    const std::vector<std::string> allowed = settings ? settings->superuserIPs() : std::vector<std::string>{};
    if (!allowed.empty() && !isIPInList(allowed, e.RealIP())) {
      return fail(e.ForbiddenError("", Error("superuser IP is not whitelisted")));
    }
  }
  QS_ASSIGN_OR_RETURN(auto info, e.RequestInfo());
  // The rule is the record's own collection's, evaluated for the requester
  // (a guest while signing in, the superuser when impersonating).
  auto canAccess = app.CanAccessRecord(*authRecord, *info, authRecord->Collection()->AuthRule);
  if (canAccess && *canAccess) return ok();
  std::optional<Error> err;
  if (!canAccess) err = canAccess.error();
  return fail(firstApiError(
      {err, e.ForbiddenError("The request doesn't satisfy the collection requirements to authenticate.", err)}));
}

Status recordAuthResponse(core::RequestEvent& e, const core::RecordPtr& authRecord, const std::string& token,
                          std::string_view authMethod, const Any& meta, const SignInCompletion& onComplete) {
  if (!authRecord) return fail(e.InternalServerError("", Error("missing auth record")));
  QS_TRY(checkMayAuthenticate(e, *e.App, authRecord));
  const core::CollectionConstPtr collection = authRecord->Collection();

  core::RecordAuthRequestEvent event;
  event.Req = &e;
  event.Collection = auth_detail::eventCollection(collection);
  event.Record = authRecord;
  event.Token = token;
  event.Meta = meta;
  event.AuthMethod = std::string(authMethod);

  return e.App->OnRecordAuthRequest().Trigger(event, [collection, &token, &onComplete](
                                                        core::RecordAuthRequestEvent& ev) -> Status {
    core::RequestEvent& req = *ev.Req;
    // A handler before this step already answered.
    if (req.Written()) return ok();
    if (!ev.Record) return fail(req.InternalServerError("", Error("missing auth record")));

    std::string firstFactor;
    QS_ASSIGN_OR_RETURN(const std::string mfaId, checkMFA(req, ev.Record, ev.AuthMethod, firstFactor));
    if (!mfaId.empty()) {
      QS_TRY(req.JSON(401, Any(Any::Map{{"mfaId", Any(mfaId)}})));
      return fail(ErrMFARequired);
    }
    if (onComplete) QS_TRY(auth_detail::completeSignIn(req, ev, token, firstFactor, onComplete));

    QS_ASSIGN_OR_RETURN(auto info, req.RequestInfo());
    std::shared_ptr<core::RequestInfo> authInfo = info->Clone();
    authInfo->Auth = ev.Record;
    const core::RecordPtr record = ev.Record;
    QS_TRY(triggerRecordEnrichHooks(req.App, authInfo, {record},
                                    [&] { return auth_detail::enrichSignedInRecord(req, authInfo, record); }));

    // Whether to alert is the signed-in collection's choice, whatever a
    // handler put into the event.
    if (!ev.AuthMethod.empty() && collection->AuthAlert.Enabled) {
      if (auto st = authAlert(req, ev.Record); !st) {
        req.App->Logger().Warn("[recordAuthResponse] Failed to send login alert", {{"error", st.error()}});
      }
    }

    // "meta", "record", "token": the map's key order is the answer's.
    Any::Map body{{"record", core::recordToAny(ev.Record)}, {"token", Any(ev.Token)}};
    if (!ev.Meta.isNull()) body.emplace("meta", ev.Meta);
    return execAfterSuccessTx(true, *req.App, [&req, body = Any(std::move(body))] { return req.JSON(200, body); });
  });
}

Result<std::string> checkMFA(core::RequestEvent& e, const core::RecordPtr& authRecord, std::string_view authMethod) {
  std::string completed;
  return checkMFA(e, authRecord, authMethod, completed);
}

Result<std::string> checkMFA(core::RequestEvent& e, const core::RecordPtr& authRecord, std::string_view authMethod,
                             std::string& completedFirstFactor) {
  completedFirstFactor.clear();
  const core::CollectionConstPtr& collection = authRecord->Collection();
  if (!collection->MFA.Enabled || authMethod.empty()) return std::string();

  auto wanted = wantsMFA(e, authRecord);
  if (!wanted) return fail(e.BadRequestError("Failed to authenticate.", Error::wrap("MFA rule failure", wanted.error())));
  if (!*wanted) return std::string();

  auto named = requestMFAId(e);
  if (!named) return fail(e.BadRequestError("Failed to read MFA Id", named.error()));
  const std::string mfaId = std::move(*named);

  // The first factor: remember it and ask for a second one.
  if (mfaId.empty()) {
    auto mfa = core::NewMFA(*e.App);
    mfa->SetCollectionRef(collection->Id);
    mfa->SetRecordRef(authRecord->Id);
    mfa->SetMethod(authMethod);
    if (auto st = e.App->Save(mfa); !st) return fail(e.InternalServerError("Failed to create MFA record", st.error()));
    return mfa->Id();
  }

  // The second factor completes the one the MFA record remembers.
  auto found = e.App->FindMFAById(mfaId);
  if (!found || (*found)->HasExpired(collection->MFA.DurationTime())) {
    std::optional<Error> raw;
    if (found) {
      auth_detail::deleteExpiredMFA(*e.App, *found);
    } else {
      raw = found.error();
    }
    return fail(e.BadRequestError("Invalid or expired MFA session.", raw));
  }
  const std::shared_ptr<core::MFA>& mfa = *found;
  if (mfa->RecordRef() != authRecord->Id || mfa->CollectionRef() != collection->Id) {
    return fail(e.BadRequestError("Invalid MFA session."));
  }
  if (mfa->Method() == authMethod) return fail(e.BadRequestError("A different authentication method is required."));

  // Used up by this sign-in alone: of second factors that present one MFA
  // session together, only the one whose delete removed it completes.
  auto claimed = core::ClaimMFA(*e.App, mfa->Id());
  if (!claimed) {
    return fail(e.BadRequestError("Invalid or expired MFA session.",
                                  Error::wrap("failed to claim the MFA session", claimed.error())));
  }
  if (!*claimed) {
    return fail(e.BadRequestError("Invalid or expired MFA session.", Error("the MFA session was already used")));
  }
  completedFirstFactor = mfa->Method();
  return std::string();
}

Result<std::string> requestMFAId(core::RequestEvent& e) {
  std::string mfaId = auth_detail::firstQueryValue(*e.Request, "mfaId");
  if (!mfaId.empty()) return mfaId;
  auth_detail::MFAIdForm form;
  QS_TRY(e.BindBody(form));
  return std::move(form.MfaId);
}

Result<bool> wantsMFA(core::RequestEvent& e, const core::RecordPtr& authRecord) {
  const core::CollectionConstPtr& collection = authRecord->Collection();
  const std::string& rule = collection->MFA.Rule;
  if (rule.empty()) return true;

  QS_ASSIGN_OR_RETURN(auto info, e.RequestInfo());
  QS_ASSIGN_OR_RETURN(auto query, e.App->RecordQuery(collection));
  query.Select({"(1)"}).AndWhere(sqldb::HashExp({{collection->Name + ".id", sqldb::Value(authRecord->Id)}}));
  auto resolver = core::NewRecordFieldResolver(*e.App, collection, info.get(), true);
  QS_ASSIGN_OR_RETURN(auto expr, search::FilterData(rule).BuildExprWithLimit(resolver, auth_detail::kMFARuleMaxExpressions));
  QS_TRY(resolver.UpdateQuery(query));
  query.AndWhere(expr).Limit(1);

  auto row = query.One();
  if (!row) {
    if (is(row.error(), sqldb::ErrNoRows)) return false;
    return fail(row.error());
  }
  return true;
}

Status authAlert(core::RequestEvent& e, const core::RecordPtr& authRecord) {
  const std::string clientIP = e.RealIP();
  const std::string userAgent = authOriginUserAgent(e.Request->Headers.Get("User-Agent"));
  const std::string fingerprint = authOriginFingerprint(clientIP, userAgent);
  std::string alertInfo = types::NowDateTime().String();
  alertInfo += " - ";
  alertInfo += clientIP;
  alertInfo += ' ';
  alertInfo += userAgent;

  QS_ASSIGN_OR_RETURN(auto origins, e.App->FindAllAuthOriginsByRecord(*authRecord));  // newest first

  for (const auto& known : origins) {
    if (known->Fingerprint() == fingerprint) return e.App->Save(known);
  }

  // The device is claimed before anyone is told: stored first, under the
  // index that keeps one origin per record and fingerprint, so that of
  // sign-ins from one new device that arrive together only the one that
  // stored it alerts, as one after another would.
  auto origin = core::NewAuthOrigin(*e.App);
  origin->SetCollectionRef(authRecord->Collection()->Id);
  origin->SetRecordRef(authRecord->Id);
  origin->SetFingerprint(fingerprint);
  if (auto st = e.App->Save(origin); !st) {
    if (e.App->FindAuthOriginByRecordAndFingerprint(*authRecord, fingerprint)) return ok();
    return st;
  }

  // The very first device is no news; a failed or late mail leaves the
  // device unknown again, so the next sign-in from it alerts again.
  if (!origins.empty() && !authRecord->Email().empty()) {
    if (auto st = auth_detail::sendAuthAlertWithin(e.App, authRecord, std::move(alertInfo)); !st) {
      if (auto removed = e.App->Delete(origin); !removed) {
        e.App->Logger().Warn("Failed to delete the AuthOrigin record of an unsent alert",
                             {{"error", removed.error()}, {"authOriginId", origin->Id()}});
      }
      return st;
    }
  }

  if (origins.size() > auth_detail::kKeptOldAuthOrigins) {
    for (size_t i = origins.size(); i-- > auth_detail::kKeptOldAuthOrigins;) {
      if (auto st = e.App->Delete(origins[i]); !st) {
        e.App->Logger().Warn("Failed to delete old AuthOrigin record",
                             {{"error", st.error()}, {"authOriginId", origins[i]->Id()}});
      }
    }
  }
  return ok();
}

}  // namespace qs::apis
