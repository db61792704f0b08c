#include "framework/apis/record_auth_otp.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "framework/apis/rate_limit.h"
#include "framework/apis/record_auth.h"
#include "framework/apis/record_auth_verification_detail.h"
#include "framework/apis/response_helpers.h"
#include "framework/core/otp.h"
#include "framework/core/record_mails.h"
#include "framework/core/settings.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace authflows_detail {

constexpr std::string_view kOTPDigits = "1234567890";
constexpr std::string_view kOTPIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kDummyOTPIdLength = 15;
constexpr size_t kMaxOTPIdBytes = 255;
// A bcrypt hash covers at most 72 bytes; longer codes cannot be told apart.
constexpr size_t kMaxOTPPasswordBytes = 71;

// The body of a sign-in with a code.
struct AuthWithOTPForm final : router::BindDestination {
  std::string OtpId;
  std::string Password;

  void DescribeFields(router::FormFields& f) override { f.Field("otpId", "", OtpId).Field("password", "", Password); }

  [[nodiscard]] Status validate() const {
    validation::Errors errs;
    validation::setIf(errs, "otpId", validation::firstFailure({
                                         [&] { return validation::required(Any(OtpId)); },
                                         [&] { return validation::length(Any(OtpId), 1, kMaxOTPIdBytes); },
                                     }));
    validation::setIf(errs, "password", validation::firstFailure({
                                            [&] { return validation::required(Any(Password)); },
                                            [&] { return validation::length(Any(Password), 1, kMaxOTPPasswordBytes); },
                                        }));
    return validation::toStatus(errs);
  }
};

std::string newOTPCode(const core::Collection& collection) {
  return security::RandomStringWithAlphabet(static_cast<size_t>(collection.OTP.Length), kOTPDigits);
}

// The newest of the record's codes once it already holds the most live
// ones a record may; null while another may be issued. `txApp` is the
// write transaction the new code would be saved in, so the count and that
// save are one step.
Result<std::shared_ptr<core::OTP>> otpToReuse(core::App& txApp, const core::RequestEvent& e,
                                              const core::Collection& collection, const core::Record& record,
                                              std::string_view email) {
  auto otps = txApp.FindAllOTPsByRecord(record);  // newest first
  if (!otps) return fail(e.InternalServerError("Failed to fetch previous record OTPs.", otps.error()));
  size_t live = 0;
  for (const auto& otp : *otps) {
    if (otp->HasExpired(collection.OTP.DurationTime())) continue;
    if (++live < kMaxLiveOTPs) continue;
    txApp.Logger().Warn(
        "Too many OTP requests - reusing the last issued",
        {{"email", Any(std::string(email))}, {"recordId", Any(record.Id)}, {"otpId", Any(otp->Id())}});
    return otps->front();
  }
  return std::shared_ptr<core::OTP>();
}

// A new, unsaved OTP of the record with the code. Hashing the code is most
// of a request's cost, and it happens whether or not the OTP is then
// stored: a request for an unknown address makes one too (below), so the
// time taken tells nothing about the address.
std::shared_ptr<core::OTP> newHashedOTP(core::App& app, const core::Collection& collection,
                                        const core::Record* record, std::string_view code) {
  auto otp = core::NewOTP(app);
  otp->SetCollectionRef(collection.Id);
  if (record) otp->SetRecordRef(record->Id);
  otp->SetPassword(code);
  return otp;
}

// Mails the code once the OTP is stored for good; a code that could not
// be mailed is of no use and goes.
void mailOTPInBackground(const core::AppPtr& app, const core::RecordPtr& record, std::shared_ptr<core::OTP> otp,
                         std::string code) {
  fireAfterCommit(app, [record = record->Clone(), otp = std::move(otp), code = std::move(code)](
                           const core::AppPtr& root) {
    auto sent = core::SendRecordOTP(*root, record, otp->Id(), code);
    if (sent) return;
    std::vector<Error> errs{sent.error()};
    if (auto deleted = root->Delete(otp); !deleted) errs.push_back(deleted.error());
    root->Logger().Error("Failed to send OTP email", {{"error", *Error::join(errs)}});
  });
}

