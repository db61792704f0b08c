#pragma once

// The application's runtime configuration: one document of nine sections,
// stored as the _params row "settings" (sealed with AES-GCM when the
// encryption variable holds a key). The app owns one live Settings that is
// overwritten in place, never replaced.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/logs_config.h"
#include "framework/core/model.h"
#include "framework/tools/errors/error.h"

namespace qs::core {

class App;

// Outgoing mail.
struct SMTPConfig {
  bool Enabled = false;
  int64_t Port = 587;
  std::string Host = "smtp.example.com";
  std::string Username;
  std::string Password;  // secret
  // "", "LOGIN" or "PLAIN".
  std::string AuthMethod;
  bool TLS = false;
  // The host name announced to the server.
  std::string LocalName;

  [[nodiscard]] Status Validate() const;
  // Every key, the password included.
  [[nodiscard]] Result<std::string> MarshalJSON() const;

  friend bool operator==(const SMTPConfig&, const SMTPConfig&) = default;
};

// Object storage (the files section and the backups storage).
struct S3Config {
  bool Enabled = false;
  std::string Bucket;
  std::string Region;
  std::string Endpoint;
  std::string AccessKey;
  std::string Secret;  // secret; its key is left out of JSON while empty
  bool ForcePathStyle = false;

  [[nodiscard]] Status Validate() const;

  friend bool operator==(const S3Config&, const S3Config&) = default;
};

struct BackupsConfig {
  // Cron expression of the automatic backups; empty: none.
  std::string Cron;
  // Automatic backups kept.
  int64_t CronMaxKeep = 3;
  S3Config S3;

  [[nodiscard]] Status Validate() const;

  friend bool operator==(const BackupsConfig&, const BackupsConfig&) = default;
};

struct MetaConfig {
  std::string AccentColor = "#1055c9";
  std::string AppName = "Dava";
  std::string AppURL = "http://localhost:8090";
  std::string SenderName = "Support";
  std::string SenderAddress = "support@example.com";
  bool HideControls = false;

  [[nodiscard]] Status Validate() const;

  friend bool operator==(const MetaConfig&, const MetaConfig&) = default;
};

struct RateLimitRule {
  // A method, one blank and a path ("POST /api/x"); a path ("/api/batch");
  // collection:action; *:action; or a single word. A label ending with "/"
  // also covers every path below it.
  std::string Label;
  // "" (everyone), "@guest" or "@auth".
  std::string Audience;
  // The window in seconds.
  int64_t Duration = 0;
  // Requests allowed per window.
  int64_t MaxRequests = 0;

  [[nodiscard]] Status Validate() const;
  [[nodiscard]] std::chrono::seconds DurationTime() const { return std::chrono::seconds(Duration); }
  // Its JSON, or its label when that cannot be written.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const RateLimitRule&, const RateLimitRule&) = default;
};

struct RateLimitsConfig {
  std::vector<RateLimitRule> Rules;
  // IP addresses or CIDR subnets never limited.
  std::vector<std::string> ExcludedIPs;
  bool Enabled = false;

  [[nodiscard]] Status Validate() const;
  [[nodiscard]] Result<std::string> MarshalJSON() const;

  // The rule for the first of `searchLabels` (in that order of preference)
  // that has one: an equal label first, then the first prefix rule (a label
  // ending with "/", taken from the rules as they were when the first label
  // was tried) that covers the label. With `audiences` given, only rules of
  // one of those audiences count. Nothing found: nullopt.
  [[nodiscard]] std::optional<RateLimitRule> FindRateLimitRule(const std::vector<std::string>& searchLabels,
                                                               const std::vector<std::string>& audiences = {}) const;

  friend bool operator==(const RateLimitsConfig&, const RateLimitsConfig&) = default;
};

// The proxies a request may come through by default: the process's own
// host. Any other proxy has to be named.
[[nodiscard]] std::vector<std::string> defaultTrustedProxyIPs();

struct TrustedProxyConfig {
  // Headers that carry the client IP behind a proxy, in order.
  std::vector<std::string> Headers;
  // The addresses and CIDR ranges of the proxies whose headers are
  // believed; from any other peer the headers are ignored, since any
  // client can send them. Absent from documents stored by earlier builds,
  // which therefore read with the default.
  std::vector<std::string> ProxyIPs = defaultTrustedProxyIPs();
  bool UseLeftmostIP = false;

  // Each proxy entry an IP address or CIDR subnet.
  [[nodiscard]] Status Validate() const;
  [[nodiscard]] Result<std::string> MarshalJSON() const;

  friend bool operator==(const TrustedProxyConfig&, const TrustedProxyConfig&) = default;
};

struct BatchConfig {
  bool Enabled = false;
  int64_t MaxRequests = 50;
  // Seconds.
  int64_t Timeout = 3;
  // Bytes; 0: the batch endpoint's own default.
  int64_t MaxBodySize = 0;

  [[nodiscard]] Status Validate() const;

