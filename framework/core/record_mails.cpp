/*
 * Builds and sends the mails for auth records: verification, password reset, e-mail change,
 * one-time password and sign-in alert, plus a test form that sends any of them with sample values.
 * Each SendRecord function checks the record, prepares its values and hands a RecordMail to
 * sendRecordMail. That resolves the template, wraps the body in the shared page and triggers the
 * mail's hook, whose last step does the sending. Handlers can thus change the message or the
 * client before it goes out, and the OTP mail reads its recipient back from the event for that
 * reason.
 */
#include "framework/core/record_mails.h"

#include <functional>

#include "framework/core/app.h"
#include "framework/core/base_app.h"
#include "framework/core/collection.h"
#include "framework/core/events.h"
#include "framework/core/otp.h"
#include "framework/core/record.h"
#include "framework/core/request_info.h"
#include "framework/core/settings.h"
#include "framework/tools/hook/hook.h"
#include "framework/tools/mailer/mailer.h"
#include "framework/tools/mailer/message.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::core {
namespace {

// Every record mail shares this page; the template body goes where the
// content slot is, as it stands (templates are trusted HTML).
constexpr std::string_view kLayoutHead = R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
    <meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
    <meta name="viewport" content="width=device-width,initial-scale=1" />
    <style>
        html,
        body {
            padding: 0;
            margin: 0;
            border: 0;
            color: #16161a;
            background: #fff;
            font-size: 14px;
            line-height: 20px;
            font-weight: normal;
            font-family: "Source Sans Pro", sans-serif, emoji;
        }
        body {
            padding: 20px 30px;
        }
        strong {
            font-weight: bold;
        }
        em,
        i {
            font-style: italic;
        }
        p {
            display: block;
            margin: 10px 0;
            font-family: inherit;
        }
        small {
            font-size: 12px;
            line-height: 16px;
        }
        hr {
            display: block;
            height: 1px;
            border: 0;
            width: 100%;
            background: #e1e6ea;
            margin: 10px 0;
        }
        a {
            color: inherit;
        }
        .hidden {
            display: none !important;
        }
        .btn,
        .btn:active,
        .btn:visited {
            position: relative;
            display: inline-block;
            vertical-align: top;
            text-decoration: none;
            color: #fff !important;
            background: #16161a !important;
            border-radius: 6px;
            box-sizing: border-box;
            font-size: 14px;
            font-weight: bold;
            line-height: 40px;
            min-width: 150px;
            text-align: center;
            padding: 0 20px;
            margin: 5px 0;
        }
    </style>
</head>
<body>
)";
constexpr std::string_view kLayoutTail = R"(
</body>
</html>
)";

// Puts the content between head and tail unchanged, so any escaping must be done before. The
// reserved size is the exact sum of the three parts.
std::string layOut(std::string_view content) {
  std::string html;
  html.reserve(kLayoutHead.size() + content.size() + kLayoutTail.size());
  html.append(kLayoutHead).append(content).append(kLayoutTail);
  return html;
}

using RecordMailHook = hook::TaggedHook<MailerRecordEvent> (App::*)(std::vector<std::string>);

// What sets one record mail apart from another. The placeholders fill the template, while meta
// goes to the hook's handlers; a value needed in both places, such as a token, has to be put in
// both.
struct RecordMail {
  RecordMailHook hook;
  EmailTemplate tmpl;
  std::string to;
  Any::Map placeholders;
  Any::Map meta;
};

