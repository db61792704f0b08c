#pragma once

// System alerts: a short mail about something that went wrong in the
// process itself (a failed automatic backup), sent to the superusers.

#include <string>
#include <string_view>

#include "framework/core/record.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

// The HTML body of an alert mail for the application name and the alert
// text, both escaped.
[[nodiscard]] std::string renderSystemAlertHTML(std::string_view appName, std::string_view details);

// Mails the alert to one superuser. Fails with "system alerts can be sent
// only to superusers" for a record of another collection and with "system
// alerts subject and details are required" when either text is empty;
// otherwise the send's result.
[[nodiscard]] Status sendSystemAlert(App& app, const RecordPtr& superuser, std::string_view subject,
                                     std::string_view details);

// sendSystemAlert to every superuser, in the order found; a failure does
// not stop the others, and the failures come back joined in order.
[[nodiscard]] Status sendSystemAlertToAllSuperusers(App& app, std::string_view subject, std::string_view details);

}  // namespace qs::core
