#include "internal/control/signup.h"

#include <chrono>
#include <cstdlib>

#include "framework/apis/record_auth_password_reset.h"
#include "framework/apis/request_transaction.h"
#include "framework/core/collection.h"
#include "framework/core/request_events.h"
#include "framework/core/request_event.h"
#include "framework/core/serve_event.h"
#include "framework/core/settings.h"
#include "framework/tools/mailer/background_sender.h"
#include "framework/tools/mailer/mailer.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"
#include "internal/control/schema_steps.h"

namespace tavix::control {

namespace signup_detail {

std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

bool superuserRequest(const qs::core::RecordRequestEvent& e) { return e.Req && e.Req->HasSuperuserAuth(); }

}  // namespace signup_detail

void resetPublicSignupPrivileges(qs::core::Record& account, bool oauth2) {
  account.Set("role", "customer");
  if (!oauth2) account.Set("verified", false);
  account.Set("suspended", false);
  account.Set("suspendedAt", "");
  account.Set("suspendedReason", "");
  for (const char* quota : {"quotaApps", "quotaDbBytes", "quotaCronsPerApp", "quotaFunctionsPerApp",
                            "quotaFunctionConcurrency", "quotaFunctionQueueRows", "quotaFunctionQueueBytes",
                            "quotaRollbackDepth"}) {
    account.Set(quota, 0);
  }
  account.Set("quotaTestEnv", false);
  account.Set("quotaCustomDomains", 0);
  account.Set("quotaRelay", 0);
  account.Set("stripeCustomerId", "");
  account.Set("subscriptionStatus", "");
  account.Set("planTier", "");
  for (const char* map : {"appTierCapacity", "appTierSelectionDueAt", "appTierSelectionEpisodeDueAt",
                          "appTierSelectionEpisodePeriodEnd", "builderTierBilling"}) {
    account.Set(map, qs::Any(qs::Any::Map{}));
  }
  account.Set("currentPeriodEnd", "");
  account.Set("planBillingState", "");
  account.Set("planCancelAtPeriodEnd", false);
  account.Set("planPeriodEnd", "");
  account.Set("planGraceEndsAt", "");
  account.Set("appSelectionDueAt", "");
  account.Set("relayMonthlyCents", 0);
}

void resetPublicWaitlistInvitation(qs::core::Record& entry) {
  entry.Set("invited", false);
  entry.Set("invitedAt", "");
}

qs::core::RecordPtr findWaitlistEntry(qs::core::App& app, std::string_view email, bool invitedOnly) {
  if (email.empty()) return nullptr;
  auto waitlist = app.FindCachedCollectionByNameOrId("waitlist");
  if (!waitlist) return nullptr;
  std::string condition = "[[email]] = {:email} COLLATE NOCASE";
  if (invitedOnly) condition += " AND [[invited]] = TRUE";
  auto found = app.FindAllRecords(*waitlist, {qs::sqldb::NewExp(condition, {{"email", qs::sqldb::Value(std::string(email))}})});
  if (!found || found->empty()) return nullptr;
  return found->front();
}

namespace signup_detail {

// The accounts of an address in any letter case.
qs::Result<std::vector<qs::core::RecordPtr>> accountsOf(qs::core::App& app, std::string_view email) {
  auto users = app.FindCachedCollectionByNameOrId("users");
  if (!users) return qs::fail(users.error());
  return app.FindAllRecords(*users, {qs::sqldb::NewExp("[[email]] = {:email} COLLATE NOCASE",
                                                       {{"email", qs::sqldb::Value(std::string(email))}})});
}

// An account whose maker never showed they own its address: not
// verified, and not an operator's.
bool unproven(const qs::core::Record& account) {
  return !account.GetBool("verified") && account.GetString("role") != "admin";
}

// The create refused as the e-mail field refuses an address it cannot take.
qs::Error invalidAddress(const qs::core::RecordRequestEvent& e, qs::Error fieldError) {
  qs::validation::Errors errs;
  errs.set("email", std::move(fieldError));
  return e.Req->BadRequestError("Failed to create record", qs::validation::toStatus(errs).error());
}

// The answer for an address that has an account: the one the unique
// index on the address gives.
qs::Error addressTaken(const qs::core::RecordRequestEvent& e) {
  return invalidAddress(e, qs::validation::newError("validation_not_unique", "Value must be unique"));
}

qs::Error inviteOnly(const qs::core::RecordRequestEvent& e) {
  return e.Req->ForbiddenError(
      "Signups are invite-only right now \u2014 you're on the waitlist and we'll email your invite.");
}

// A public sign-up goes ahead only for an address that has no account in
// any letter case (one mailbox, one account), checked in the transaction
// that creates it, so of sign-ups that arrive together one is made. A
// sign-up never removes an account: one of the address that is still
// unproven may be its owner's, waiting on its link, and stays with its
// links. The sign-up is refused as for a taken address, and that account
// is mailed a password reset link (under the reset's resend guard), so an
// owner facing someone else's pending account gets in within minutes:
// the reset proves the address and replaces whatever password the
// account's maker chose. While sign-up is closed, the invitation is
// looked up again in the same transaction, so one spent in the meantime
// admits nobody.
qs::Status publicSignup(qs::core::RecordRequestEvent& e, const std::string& email, bool invitedOnly) {
  std::vector<qs::core::RecordPtr> pending;
  qs::Status st = qs::apis::inRequestTransaction(*e.Req, [&](qs::core::App& tx) -> qs::Status {
    if (invitedOnly && !findWaitlistEntry(tx, email, true)) return qs::fail(inviteOnly(e));
    if (!email.empty()) {
      QS_ASSIGN_OR_RETURN(auto existing, accountsOf(tx, email));
      if (!existing.empty()) {
        for (const auto& account : existing) {
          if (unproven(*account)) pending.push_back(account);
        }
        return qs::fail(addressTaken(e));
      }
    }
    return e.Next();
  });
  for (const auto& account : pending) qs::apis::mailPasswordReset(e.Req->App, *account);
  return st;
}

}  // namespace signup_detail

void hardenSignup(qs::core::App& app, std::shared_ptr<WaitlistCaptureQueue> queue) {
  app.OnRecordCreateRequest({"users"}).BindFunc([queue](qs::core::RecordRequestEvent& e) -> qs::Status {
    if (signup_detail::superuserRequest(e)) return e.Next();
    auto info = e.Req->RequestInfo();
    const bool oauth2 = info && (*info)->Context == qs::core::kRequestInfoContextOAuth2;
    if (!envFlagIsOne("TAVIX_SIGNUP_DISABLED")) {
      resetPublicSignupPrivileges(*e.Record, oauth2);
      return signup_detail::publicSignup(e, std::string(qs::textfmt::trimSpace(e.Record->GetString("email"))),
                                         false);
    }
    std::string email(qs::textfmt::trimSpace(e.Record->GetString("email")));
    if (email.empty() && info) {
      auto body = (*info)->Body.find("email");
      if (body != (*info)->Body.end() && body->second.isString()) {
        email = std::string(qs::textfmt::trimSpace(body->second.asString()));
      }
    }
    // Only an address is looked up or captured: anything else gets the
    // field's own refusal and never reaches the queue, its retries or its
    // log.
    if (auto invalid = qs::validation::isEmail(qs::Any(email))) {
      return qs::fail(signup_detail::invalidAddress(e, std::move(*invalid)));
    }
    const bool invited = findWaitlistEntry(*e.Req->App, email, true) != nullptr;
    if (!invited) {
      if (!email.empty()) (void)queue->enqueue(email);
      return qs::fail(signup_detail::inviteOnly(e));
    }
    resetPublicSignupPrivileges(*e.Record, oauth2);
    return signup_detail::publicSignup(e, email, true);
  });
}

void hardenWaitlistCreate(qs::core::App& app) {
  app.OnRecordCreateRequest({"waitlist"}).BindFunc([](qs::core::RecordRequestEvent& e) -> qs::Status {
    if (!signup_detail::superuserRequest(e)) resetPublicWaitlistInvitation(*e.Record);
    return e.Next();
  });
}

std::string invitationHTML(std::string_view webAppURL, std::string_view webDomain) {
  std::string html;
  html += R"(<div style="background:#f6f5f2;padding:32px 16px;font-family:-apple-system,Segoe UI,Helvetica,Arial,sans-serif">)";
  html += R"(<div style="max-width:480px;margin:0 auto;background:#ffffff;border:1px solid #e8e5de;border-radius:12px;padding:36px 32px">)";
  html += R"(<div style="font-size:15px;font-weight:bold;letter-spacing:.04em;color:#171410">TAVIX <span style="color:#d9a514">LABS</span></div>)";
  html += R"(<h1 style="font-size:20px;line-height:1.3;color:#171410">You&rsquo;re in.</h1>)";
  html += R"(<p style="font-size:14px;line-height:1.6;color:#5c564a">Your spot is ready — this address is cleared to create a Tavix Cloud account. Sign up with the same email you joined the waitlist with (password or Google).</p>)";
  html += R"(<p><a href=")";
  html += qs::textfmt::escapeHTML(webAppURL);
  html += R"(" style="display:inline-block;background:#d9a514;color:#171410;font-size:14px;font-weight:bold;text-decoration:none;padding:12px 24px;border-radius:8px">Create your account</a></p>)";
  html += R"(<p style="font-size:12px;line-height:1.6;color:#8a8272">If you didn&rsquo;t join the Tavix waitlist, you can safely ignore this email.</p>)";
  html += "</div>";
  html += R"(<div style="font-size:11px;line-height:1.5;color:#a09884;text-align:center;max-width:480px;margin:16px auto 0">Tavix Labs &middot; )";
  html += qs::textfmt::escapeHTML(webDomain);
  html += "</div></div>";
  return html;
}