// Builds the message, passes it through the mail's hook and, as the
// chain's last step, sends it with the event's client. `sent` receives the
// message the chain ended with.
Status sendRecordMail(App& app, const RecordPtr& authRecord, RecordMail mail,
                      std::shared_ptr<mailer::Message>* sent = nullptr) {
  auto client = app.NewMailClient();

  // The pair holds the subject first and the finished HTML page second. A template that cannot be
  // resolved ends the send before any handler runs.
  QS_ASSIGN_OR_RETURN(auto resolved, resolveEmailTemplate(app, *authRecord, mail.tmpl.Subject, mail.tmpl.Body,
                                                          std::move(mail.placeholders)));

  auto settings = app.Settings()->snapshot();
  auto message = std::make_shared<mailer::Message>();
  message->From = {settings.Meta.SenderName, settings.Meta.SenderAddress};
  message->To = {{"", std::move(mail.to)}};
  message->Subject = std::move(resolved.first);
  message->HTML = std::move(resolved.second);

  MailerRecordEvent event;
  event.App = sharedApp(app);
  event.Mailer = std::move(client);
  event.Message = std::move(message);
  event.Record = authRecord;
  event.Meta = std::move(mail.meta);

  // The hook is a pointer to a member of App, hence std::invoke; the empty list means no tags. The
  // last step reads client and message from the event and not from local variables, so
  // replacements made by handlers are the ones used.
  QS_TRY(std::invoke(mail.hook, app, std::vector<std::string>{})
             .Trigger(event, [](MailerRecordEvent& e) -> Status {
               // Both pointers are open to the handlers, and one of them may have cleared or
               // replaced them, so they are tested right before use.
               if (!e.Mailer) return fail("the record mail has no mail client");
               if (!e.Message) return fail("the record mail has no message");
               return e.Mailer->Send(*e.Message);
             }));
  // Reached only when the chain succeeded. It reads event.Message because a handler may have put
  // another message there.
  if (sent) *sent = event.Message;
  return ok();
}

// Has to come first in the SendRecord functions, which go on to use the record and its collection
// without further checks.
Status requireRecord(const RecordPtr& authRecord) {
  if (!authRecord || !authRecord->Collection()) return fail("missing auth record");
  return ok();
}

// The OTP remembers where its code went, so a later sign-in can trust that
// address. A failure here does not undo a mail that already went out.
void rememberOTPRecipient(App& app, std::string_view otpId, const mailer::Message* message) {
  // The address is taken from the message and not from the record, since a hook may have
  // redirected the mail. Without a first recipient there is nothing to remember; further
  // recipients are ignored.
  if (!message || message->To.empty() || message->To.front().Address.empty()) return;
  const std::string& to = message->To.front().Address;
  auto otp = app.FindOTPById(otpId);
  if (!otp) {
    app.Logger().Warn(
        "Unable to find OTP to update its sentTo field (either it was already deleted or the id is nonexisting)",
        {{"error", otp.error()}, {"otpId", std::string(otpId)}});
    return;
  }
  // The first address stored stays: an OTP that already has one is left alone.
  if (!(*otp)->SentTo().empty()) return;
  (*otp)->SetSentTo(to);
  if (auto st = app.Save(*otp); !st) {
    app.Logger().Error("Failed to update OTP sentTo field",
                       {{"error", st.error()}, {"otpId", std::string(otpId)}, {"to", to}});
  }
}

}  // namespace

// Returns the resolved subject and the complete HTML page. The subject is plain template output;
// the page layout goes around the body alone.
Result<std::pair<std::string, std::string>> resolveEmailTemplate(App& app, const Record& authRecord,
                                                                 std::string_view subject, std::string_view body,
                                                                 Any::Map placeholders) {
  auto settings = app.Settings()->snapshot();
  // try_emplace keeps a key that is already there, so the caller's placeholders win over the
  // settings and the record's fields. A caller that passes {APP_NAME} itself keeps its own value.
  placeholders.try_emplace("{APP_NAME}", Any(settings.Meta.AppName));
  placeholders.try_emplace("{APP_URL}", Any(settings.Meta.AppURL));

  // The record's visible values as they are: the template's Resolve
  // escapes every value it puts into the HTML body, which covers the text
  // fields, and the dates, numbers and flags have nothing to escape.
  if (const auto& collection = authRecord.Collection()) {
    for (const auto& field : collection->Fields) {
      // Hidden fields get no placeholder, so a template cannot pull their values into a mail this
      // way. A visible field called name becomes {RECORD:name}.
      if (!field || field->GetHidden()) continue;
      std::string name(field->GetName());
      placeholders.try_emplace("{RECORD:" + name + "}", Any(authRecord.GetString(name)));
    }
  }

  EmailTemplate tmpl{std::string(subject), std::string(body)};
  auto [resolvedSubject, resolvedBody] = tmpl.Resolve(placeholders);
  return std::pair{std::move(resolvedSubject), layOut(resolvedBody)};
}