Status requestOTPFinal(core::RecordCreateOTPRequestEvent& ev, const std::string& email) {
  core::RequestEvent& e = *ev.Req;
  if (!ev.Record) {
    // The same answer, and the same hashing, as for a real record, so the
    // address's owner stays unknown; the miss only reaches the request log.
    (void)newHashedOTP(*e.App, *ev.Collection, nullptr, ev.Password);
    QS_TRY(e.JSON(200, Any(Any::Map{{"otpId", Any(security::PseudorandomStringWithAlphabet(
                                                      kDummyOTPIdLength, kOTPIdAlphabet))}})));
    return fail(fmt::format("missing or invalid {} OTP auth record with email {}", ev.Collection->Name, email));
  }

  // Hashed before the transaction, which holds the one writer: no other
  // write waits for this request's hashing.
  auto issued = newHashedOTP(*e.App, *ev.Collection, ev.Record.get(), ev.Password);
  std::shared_ptr<core::OTP> otp;
  // The count of live codes and the save of a new one are one write, so
  // requests that arrive together cannot all see room for one more.
  QS_TRY(e.App->RunInTransaction([&](core::App& txApp) -> Status {
    if (!txApp.IsDev()) {
      QS_ASSIGN_OR_RETURN(otp, otpToReuse(txApp, e, *ev.Collection, *ev.Record, email));
      if (otp) return ok();
    }
    QS_TRY(txApp.Save(issued));
    otp = issued;
    return ok();
  }));
  // A reused code was mailed when it was issued.
  if (otp == issued) mailOTPInBackground(e.App, ev.Record, otp, ev.Password);

  return execAfterSuccessTx(true, *e.App, [&e, id = otp->Id()] {
    return e.JSON(200, Any(Any::Map{{"otpId", Any(id)}}));
  });
}

// Every refusal of a code reads alike; only the log tells them apart.
Error invalidOTP(const core::RequestEvent& e, Error inner) {
  return e.BadRequestError("Invalid or expired OTP", std::move(inner));
}

// Whether the claimed code went to the record's own address, which
// proves it.
bool codeProvesAddress(const core::OTP& claimed, const core::Record& record) {
  const std::string sentTo = claimed.SentTo();
  return !sentTo.empty() && sentTo == record.Email();
}

// Marks the record verified when the claimed code reached its own address
// (see markAddressProven: sessions from before the proof end, and the
// password is settled only once the sign-in completes, so a code that is
// a first factor replaces nothing). Runs in the claim's transaction on a
// copy read again there, so the save writes the stored columns and not
// the ones read before a concurrent change; a failed save is logged and
// the sign-in goes on, but one that cannot remember the password as
// unproven with it fails the claim (nothing is saved, the code stays). The
// saved copy, or null when nothing was saved.
Result<core::RecordPtr> verifyByClaimedOTP(core::App& txApp, const core::RecordAuthWithOTPRequestEvent& ev,
                                           const core::OTP& claimed, bool signedInAsRecord) {
  auto logFailure = [&](const Error& err) {
    txApp.Logger().Error("Failed to update record verified state after successful OTP validation",
                         {{"error", err}, {"otpId", Any(claimed.Id())}, {"recordId", Any(ev.Record->Id)}});
  };
  auto fresh = txApp.FindRecordById(ev.Record->Collection(), ev.Record->Id);
  if (!fresh) {
    logFailure(fresh.error());
    return core::RecordPtr();
  }
  const core::RecordPtr& record = *fresh;
  if (record->Verified() || !codeProvesAddress(claimed, *record)) return core::RecordPtr();
  markAddressProven(*record);
  if (auto st = txApp.Save(record); !st) {
    logFailure(st.error());
    return core::RecordPtr();
  }
  QS_TRY(notePasswordAtProof(txApp, *record, signedInAsRecord));
  return record;
}

