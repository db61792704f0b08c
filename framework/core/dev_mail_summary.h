#pragma once

// The development console's summary of a mail that is being sent.

#include <chrono>
#include <string>

#include "framework/tools/mailer/message.h"

namespace qs::core {

// A grey block: the local time and " Mail sent", the sender, recipients
// and subject, the attachment names when there are any, then the text
// body (or else the HTML body) indented by eight blanks.
[[nodiscard]] std::string devMailSummary(const mailer::Message& m, std::chrono::system_clock::time_point when);

}  // namespace qs::core
