// The settings document as JSON: keys in field order, the S3 secret left
// out while empty, the masked form without secrets, and the overlaying read.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "framework/core/settings.h"
#include "framework/tools/json/json.h"
#include "framework/tools/json/typed_shape.h"

namespace qs::core {

namespace {

namespace bj = boost::json;

// --- writing -------------------------------------------------------------------

using json::writeStrings;

// Writes the mail section in field order. The stored document and the one shown to users both come
// through here and differ only in `hidePassword`. SMTPConfig::MarshalJSON passes false, so a
// section written alone carries the password.
void writeSMTP(json::Writer& w, const SMTPConfig& c, bool hidePassword) {
  w.beginObject();
  w.key("enabled");
  w.boolean(c.Enabled);
  w.key("port");
  w.integer(c.Port);
  w.key("host");
  w.string(c.Host);
  w.key("username");
  w.string(c.Username);
  // The key is dropped rather than written as "". The overlaying read keeps the fields of absent
  // keys, so reading a masked document over a full record leaves its password in place, while an
  // empty string would wipe it.
  if (!hidePassword) {
    w.key("password");
    w.string(c.Password);
  }
  w.key("authMethod");
  w.string(c.AuthMethod);
  w.key("tls");
  w.boolean(c.TLS);
  w.key("localName");
  w.string(c.LocalName);
  w.endObject();
}

// Serves both the top-level "s3" section and "backups.s3". It has no masking flag:
// marshalMaskedSettingsRecord empties the secrets beforehand and relies on the check below to drop
// the key.
void writeS3(json::Writer& w, const S3Config& c) {
  w.beginObject();
  w.key("enabled");
  w.boolean(c.Enabled);
  w.key("bucket");
  w.string(c.Bucket);
  w.key("region");
  w.string(c.Region);
  w.key("endpoint");
  w.string(c.Endpoint);
  w.key("accessKey");
  w.string(c.AccessKey);
  // An empty secret produces no key at all, so overlaying this JSON leaves whatever secret the
  // target record already holds.
  if (!c.Secret.empty()) {
    w.key("secret");
    w.string(c.Secret);
  }
  w.key("forcePathStyle");
  w.boolean(c.ForcePathStyle);
  w.endObject();
}

// The nested storage goes through writeS3, so its secret follows the same rule of being left out
// while empty.
void writeBackups(json::Writer& w, const BackupsConfig& c) {
  w.beginObject();
  w.key("cron");
  w.string(c.Cron);
  w.key("cronMaxKeep");
  w.integer(c.CronMaxKeep);
  w.key("s3");
  writeS3(w, c.S3);
  w.endObject();
}

void writeMeta(json::Writer& w, const MetaConfig& c) {
  w.beginObject();
  w.key("accentColor");
  w.string(c.AccentColor);
  w.key("appName");
  w.string(c.AppName);
  w.key("appURL");
  w.string(c.AppURL);
  w.key("senderName");
  w.string(c.SenderName);
  w.key("senderAddress");
  w.string(c.SenderAddress);
  w.key("hideControls");
  w.boolean(c.HideControls);
  w.endObject();
}

// One rule as an element of the "rules" array, and also the whole text of RateLimitRule::String.
// An empty audience is still written, as "audience":"".
void writeRule(json::Writer& w, const RateLimitRule& r) {
  w.beginObject();
  w.key("label");
  w.string(r.Label);
  w.key("audience");
  w.string(r.Audience);
  w.key("duration");
  w.integer(r.Duration);
  w.key("maxRequests");
  w.integer(r.MaxRequests);
  w.endObject();
}

// Both lists are written even when empty. readRules replaces the target's list with what it finds,
// so an empty "rules" array carries "no rules" across, whereas a missing key would leave the old
// rules standing.
void writeRateLimits(json::Writer& w, const RateLimitsConfig& c) {
  w.beginObject();
  w.key("rules");
  w.beginArray();
  for (const auto& r : c.Rules) writeRule(w, r);
  w.endArray();
  writeStrings(w, "excludedIPs", c.ExcludedIPs);
  w.key("enabled");
  w.boolean(c.Enabled);
  w.endObject();
}

// An empty proxy list has to appear as "proxyIPs":[] because it means that no proxy is believed.
// Were the key left out, reading the document over the defaults would bring the loopback entries
// back.
void writeTrustedProxy(json::Writer& w, const TrustedProxyConfig& c) {
  w.beginObject();
  writeStrings(w, "headers", c.Headers);
  writeStrings(w, "proxyIPs", c.ProxyIPs);
  w.key("useLeftmostIP");
  w.boolean(c.UseLeftmostIP);
  w.endObject();
}

void writeBatch(json::Writer& w, const BatchConfig& c) {
  w.beginObject();
  w.key("enabled");
  w.boolean(c.Enabled);
  w.key("maxRequests");
  w.integer(c.MaxRequests);
  w.key("timeout");
  w.integer(c.Timeout);
  w.key("maxBodySize");
  w.integer(c.MaxBodySize);
  w.endObject();
}

// The size budget is in bytes: the default of 536870912 is 512 * 1024 * 1024, or 512 MiB.
void writeLogs(json::Writer& w, const LogsConfig& c) {
  w.beginObject();
  w.key("maxDays");
  w.integer(c.MaxDays);
  w.key("minLevel");
  w.integer(c.MinLevel);
  w.key("logIP");
  w.boolean(c.LogIP);
  w.key("logAuthId");
  w.boolean(c.LogAuthId);
  w.key("maxSize");
  w.integer(c.MaxSize);
  w.endObject();
}

// Assembles the nine sections. The order of the calls is the order of the keys in the stored text,
// which the tests compare byte for byte. `hidePassword` reaches the SMTP section only, so a caller
// that wants a masked document must clear both S3 secrets first.
std::string writeRecord(const SettingsRecord& s, bool hidePassword) {
  json::Writer w;
  w.beginObject();
  writeStrings(w, "superuserIPs", s.SuperuserIPs);
  w.key("smtp");
  writeSMTP(w, s.SMTP, hidePassword);
  w.key("backups");
  writeBackups(w, s.Backups);
  w.key("s3");
  writeS3(w, s.S3);
  w.key("meta");
  writeMeta(w, s.Meta);
  w.key("rateLimits");
  writeRateLimits(w, s.RateLimits);
  w.key("trustedProxy");
  writeTrustedProxy(w, s.TrustedProxy);
  w.key("batch");
  writeBatch(w, s.Batch);
  w.key("logs");
  writeLogs(w, s.Logs);
  w.endObject();
  return w.take();
}

// --- reading -------------------------------------------------------------------

// Integers are named "int" in errors, whatever their width.
using json::readBool;
using json::readInt;
using json::readObject;
using json::readString;
using json::readStrings;

// Each entry pairs a key with a reader that writes straight into `c`, so fields read before a
// failing one have already changed. The callers therefore pass a section of a working copy. The
// dotted path ends up in the error: a port given as "25" yields "json: cannot unmarshal string
// into field smtp.port of type int".
Status readSMTP(const bj::value& v, SMTPConfig& c) {
  return readObject(v, "smtp", "SMTPConfig",
                    {
                        {"enabled", [&](const bj::value& x) { return readBool(x, "smtp.enabled", c.Enabled); }},
                        {"port", [&](const bj::value& x) { return readInt(x, "smtp.port", c.Port); }},
                        {"host", [&](const bj::value& x) { return readString(x, "smtp.host", c.Host); }},
                        {"username", [&](const bj::value& x) { return readString(x, "smtp.username", c.Username); }},
                        {"password", [&](const bj::value& x) { return readString(x, "smtp.password", c.Password); }},
                        {"authMethod",
                         [&](const bj::value& x) { return readString(x, "smtp.authMethod", c.AuthMethod); }},
                        {"tls", [&](const bj::value& x) { return readBool(x, "smtp.tls", c.TLS); }},
                        {"localName",
                         [&](const bj::value& x) { return readString(x, "smtp.localName", c.LocalName); }},
                    });
}

// `field` is the dotted path of the section, "s3" or "backups.s3", so that an error names the
// storage it belongs to.
Status readS3(const bj::value& v, std::string_view field, S3Config& c) {
  // An owned string, since the readers below build their paths with +: "backups.s3" becomes
  // "backups.s3.secret".
  const std::string p(field);
  return readObject(
      v, field, "S3Config",
      {
          {"enabled", [&](const bj::value& x) { return readBool(x, p + ".enabled", c.Enabled); }},
          {"bucket", [&](const bj::value& x) { return readString(x, p + ".bucket", c.Bucket); }},
          {"region", [&](const bj::value& x) { return readString(x, p + ".region", c.Region); }},
          {"endpoint", [&](const bj::value& x) { return readString(x, p + ".endpoint", c.Endpoint); }},
          {"accessKey", [&](const bj::value& x) { return readString(x, p + ".accessKey", c.AccessKey); }},
          {"secret", [&](const bj::value& x) { return readString(x, p + ".secret", c.Secret); }},
          {"forcePathStyle", [&](const bj::value& x) { return readBool(x, p + ".forcePathStyle", c.ForcePathStyle); }},
      });
}

// The inner storage is overlaid key by key like any other section, so a document that names only
// backups.s3.bucket keeps the remaining storage fields.
Status readBackups(const bj::value& v, BackupsConfig& c) {
  return readObject(v, "backups", "BackupsConfig",
                    {
                        {"cron", [&](const bj::value& x) { return readString(x, "backups.cron", c.Cron); }},
                        {"cronMaxKeep",
                         [&](const bj::value& x) { return readInt(x, "backups.cronMaxKeep", c.CronMaxKeep); }},
                        {"s3", [&](const bj::value& x) { return readS3(x, "backups.s3", c.S3); }},
                    });
}

Status readMeta(const bj::value& v, MetaConfig& c) {
  return readObject(
      v, "meta", "MetaConfig",
      {
          {"accentColor", [&](const bj::value& x) { return readString(x, "meta.accentColor", c.AccentColor); }},
          {"appName", [&](const bj::value& x) { return readString(x, "meta.appName", c.AppName); }},
          {"appURL", [&](const bj::value& x) { return readString(x, "meta.appURL", c.AppURL); }},
          {"senderName", [&](const bj::value& x) { return readString(x, "meta.senderName", c.SenderName); }},
          {"senderAddress",
           [&](const bj::value& x) { return readString(x, "meta.senderAddress", c.SenderAddress); }},
          {"hideControls", [&](const bj::value& x) { return readBool(x, "meta.hideControls", c.HideControls); }},
      });
}

Status readRule(const bj::value& v, RateLimitRule& r) {
  return readObject(
      v, "rateLimits.rules", "RateLimitRule",
      {
          {"label", [&](const bj::value& x) { return readString(x, "rateLimits.rules.label", r.Label); }},
          {"audience", [&](const bj::value& x) { return readString(x, "rateLimits.rules.audience", r.Audience); }},
          {"duration", [&](const bj::value& x) { return readInt(x, "rateLimits.rules.duration", r.Duration); }},
          {"maxRequests",
           [&](const bj::value& x) { return readInt(x, "rateLimits.rules.maxRequests", r.MaxRequests); }},
      });
}

// Replaces the whole list instead of merging rules by label: one rule in the document leaves one
// rule in the record, however many defaults there were. Null empties the list, and anything else
// that is not an array is an error.
Status readRules(const bj::value& v, std::vector<RateLimitRule>& out) {
  if (v.is_null()) {
    out.clear();
    return ok();
  }
  if (!v.is_array()) return fail(json::cannotRead(v, "rateLimits.rules", "[]RateLimitRule"));
  // Collected aside so that a bad element leaves `out` as it was.
  std::vector<RateLimitRule> rules;
  for (const auto& item : v.get_array()) {
    // Starts from a blank rule for each element, so nothing is inherited from the old rule at the
    // same position.
    RateLimitRule r;
    QS_TRY(readRule(item, r));
    rules.push_back(std::move(r));
  }
  out = std::move(rules);
  return ok();
}

// The section is overlaid while its lists are replaced: {"enabled":true} alone keeps the present
// rules and excluded addresses.
Status readRateLimits(const bj::value& v, RateLimitsConfig& c) {
  return readObject(
      v, "rateLimits", "RateLimitsConfig",
      {
          {"rules", [&](const bj::value& x) { return readRules(x, c.Rules); }},
          {"excludedIPs",
           [&](const bj::value& x) { return readStrings(x, "rateLimits.excludedIPs", c.ExcludedIPs); }},
          {"enabled", [&](const bj::value& x) { return readBool(x, "rateLimits.enabled", c.Enabled); }},
      });
}

// Without "proxyIPs" the list already in `c` stays, which for a record built from the defaults
// means the loopback entries. An explicit [] empties it.
Status readTrustedProxy(const bj::value& v, TrustedProxyConfig& c) {
  return readObject(
      v, "trustedProxy", "TrustedProxyConfig",
      {
          {"headers", [&](const bj::value& x) { return readStrings(x, "trustedProxy.headers", c.Headers); }},
          {"proxyIPs", [&](const bj::value& x) { return readStrings(x, "trustedProxy.proxyIPs", c.ProxyIPs); }},
          {"useLeftmostIP",
           [&](const bj::value& x) { return readBool(x, "trustedProxy.useLeftmostIP", c.UseLeftmostIP); }},
      });
}

// Only whole numbers are taken: a timeout of 1.5 fails with "cannot unmarshal number into field
// batch.timeout of type int". When a key occurs twice, the last value wins.
Status readBatch(const bj::value& v, BatchConfig& c) {
  return readObject(
      v, "batch", "BatchConfig",
      {
          {"enabled", [&](const bj::value& x) { return readBool(x, "batch.enabled", c.Enabled); }},
          {"maxRequests", [&](const bj::value& x) { return readInt(x, "batch.maxRequests", c.MaxRequests); }},
          {"timeout", [&](const bj::value& x) { return readInt(x, "batch.timeout", c.Timeout); }},
          {"maxBodySize", [&](const bj::value& x) { return readInt(x, "batch.maxBodySize", c.MaxBodySize); }},
      });
}

// maxSize is read at full width, so 4294967296, one past the 32-bit range, arrives unchanged.
Status readLogs(const bj::value& v, LogsConfig& c) {
  return readObject(v, "logs", "LogsConfig",
                    {
                        {"maxDays", [&](const bj::value& x) { return readInt(x, "logs.maxDays", c.MaxDays); }},
                        {"minLevel", [&](const bj::value& x) { return readInt(x, "logs.minLevel", c.MinLevel); }},
                        {"logIP", [&](const bj::value& x) { return readBool(x, "logs.logIP", c.LogIP); }},
                        {"logAuthId", [&](const bj::value& x) { return readBool(x, "logs.logAuthId", c.LogAuthId); }},
                        {"maxSize", [&](const bj::value& x) { return readInt(x, "logs.maxSize", c.MaxSize); }},
                    });
}

}  // namespace

Result<std::string> marshalSettingsRecord(const SettingsRecord& record) { return writeRecord(record, false); }

// Takes the record by value, so the clearing below touches only this copy and the caller's secrets
// survive.
Result<std::string> marshalMaskedSettingsRecord(SettingsRecord record) {
  record.SMTP.Password.clear();
  record.S3.Secret.clear();
  // The backups storage holds its own secret, separate from the files storage. Any secret field
  // added to the document needs a matching line here or a flag in its writer.
  record.Backups.S3.Secret.clear();
  return writeRecord(record, true);
}

// Uses the same writer as the full document, so the section reads the same alone and inside it.
Result<std::string> SMTPConfig::MarshalJSON() const {
  json::Writer w;
  writeSMTP(w, *this, false);
  return w.take();
}

Result<std::string> RateLimitsConfig::MarshalJSON() const {
  json::Writer w;
  writeRateLimits(w, *this);
  return w.take();
}

Result<std::string> TrustedProxyConfig::MarshalJSON() const {
  json::Writer w;
  writeTrustedProxy(w, *this);
  return w.take();
}

std::string RateLimitRule::String() const {
  json::Writer w;
  writeRule(w, *this);
  return w.take();
}

// Takes no lock, so a caller passing a live Settings object must see to that itself. Text that
// does not parse returns before anything is copied.
Status unmarshalSettingsRecord(std::string_view text, SettingsRecord& record) {
  QS_ASSIGN_OR_RETURN(bj::value doc, json::parse(text));
  // Read into a copy: a document that fails half-way changes nothing.
  SettingsRecord next = record;
  // The readers capture `next` by reference and fill it section by section. If "meta" is read and
  // "smtp" then fails, the new meta values are thrown away together with the copy.
  QS_TRY(readObject(
      doc, "settings", "settings",
      {
          {"superuserIPs", [&](const bj::value& x) { return readStrings(x, "superuserIPs", next.SuperuserIPs); }},
          {"smtp", [&](const bj::value& x) { return readSMTP(x, next.SMTP); }},
          {"backups", [&](const bj::value& x) { return readBackups(x, next.Backups); }},
          {"s3", [&](const bj::value& x) { return readS3(x, "s3", next.S3); }},
          {"meta", [&](const bj::value& x) { return readMeta(x, next.Meta); }},
          {"rateLimits", [&](const bj::value& x) { return readRateLimits(x, next.RateLimits); }},
          {"trustedProxy", [&](const bj::value& x) { return readTrustedProxy(x, next.TrustedProxy); }},
          {"batch", [&](const bj::value& x) { return readBatch(x, next.Batch); }},
          {"logs", [&](const bj::value& x) { return readLogs(x, next.Logs); }},
      }));
  // Reached only when every section was read. For a Settings object this assigns just its record
  // part and leaves the new flag alone.
  record = std::move(next);
  return ok();
}

}  // namespace qs::core
