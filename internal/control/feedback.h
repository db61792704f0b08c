#pragma once

// The feedback board: paying customers propose features and vote, admins
// set their roadmap status, voters hear when a request ships.

#include <string>

#include "framework/core/app.h"
#include "framework/core/record.h"

namespace tavix::control {

void registerFeedback(qs::core::App& app);

// Whether the account may use the board now.
[[nodiscard]] bool feedbackAccessAllowed(const qs::core::Record& account);
// The title trimmed with every run of white space inside it as one blank.
[[nodiscard]] std::string collapseFeedbackTitle(std::string_view title);
// The save error is the uniqueness violation of the normalised title.
[[nodiscard]] bool feedbackUniqueError(const qs::Error& err);

}  // namespace tavix::control