namespace signup_detail {

// A mail that could not be sent puts the entry back to not invited, so an
// operator sees it and can invite again (which mails again).
void mailInvitation(const qs::core::AppPtr& app, const std::string& entryId, const std::string& email) {
  const auto settings = app->Settings()->snapshot();
  qs::mailer::Message message;
  message.From = {settings.Meta.SenderName, settings.Meta.SenderAddress};
  message.To = {{"", email}};
  message.Subject = "Your Tavix invite is ready";
  message.HTML = invitationHTML(envOr("TAVIX_CONTROL_WEB_URL", "https://tavix.cloud/signup"),
                                envOr("TAVIX_CONTROL_WEB_DOMAIN", "tavix.cloud"));
  auto sent = app->NewMailClient()->Send(message);
  if (sent) return;
  app->Logger().Error("invite email failed",
                     {qs::logger::Attr("email", email), qs::logger::Attr("err", sent.error().message())});
  auto entry = app->FindRecordById("waitlist", entryId);
  if (!entry) return;
  resetPublicWaitlistInvitation(**entry);
  (*entry)->IgnoreUnchangedFields(true);
  if (auto st = app->Save(*entry); !st) {
    app->Logger().Warn("invite email failure could not be recorded",
                       {qs::logger::Attr("email", email), qs::logger::Attr("err", st.error().message())});
  }
}

}  // namespace signup_detail

