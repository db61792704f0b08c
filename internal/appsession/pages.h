#pragma once

// The two pages a browser gets instead of a private page.

#include <string_view>

namespace tavix::appsession {

// "Sign in required": the page is private, with a link to the site.
[[nodiscard]] std::string_view signInPage();
// "Not available to your account": signed in, but not in the audience.
[[nodiscard]] std::string_view notAvailablePage();

}  // namespace tavix::appsession