// The token is made before the template is touched, so a failure to make it sends nothing. The
// same token goes into the mail and into the handlers' meta.
Status SendRecordVerification(App& app, const RecordPtr& authRecord) {
  QS_TRY(requireRecord(authRecord));
  QS_ASSIGN_OR_RETURN(std::string token, authRecord->NewVerificationToken());
  return sendRecordMail(app, authRecord,
                        {&App::OnMailerRecordVerificationSend, authRecord->Collection()->VerificationTemplate,
                         authRecord->Email(), Any::Map{{"{TOKEN}", Any(token)}}, Any::Map{{"token", Any(token)}}});
}

Status SendRecordPasswordReset(App& app, const RecordPtr& authRecord) {
  QS_TRY(requireRecord(authRecord));
  QS_ASSIGN_OR_RETURN(std::string token, authRecord->NewPasswordResetToken());
  return sendRecordMail(app, authRecord,
                        {&App::OnMailerRecordPasswordResetSend, authRecord->Collection()->ResetPasswordTemplate,
                         authRecord->Email(), Any::Map{{"{TOKEN}", Any(token)}}, Any::Map{{"token", Any(token)}}});
}

// The mail goes to the new address, not to the one the record has now: its owner has to confirm
// it. The token is made for that same address, and the record itself is not changed here.
Status SendRecordChangeEmail(App& app, const RecordPtr& authRecord, std::string_view newEmail) {
  QS_TRY(requireRecord(authRecord));
  QS_ASSIGN_OR_RETURN(std::string token, authRecord->NewEmailChangeToken(newEmail));
  return sendRecordMail(
      app, authRecord,
      {&App::OnMailerRecordEmailChangeSend, authRecord->Collection()->ConfirmEmailChangeTemplate,
       std::string(newEmail), Any::Map{{"{TOKEN}", Any(token)}},
       Any::Map{{"token", Any(token)}, {"newEmail", Any(std::string(newEmail))}}});
}

// Id and password come from the caller; this makes neither. The recipient is noted only after a
// successful send, and trouble with noting it is logged while the result stays ok.
Status SendRecordOTP(App& app, const RecordPtr& authRecord, std::string_view otpId, std::string_view pass) {
  QS_TRY(requireRecord(authRecord));
  std::shared_ptr<mailer::Message> sent;
  QS_TRY(sendRecordMail(app, authRecord,
                        {&App::OnMailerRecordOTPSend, authRecord->Collection()->OTP.EmailTemplate,
                         authRecord->Email(),
                         Any::Map{{"{OTP_ID}", Any(std::string(otpId))}, {"{OTP}", Any(std::string(pass))}},
                         Any::Map{{"otpId", Any(std::string(otpId))}, {"password", Any(std::string(pass))}}},
                        &sent));
  rememberOTPRecipient(app, otpId, sent.get());
  return ok();
}

Status SendRecordAuthAlert(App& app, const RecordPtr& authRecord, std::string_view info) {
  QS_TRY(requireRecord(authRecord));
  // The template's Resolve escapes the text where it lands in the HTML
  // body; the handlers of the hook get the escaped form.
  return sendRecordMail(app, authRecord,
                        {&App::OnMailerRecordAuthAlertSend, authRecord->Collection()->AuthAlert.EmailTemplate,
                         authRecord->Email(), Any::Map{{"{ALERT_INFO}", Any(std::string(info))}},
                         Any::Map{{"info", Any(textfmt::escapeHTML(info))}}});
}

// --- the test e-mail form ------------------------------------------------------------