void sendInviteEmails(qs::core::App& app, InviteDispatch dispatch) {
  if (!dispatch) {
    // The invitation goes out on the background mail sender, never on the
    // request's thread.
    dispatch = [root = &app](std::function<void()> work) {
      if (auto queued = qs::mailer::BackgroundMail().Submit(std::move(work)); !queued) {
        root->Logger().Error("invite email dropped", {qs::logger::Attr("err", queued.error().message())});
      }
    };
  }
  qs::core::App* root = &app;
  app.OnRecordUpdateRequest({"waitlist"}).BindFunc([root, dispatch](qs::core::RecordRequestEvent& e) -> qs::Status {
    // Whether this update invites is decided on the stored entry inside the
    // transaction that saves it: of two updates loaded at once only the
    // first to write finds the entry not yet invited.
    const qs::core::AppPtr outer = e.Req->App;
    bool newlyInvited = false;
    QS_TRY(qs::apis::inRequestTransaction(*e.Req, [&](qs::core::App& tx) -> qs::Status {
      auto stored = tx.FindRecordById("waitlist", e.Record->Id);
      if (!stored && !qs::is(stored.error(), qs::sqldb::ErrNoRows)) return qs::fail(stored.error());
      const bool wasInvited = stored && (*stored)->GetBool("invited");
      QS_TRY(e.Next());
      newlyInvited = !wasInvited && e.Record->GetBool("invited");
      return qs::ok();
    }));
    if (!newlyInvited) return qs::ok();
    const std::string email = e.Record->GetString("email");
    if (email.empty()) return qs::ok();
    // The mail goes out after the request; an update made inside an outer
    // transaction (a batch, the fleet gateway) mails once that commits,
    // through the process's own app, not the finished transaction's.
    const bool nested = outer->IsTransactional();
    qs::core::AppPtr sender = nested ? qs::core::AppPtr(qs::core::AppPtr(), root) : outer;
    auto send = [dispatch, sender, id = e.Record->Id, email] {
      dispatch([sender, id, email] { signup_detail::mailInvitation(sender, id, email); });
    };
    if (!nested) {
      send();
    } else {
      outer->TxInfo()->OnComplete([send](const std::optional<qs::Error>& txErr) -> qs::Status {
        if (!txErr) send();
        return qs::ok();
      });
    }
    return qs::ok();
  });
}

