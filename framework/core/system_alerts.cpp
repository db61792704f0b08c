/*
 * Builds alert mails and sends them to records of the superusers collection. The broadcast looks
 * up the collection, loads its records and calls the single send for each of them. That send
 * checks the recipient and the texts, takes the settings, renders the HTML body and hands the
 * message to a mail client. No state is kept between calls, so each mail takes its own settings
 * snapshot and asks for its own client.
 */
#include "framework/core/system_alerts.h"

#include <vector>

#include "framework/core/app.h"
#include "framework/core/collection.h"
#include "framework/core/request_info.h"
#include "framework/core/settings.h"
#include "framework/tools/mailer/mailer.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace system_alerts_detail {

// The page is cut into three pieces at the points where text goes in. This one must end inside the
// open paragraph, because the application name is appended directly after it.
constexpr std::string_view kAlertHead = R"(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd">
<html xmlns="http://www.w3.org/1999/xhtml">
<head>
    <meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />
    <meta name="viewport" content="width=device-width,initial-scale=1" />
    <style>
        body, html {
            padding: 0;
            margin: 0;
            border: 0;
            color: #16161a;
            background: #fff;
            font-size: 14px;
            line-height: 20px;
            font-family: Source Sans Pro, sans-serif, emoji;
        }
        body {
            padding: 20px 30px;
        }
        p {
            display: block;
            margin: 10px 0;
        }
        .alert {
            padding: 15px;
            background: #e4e8ec;
            border-radius: 5px;
            white-space: pre-wrap;
        }
    </style>
</head>
<body>
    <p>)";
// Begins with a space because the application name stands right before it: the name Demo gives
// "Demo system alert occurred:".
constexpr std::string_view kAlertAfterAppName = R"( system alert occurred:</p>
    <p class="alert"><strong>)";
constexpr std::string_view kAlertTail = R"(</strong></p>
    <p>For more information you could explore the logs in the dashboard of your application.</p>
</body>
</html>
)";

}  // namespace system_alerts_detail

std::string renderSystemAlertHTML(std::string_view appName, std::string_view details) {
  namespace detail = system_alerts_detail;
  std::string out(detail::kAlertHead);
  // Only the two inserted texts are escaped; the pieces around them are markup and have to be
  // appended as they are.
  textfmt::appendEscapedHTML(out, appName);
  out += detail::kAlertAfterAppName;
  textfmt::appendEscapedHTML(out, details);
  out += detail::kAlertTail;
  return out;
}

Status sendSystemAlert(App& app, const RecordPtr& superuser, std::string_view subject, std::string_view details) {
  // Tested from left to right, so a null record or one without a collection fails here before Name
  // is read.
  if (!superuser || !superuser->Collection() || superuser->Collection()->Name != kSuperusersCollectionName) {
    return fail("system alerts can be sent only to superusers");
  }
  if (subject.empty() || details.empty()) return fail("system alerts subject and details are required");

  // One snapshot supplies the sender, the subject and the body, so a settings change in between
  // cannot mix old and new values in one mail.
  const auto settings = app.Settings()->snapshot();
  mailer::Message message;
  message.From = {settings.Meta.SenderName, settings.Meta.SenderAddress};
  message.To = {{"", superuser->Email()}};
  message.Subject = "[";
  message.Subject += settings.Meta.AppName;
  message.Subject += " system alert] ";
  message.Subject += textfmt::escapeHTML(subject);
  message.HTML = renderSystemAlertHTML(settings.Meta.AppName, details);
  auto client = app.NewMailClient();
  if (!client) return fail("missing mail client");
  return client->Send(message);
}

Status sendSystemAlertToAllSuperusers(App& app, std::string_view subject, std::string_view details) {
  QS_ASSIGN_OR_RETURN(CollectionConstPtr collection, app.FindCachedCollectionByNameOrId(kSuperusersCollectionName));
  QS_ASSIGN_OR_RETURN(std::vector<RecordPtr> superusers, app.FindAllRecords(collection));
  // Failures are gathered rather than returned at once: if the second of three superusers fails,
  // the third is still mailed and the caller gets that one error.
  std::vector<Error> failures;
  for (const auto& superuser : superusers) {
    if (auto st = sendSystemAlert(app, superuser, subject, details); !st) failures.push_back(st.error());
  }
  // Without failures, which includes finding no superusers at all, join yields nothing and the
  // result is ok.
  if (auto joined = Error::join(failures)) return fail(*joined);
  return ok();
}

}  // namespace qs::core
