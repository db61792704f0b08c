#pragma once

// The "url" field: one web address, optionally limited to or excluding
// hosts.

#include <string>
#include <vector>

#include "framework/core/field_base.h"

namespace qs::core {

inline constexpr std::string_view kFieldTypeURL = "url";

class URLField final : public FieldBase {
 public:
  std::string Help;
  std::vector<std::string> ExceptDomains;
  std::vector<std::string> OnlyDomains;
  bool Required = false;

  [[nodiscard]] std::string ColumnType(App& app) const override;
  [[nodiscard]] Result<Any> PrepareValue(const Record& record, const Any& raw) const override;
  [[nodiscard]] std::string_view Type() const override { return kFieldTypeURL; }
  [[nodiscard]] Status ValidateSettings(const Context& ctx, App& app, const Collection& collection) const override;
  [[nodiscard]] Status ValidateValue(const Context& ctx, App& app, const Record& record) const override;
  [[nodiscard]] Any::Map SettingsMap() const override;
  [[nodiscard]] Status LoadSettings(const Any::Map& object) override;
  [[nodiscard]] FieldPtr Clone() const override;
};

// Whether the text is a URL the field accepts: 4 to 2082 characters, not
// beginning with "."; an optional scheme (ftp, tcp, udp, ws, wss, http,
// https) and "://", optional user information, a host (dotted IPv4, a
// bracketed IPv6 address, "localhost" or a domain name), an optional port
// and an optional path, query and fragment. A text without "scheme://"
// must name a host with a "." in it or carry a port.
[[nodiscard]] bool isValidFieldURL(std::string_view text);
// The host (with its port) of the text read as an address by itself: the
// authority after "scheme://" or a leading "//", without user information;
// "" for texts without one.
[[nodiscard]] std::string urlHost(std::string_view text);

}  // namespace qs::core
