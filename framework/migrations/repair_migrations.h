#pragma once

// The system migrations after the initial schema, in the form they are
// registered.

#include <string>
#include <string_view>

#include "framework/core/migrations_list.h"

namespace qs::migrations {

[[nodiscard]] core::Migration upgradeOlderSchemaMigration();
[[nodiscard]] core::Migration deleteRulesMigration();
[[nodiscard]] core::Migration checksumIdsMigration();
[[nodiscard]] core::Migration otpSentToMigration();
[[nodiscard]] core::Migration authAlertTemplatesMigration();
[[nodiscard]] core::Migration normalizeIndexesMigration();
[[nodiscard]] core::Migration emailChangeRateLimitMigration();
[[nodiscard]] core::Migration unprovenPasswordsMigration();

// "qsc_" + CRC-32 of type followed by name.
[[nodiscard]] std::string collectionIdChecksum(std::string_view type, std::string_view name);
// Type name + CRC-32 of the field name.
[[nodiscard]] std::string fieldIdChecksum(std::string_view type, std::string_view name);
// The auth-alert body that older installations got by default.
[[nodiscard]] std::string_view formerDefaultAuthAlertBody();

}  // namespace qs::migrations