  friend bool operator==(const BatchConfig&, const BatchConfig&) = default;
};

// The document itself, its sections in their JSON order.
struct SettingsRecord {
  std::vector<std::string> SuperuserIPs;
  SMTPConfig SMTP;
  BackupsConfig Backups;
  S3Config S3;
  MetaConfig Meta;
  RateLimitsConfig RateLimits;
  TrustedProxyConfig TrustedProxy;
  BatchConfig Batch;
  LogsConfig Logs;

  friend bool operator==(const SettingsRecord&, const SettingsRecord&) = default;
};

// The documented defaults (five default rate-limit rules, everything else
// as the section initialisers say).
[[nodiscard]] SettingsRecord defaultSettingsRecord();

// The label of the default rule for e-mail change requests, the one
// default that settings stored by earlier builds lack (a migration adds it
// to them).
inline constexpr std::string_view kEmailChangeRateLimitLabel = "*:requestEmailChange";

// The document as stored: every key, secrets included.
[[nodiscard]] Result<std::string> marshalSettingsRecord(const SettingsRecord& record);
// The document as shown: no SMTP password, no S3 secrets.
[[nodiscard]] Result<std::string> marshalMaskedSettingsRecord(SettingsRecord record);
// Overlays a JSON document onto `record`: present keys (matched without
// regard to letter case) overwrite their fields, absent keys keep them,
// unknown keys are ignored. On failure `record` is unchanged.
[[nodiscard]] Status unmarshalSettingsRecord(std::string_view json, SettingsRecord& record);
// The validation errors of the whole document, nested by section and field.
[[nodiscard]] Status validateSettingsRecord(const SettingsRecord& record);

// The environment variable that requires sealed secrets when it is "1".
inline constexpr const char* kCloudEnv = "TAVIX_CLOUD";

// The id of the settings row in _params.
inline constexpr const char* kSettingsParamId = "settings";

// The live settings object and every copy of it. The record's fields are
// public; whole-document operations (export, validation, JSON, merge, load)
// take `mu`, and so do the new/not-new marks.
class Settings final : public SettingsRecord, public Model, public DBExporter, public PostValidator {
 public:
  // The defaults, new.
  Settings() : SettingsRecord(defaultSettingsRecord()) {}
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  [[nodiscard]] std::string TableName() const override { return "_params"; }
  [[nodiscard]] std::string PK() const override { return kSettingsParamId; }
  [[nodiscard]] std::string LastSavedPK() const override { return kSettingsParamId; }
  [[nodiscard]] bool IsNew() const override;
  void MarkAsNew() override;
  void MarkAsNotNew() override;
  void PostScan() { MarkAsNotNew(); }

  // id, created (only while new), updated, and value: the document JSON,
  // sealed when the encryption variable holds a key. Without a key,
  // secrets are refused when the cloud variable is "1" and logged as
  // stored in the clear otherwise.
  [[nodiscard]] Result<Any::Map> DBExport(App& app) override;
  [[nodiscard]] Status PostValidate(const Context& ctx, App& app) override;

  // Overlays `other`'s document (secrets included) onto this one. `other`
  // is read under its lock, which is released before this one is
  // write-locked.
  [[nodiscard]] Status Merge(const Settings& other);
  // A new object with the same document and new flag.
  [[nodiscard]] Result<std::shared_ptr<Settings>> Clone() const;

  // The masked JSON (see marshalMaskedSettingsRecord).
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // The masked JSON, or "" when it cannot be written.
  [[nodiscard]] std::string String() const;

  // A copy of the document taken under the read lock.
  [[nodiscard]] SettingsRecord snapshot() const;
  // The logs section alone, read and written under the lock (the logger
  // reads it for every entry).
  [[nodiscard]] LogsConfig logs() const;
  // The trusted-proxy section alone (read for every client address).
  [[nodiscard]] TrustedProxyConfig trustedProxy() const;
  // The rate limits section and the superuser IP list alone (read for
  // every request).
  [[nodiscard]] RateLimitsConfig rateLimits() const;
  [[nodiscard]] std::vector<std::string> superuserIPs() const;
  void setLogs(const LogsConfig& logs);

  // Reads a stored value: the JSON document, or, when that does not
  // decode, the sealed text opened with the key in the variable named
  // `encryptionEnv` (or, moving to that key, with the previous key).
  // Returns whether the stored value is to be sealed again under that key:
  // it was plain JSON, or the previous key opened it. Marks the settings
  // not new; on failure nothing changes.
  [[nodiscard]] Result<bool> loadParam(std::string_view value, const std::string& encryptionEnv);

 private:
  mutable std::shared_mutex mu_;
  bool isNew_ = true;  // guarded by mu_
};

// The defaults with the new mark set.
[[nodiscard]] std::shared_ptr<Settings> newDefaultSettings();

// The key in the variable named `encryptionEnv` ("" when it is unset or the
// name is empty).
[[nodiscard]] std::string settingsEncryptionKey(const std::string& encryptionEnv);

// Binds the settings' system handlers on `app` (save-then-reload of the
// "settings" row, and its protection from deletion).
void registerSettingsHooks(App& app);

}  // namespace qs::core