namespace {

// Fixed sample values for the OTP test mail. No OTP is stored for this id here, so when none
// exists under it, rememberOTPRecipient logs a warning and the test mail still counts as sent.
constexpr std::string_view kTestOTPId = "_QS_TEST_OTP_ID_";
constexpr std::string_view kTestOTPCode = "123456";

}  // namespace

// For each key the checks run in order and the first failure is kept, while failures of different
// keys are reported together.
Status TestEmailSend::Validate() const {
  validation::Errors errs;
  validation::setIf(errs, "collection", validation::firstFailure({
                                            [&] { return validation::length(Any(Collection), 1, 255); },
                                            [&]() -> std::optional<Error> {
                                              // An empty name passes this check because Submit
                                              // falls back to the superusers collection.
                                              if (Collection.empty()) return std::nullopt;
                                              // With a null app the lookup becomes a plain
                                              // failure, so a given name is reported as an invalid
                                              // collection and nothing is dereferenced.
                                              auto c = app ? app->FindCollectionByNameOrId(Collection)
                                                           : Result<CollectionPtr>(fail("missing app"));
                                              if (c && (*c)->Type == kCollectionTypeAuth) return std::nullopt;
                                              return validation::newError(
                                                  "validation_invalid_auth_collection",
                                                  "Must be a valid auth collection id or name.");
                                            },
                                        }));
  validation::setIf(errs, "email", validation::firstFailure({
                                       [&] { return validation::required(Any(Email)); },
                                       [&] { return validation::length(Any(Email), 1, 255); },
                                       [&] { return validation::isEmail(Any(Email)); },
                                   }));
  validation::setIf(errs, "template",
                    validation::firstFailure({
                        [&] { return validation::required(Any(Template)); },
                        [&] {
                          // These names have to match the comparisons at the end of Submit; one
                          // added here alone would pass validation and then fail there as unknown.
                          return validation::inStrings(
                              Any(Template), {"verification", "password-reset", "email-change", "otp", "login-alert"});
                        },
                    }));
  return validation::toStatus(errs);
}

Status TestEmailSend::Submit() const {
  QS_TRY(Validate());
  // Still needed after Validate, which does not look at the app when Collection is empty.
  if (!app) return fail("missing app");

  QS_ASSIGN_OR_RETURN(
      CollectionPtr collection,
      app->FindCollectionByNameOrId(Collection.empty() ? std::string_view(kSuperusersCollectionName) : Collection));

  // The record exists in memory only and is not saved here, so the test mail leaves no auth record
  // behind.
  RecordPtr record = NewRecord(collection);
  for (const auto& field : collection->Fields) {
    if (!field || field->GetHidden()) continue;
    std::string name = field->GetName();
    // The filler shows which field a placeholder took: for a field called name the value set is
    // __qs_test_name__.
    record->Set(name, Any("__qs_test_" + name + "__"));
  }
  // Token key and e-mail are set after the loop so that no filler overwrites them. The e-mail
  // matters most, for the mails built from this record go to authRecord->Email().
  record->Set("tokenKey:autogenerate", Any(std::string()));
  record->SetEmail(Email);

  if (Template == "verification") return SendRecordVerification(*app, record);
  if (Template == "password-reset") return SendRecordPasswordReset(*app, record);
  // The tested address serves as the new e-mail too, so this mail arrives at the same place as the
  // others.
  if (Template == "email-change") return SendRecordChangeEmail(*app, record, Email);
  if (Template == "otp") return SendRecordOTP(*app, record, kTestOTPId, kTestOTPCode);
  if (Template == "login-alert") {
    // The alert text is a sample: the current time followed by fixed markers in place of a real
    // address and user agent.
    return SendRecordAuthAlert(*app, record, types::NowDateTime().String() + " - TEST_IP TEST_USER_AGENT");
  }
  // Validate has already refused unknown names, so this is reached only if its list and the
  // comparisons above drift apart.
  return fail("unknown template " + Template);
}

}  // namespace qs::core