namespace signup_detail {

// Whether this save shows the account owns its address: it is verified
// and was created so, was not verified before, or has just moved to an
// address (a confirmed change proves the new one). An account whose
// stored state is unknown counts as newly verified; redeeming twice is
// harmless.
bool provesAddress(const qs::core::Record& account, bool created) {
  if (!account.GetBool("verified") || account.GetString("email").empty()) return false;
  if (created) return true;
  const qs::core::RecordPtr before = account.Original();
  if (before->LastSavedPK().empty()) return true;
  return !before->GetBool("verified") ||
         !qs::textfmt::equalFoldAscii(before->GetString("email"), account.GetString("email"));
}

// Spends the invitation of a proven address in the transaction of the
// save that proved it. A failure is logged and never undoes the save.
qs::Status redeemOnProof(qs::core::RecordEvent& e, bool created) {
  if (!provesAddress(*e.Record, created)) return e.Next();
  const std::string email = e.Record->GetString("email");
  return qs::apis::inEventTransaction(e, [&](qs::core::App& tx) -> qs::Status {
    QS_TRY(e.Next());
    if (auto entry = findWaitlistEntry(tx, email, false)) {
      if (auto st = tx.Delete(entry); !st) {
        tx.Logger().Warn("waitlist redeem cleanup failed",
                         {qs::logger::Attr("email", email), qs::logger::Attr("err", st.error().message())});
      }
    }
    return qs::ok();
  });
}

}  // namespace signup_detail

void redeemWaitlist(qs::core::App& app) {
  // Every way an account comes to own its address saves it: a confirmed
  // verification, password reset or e-mail change, an OAuth2 or one-time
  // code sign-in, a superuser or the fleet gateway setting `verified`. The
  // save is where the invitation is spent, not the sign-up, which anybody
  // who knows the address can make.
  app.OnRecordCreateExecute({"users"}).BindFunc(
      [](qs::core::RecordEvent& e) { return signup_detail::redeemOnProof(e, true); });
  app.OnRecordUpdateExecute({"users"}).BindFunc(
      [](qs::core::RecordEvent& e) { return signup_detail::redeemOnProof(e, false); });
}

void configureOAuth(qs::core::App& app) {
  app.OnServe().BindFunc([](qs::core::ServeEvent& e) -> qs::Status {
    const std::string clientId = signup_detail::envOr("TAVIX_CONTROL_GOOGLE_CLIENT_ID", "");
    const std::string secret = signup_detail::envOr("TAVIX_CONTROL_GOOGLE_CLIENT_SECRET", "");
    if (clientId.empty() || secret.empty()) return e.Next();
    auto users = e.App->FindCollectionByNameOrId("users");
    if (!users) {
      e.App->Logger().Warn("control oauth: users collection not found",
                           {qs::logger::Attr("err", users.error().message())});
      return e.Next();
    }
    qs::core::OAuth2ProviderConfig google;
    google.Name = "google";
    google.ClientId = clientId;
    google.ClientSecret = secret;
    google.AuthURL = signup_detail::envOr("TAVIX_CONTROL_GOOGLE_AUTH_URL", "");
    google.TokenURL = signup_detail::envOr("TAVIX_CONTROL_GOOGLE_TOKEN_URL", "");
    google.UserInfoURL = signup_detail::envOr("TAVIX_CONTROL_GOOGLE_USERINFO_URL", "");
    auto& oauth = (*users)->OAuth2;
    if (oauth.Enabled) {
      for (const auto& p : oauth.Providers) {
        if (p.Name == "google" && p.ClientId == google.ClientId && p.ClientSecret == google.ClientSecret &&
            p.AuthURL == google.AuthURL && p.TokenURL == google.TokenURL && p.UserInfoURL == google.UserInfoURL) {
          return e.Next();
        }
      }
    }
    std::erase_if(oauth.Providers, [](const auto& p) { return p.Name == "google"; });
    oauth.Providers.push_back(std::move(google));
    oauth.Enabled = true;
    if (auto st = e.App->Save(*users); !st) {
      e.App->Logger().Warn("control oauth: failed to save google provider",
                           {qs::logger::Attr("err", st.error().message())});
    } else {
      e.App->Logger().Info("control oauth: google provider configured");
    }
    return e.Next();
  });
}

}  // namespace tavix::control
