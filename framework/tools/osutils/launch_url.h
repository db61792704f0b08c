#pragma once

// Opening a URL in the desktop's browser.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::osutils {

// Starts a program with arguments without waiting for it; returns the
// error of starting it.
using Launcher = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// Replaces the launcher LaunchURL uses and returns the previous one; an
// empty launcher restores the default (StartDetached). Tests install a fake
// here so no real program starts.
Launcher SetLauncher(Launcher launcher);

// Checks `url` with the URL rule (failing with the rule's validation error
// "must be a valid URL", code "validation_is_url"; an empty text fails the
// same way), then starts "open" with the URL as its only argument, without
// waiting for it, and returns the error of starting it.
[[nodiscard]] Status LaunchURL(std::string_view url);

}  // namespace qs::osutils