Status authWithOTPFinal(core::RecordAuthWithOTPRequestEvent& ev) {
  core::RequestEvent& e = *ev.Req;
  const bool signedIn = isSignedInRecord(e, *ev.Record);
  // A code serves once: the delete is the claim, and of sign-ins that
  // present one code together only the one whose delete removed it goes on.
  core::RecordPtr verified;
  bool proves = false;
  auto claimed = core::ClaimOTP(*e.App, ev.OTP->Id(), [&](core::App& txApp, const core::OTP& otp) -> Status {
    proves = codeProvesAddress(otp, *ev.Record);
    QS_ASSIGN_OR_RETURN(verified, verifyByClaimedOTP(txApp, ev, otp, signedIn));
    return ok();
  });
  if (!claimed) return fail(invalidOTP(e, Error::wrap("failed to claim the OTP", claimed.error())));
  if (!*claimed) return fail(invalidOTP(e, Error("the OTP was already used")));

  // A record saved just now carries a renewed token key: the token must
  // be made from it. A code that proves the address settles the password
  // once the sign-in completes.
  return RecordAuthResponse(e, verified ? verified : ev.Record, kAuthMethodOTP, Any(),
                            proves ? settleProvenAddress(signedIn) : SignInCompletion());
}

}  // namespace authflows_detail

Status recordRequestOTP(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (!collection->OTP.Enabled) {
    return fail(e.ForbiddenError("The collection is not configured to allow OTP authentication."));
  }

  authflows_detail::EmailForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(); !st) return fail(authflows_detail::invalidForm(e, st.error()));

  auto found = e.App->FindAuthRecordByEmail(collection, form.Email);
  if (!found && !is(found.error(), sqldb::ErrNoRows)) return fail(e.InternalServerError("", found.error()));

  core::RecordCreateOTPRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = found ? *found : nullptr;
  event.Password = authflows_detail::newOTPCode(*collection);

  return e.App->OnRecordRequestOTPRequest().Trigger(
      event, [email = form.Email](core::RecordCreateOTPRequestEvent& ev) {
        return authflows_detail::requestOTPFinal(ev, email);
      });
}

Status recordAuthWithOTP(core::RequestEvent& e) {
  QS_ASSIGN_OR_RETURN(auto collection, findAuthCollection(e));
  if (!collection->OTP.Enabled) {
    return fail(e.ForbiddenError("The collection is not configured to allow OTP authentication."));
  }

  authflows_detail::AuthWithOTPForm form;
  QS_TRY(authflows_detail::bindBodyForm(e, form));
  if (auto st = form.validate(); !st) return fail(authflows_detail::invalidForm(e, st.error()));

  e.Set(core::kRequestInfoContextKey, Any(core::kRequestInfoContextOTP));

  auto otp = e.App->FindOTPById(form.OtpId);
  if (!otp) return fail(authflows_detail::invalidOTP(e, otp.error()));
  if ((*otp)->CollectionRef() != collection->Id) {
    return fail(authflows_detail::invalidOTP(e, Error("the OTP is for a different collection")));
  }
  if ((*otp)->HasExpired(collection->OTP.DurationTime())) {
    return fail(authflows_detail::invalidOTP(e, Error("the OTP is expired")));
  }
  auto record = e.App->FindRecordById((*otp)->CollectionRef(), (*otp)->RecordRef());
  if (!record) return fail(authflows_detail::invalidOTP(e, Error::wrap("missing auth record", record.error())));

  // Counted before the code is compared, so wrong guesses use it up too.
  core::RateLimitRule attempts;
  attempts.Duration = kOTPAttemptsWindowSeconds;
  attempts.MaxRequests = kOTPMaxAttempts;
  if (auto st = checkRateLimit(e, std::string(kOTPAttemptsLimiterPrefix) + (*record)->Id, attempts); !st) {
    return fail(e.TooManyRequestsError("Too many attempts, please try again later with a new OTP.", st.error()));
  }
  if (!(*otp)->ValidatePassword(form.Password)) {
    return fail(authflows_detail::invalidOTP(e, Error("incorrect password")));
  }

  core::RecordAuthWithOTPRequestEvent event;
  event.Req = &e;
  event.Collection = authflows_detail::eventCollection(collection);
  event.Record = *record;
  event.OTP = *otp;
  return e.App->OnRecordAuthWithOTPRequest().Trigger(event, authflows_detail::authWithOTPFinal);
}

}  // namespace qs::apis
