#pragma once

// The error bodies of the product's own routes, their codes in kebab-case.

#include <string>
#include <string_view>

namespace tavix::producterror {

// Control plane, webhooks, cron run-now: {"error":{"code":…,"message":…}}.
[[nodiscard]] std::string errorBody(std::string_view code, std::string_view message);

// Functions and page sessions: {"status":…,"message":…,"data":{"code":…}}.
[[nodiscard]] std::string statusBody(int status, std::string_view code, std::string_view message);

}  // namespace tavix::producterror
