/*
 * Chooses the keys that seal and open stored secrets, and makes the generated key file when a
 * local process first needs it. Callers take a Keys snapshot with keysOf and pass it to sealingKey
 * for new secrets, to openSealed in normal running, or to openAtStart during the conversion at
 * start. The configured key comes first on all these paths, and the hosted flag is tested before
 * the key file or the previous key is looked at. The archive check at the end runs openAtStart
 * over the rows of an extracted backup, with the data directory swapped for the archive's.
 */
#include "internal/sealkey/sealkey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "framework/core/backup_check.h"
#include "framework/core/sealing_keys.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/osutils/read_file.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/security/random.h"

namespace tavix::sealkey {

namespace {

// Both the length createKeyFile generates and the one length checkedKey accepts, so changing it
// would make existing key files invalid.
constexpr size_t kKeyLength = 32;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string keyPath(const std::string& dataDir) { return (std::filesystem::path(dataDir) / kLocalKeyFile).string(); }

// Length is the whole test, and nothing is trimmed: a key file saved with a trailing newline has
// 33 bytes and is refused.
qs::Result<std::string> checkedKey(std::string data) {
  if (data.size() != kKeyLength) return std::unexpected(qs::Error("secret key file holds no valid key"));
  return data;
}

// Creates the file exclusively through a temporary name and a hard link, so
// a reader never sees a half-written key and two writers never both win.
qs::Status createKeyFile(const std::string& dataDir, const std::string& path) {
  std::error_code ec;
  // A failure here is not reported on its own; the open below then fails and gives the reason.
  std::filesystem::create_directories(dataDir, ec);
  // The temporary file lies beside the final one because a hard link cannot cross file systems,
  // and the random suffix keeps concurrent writers off each other's file.
  const std::string tmp = path + ".tmp-" + qs::security::RandomString(12);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(qs::Error(fmt::format("create secret key file: {}", std::strerror(errno))));
  const std::string key = qs::security::RandomString(kKeyLength);
  // A short write counts as a failure, and the key must be synced before it gets its final name,
  // or a crash could leave that name on an incomplete file.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Saved at once, because close and unlink may overwrite errno.
  int writeErr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(qs::Error(fmt::format("write secret key file: {}", std::strerror(writeErr))));
  }
  // link fails when the final name exists, whereas rename would replace a key that may already
  // have sealed secrets.
  const int linked = ::link(tmp.c_str(), path.c_str());
  int linkErr = errno;
  ::unlink(tmp.c_str());
  // EEXIST is a success: another process installed its key first, and localKey then reads that one
  // back.
  if (linked != 0 && linkErr != EEXIST)
    return std::unexpected(qs::Error(fmt::format("install secret key file: {}", std::strerror(linkErr))));
  // Syncing the directory makes the new name itself durable; this is best effort, so its failure
  // does not fail the call.
  if (int dfd = ::open(dataDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Keeps threads of this process from creating the key at the same time; between processes the hard
// link decides.
std::mutex createMu;

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

// The text names the variable, the key file and the command to run, while the wrapped sentinel
// lets callers recognise the case with qs::is.
qs::Error sealedUnderAnotherKey(const Keys& keys) {
  return qs::Error::wrapWithText(
      fmt::format("sealed under another key than the configured encryption key ({}): a data directory served "
                  "outside the fleet seals its secrets with its key file {}; convert every secret to the "
                  "configured key with one local start, then start again: {}",
                  keys.variable, qs::core::shellWord(keyPath(keys.dataDir)), conversionCommand(keys)),
      ErrSealedUnderAnotherKey);
}

}  // namespace

bool hosted() { return envIsOne("TAVIX_CLOUD"); }

std::string configuredKey(const qs::core::App& app) {
  const std::string_view name = trimSpace(app.EncryptionEnv());
  if (name.empty()) return {};
  // getenv needs a terminated string, which a view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

qs::Result<std::string> localKey(const std::string& dataDir) {
  const std::string path = keyPath(dataDir);
  std::lock_guard lock(createMu);
  QS_ASSIGN_OR_RETURN(auto existing, qs::osutils::ReadFileIfExists(path, 4096));
  // A file of the wrong length is an error and is not replaced, since a fresh key could not open
  // what the lost one sealed.
  if (existing) return checkedKey(std::move(*existing));
  QS_TRY(createKeyFile(dataDir, path));
  // Reads the file back instead of using the key just generated, because the link may have lost to
  // another process and the file then holds that process's key.
  QS_ASSIGN_OR_RETURN(auto created, qs::osutils::ReadFileIfExists(path, 4096));
  if (!created) return std::unexpected(qs::Error("secret key file vanished after creation"));
  return checkedKey(std::move(*created));
}

// A missing file, a failed read and a wrong length all come out as "no key" here, whereas localKey
// reports the last two as errors.
std::optional<std::string> existingLocalKey(const std::string& dataDir) {
  auto data = qs::osutils::ReadFileIfExists(keyPath(dataDir), 4096);
  if (!data || !*data) return std::nullopt;
  auto key = checkedKey(std::move(**data));
  if (!key) return std::nullopt;
  return *key;
}

Keys keysOf(const qs::core::App& app) {
  return Keys{configuredKey(app), app.DataDir(), hosted(), std::string(trimSpace(app.EncryptionEnv()))};
}

qs::Result<std::string> sealingKey(const Keys& keys, const qs::Sentinel& unavailable) {
  if (!keys.configured.empty()) return keys.configured;
  // Must stand before localKey, which would create a key file for a hosted process.
  if (keys.hosted) return qs::fail(unavailable);
  return localKey(keys.dataDir);
}

std::vector<std::string> openingKeys(const Keys& keys) {
  std::vector<std::string> out;
  if (!keys.configured.empty()) out.push_back(keys.configured);
  if (keys.hosted) return out;
  // A key equal to the configured one is left out, so that no key is tried twice: with A
  // configured, B in the file and A as the previous key, the list is A, B.
  if (auto local = existingLocalKey(keys.dataDir); local && *local != keys.configured) out.push_back(std::move(*local));
  if (std::string previous = qs::core::previousEncryptionKey();
      !previous.empty() && std::find(out.begin(), out.end(), previous) == out.end()) {
    out.push_back(std::move(previous));
  }
  return out;
}

qs::Result<std::string> openSealed(const Keys& keys, std::string_view text, const qs::Sentinel& unavailable) {
  std::optional<qs::Error> firstError;
  for (const auto& key : openingKeys(keys)) {
    auto opened = qs::security::Decrypt(text, key);
    if (opened) return opened;
    // The first failure is kept because it belongs to the preferred key; later ones would hide it.
    if (!firstError) firstError = opened.error();
  }
  // Each failed try records an error, so none recorded means that the list of keys was empty.
  if (!firstError) return qs::fail(unavailable);
  return qs::fail(*firstError);
}

qs::Result<OpenedAtStart> openAtStart(const Keys& keys, std::string_view text, const qs::Sentinel& unavailable) {
  if (keys.configured.empty()) {
    if (keys.hosted) return qs::fail(unavailable);
    // Looks for an existing key file without creating one, since a newly made key could not open a
    // text that is already sealed.
    auto local = existingLocalKey(keys.dataDir);
    if (!local) return qs::fail(unavailable);
    QS_ASSIGN_OR_RETURN(auto opened, qs::security::Decrypt(text, *local));
    // No reseal: without a configured key, the generated key is also the one sealingKey gives for
    // new secrets.
    return OpenedAtStart{std::move(opened), false};
  }
  auto opened = qs::security::Decrypt(text, keys.configured);
  if (opened) return OpenedAtStart{std::move(*opened), false};
  // Hosted processes stop here, before the key file and the previous key are read.
  if (keys.hosted) return qs::fail(sealedUnderAnotherKey(keys));
  // From here on the configured key has failed, so whatever opens the text is an old key and the
  // result asks for resealing.
  if (auto local = existingLocalKey(keys.dataDir); local && *local != keys.configured) {
    if (auto underLocal = qs::security::Decrypt(text, *local)) return OpenedAtStart{std::move(*underLocal), true};
  }
  if (const std::string previous = qs::core::previousEncryptionKey();
      !previous.empty() && previous != keys.configured) {
    if (auto underPrevious = qs::security::Decrypt(text, previous)) return OpenedAtStart{std::move(*underPrevious), true};
  }
  // The cause reported is the failure under the configured key, not those of the fallback keys.
  const qs::Status refused = qs::fail(qs::core::sealedWithAnotherKey(opened.error().message(), opened.error()));
  return qs::fail(qs::core::withKeyMoveRemedy(refused, keys.dataDir, keys.variable).error());
}

std::string conversionCommand(const Keys& keys) { return qs::core::keyMoveCommand(keys.dataDir, keys.variable, false); }

qs::Status requireKeyForStoredSecrets(const qs::core::App& app, std::string_view what,
                                      const std::function<qs::Result<bool>()>& anyStored) {
  // Returns before anyStored is called, so a local or properly keyed process does not pay for the
  // look-up or fail on its error.
  if (!hosted() || !configuredKey(app).empty()) return qs::ok();
  QS_ASSIGN_OR_RETURN(const bool stored, anyStored());
  if (!stored) return qs::ok();
  const std::string_view name = trimSpace(app.EncryptionEnv());
  const std::string missing =
      name.empty() ? std::string("--encryptionEnv names no variable")
                   : fmt::format("{}, the variable --encryptionEnv names, is unset or empty", name);
  return qs::fail(qs::Error::wrapWithText(
      fmt::format("{} are stored, but the encryption key is unavailable ({}); a hosted process keeps secrets only "
                  "under that key",
                  what, missing),
      ErrHostedKeyUnavailable));
}

namespace {

constexpr std::string_view kSealedPrefix = "enc:v1:";
constexpr qs::Sentinel kArchiveKeyUnavailable{"no encryption key to open it with"};

// Words the set of keys for the refusal text and has to stay in step with what openAtStart tries.
std::string keysHeld(const Keys& keys) {
  const std::string variable = keys.variable.empty() ? std::string("--encryptionEnv") : keys.variable;
  if (keys.configured.empty()) {
    return keys.hosted ? fmt::format("no encryption key: {} is unset", variable)
                       : fmt::format("no encryption key in {} and no key file that opens it", variable);
  }
  if (keys.hosted) return fmt::format("the key in {}", variable);
  return fmt::format("the key in {}, the archive's key file and {}", variable, qs::core::kPreviousKeyEnv);
}

qs::Error archiveSealedRefusal(const SealedColumn& column, std::string_view label, const Keys& keys,
                               const qs::Error& cause) {
  return qs::Error::wrapWithText(
      fmt::format("holds the {} {} sealed under another key than the ones this app opens it with ({}), as a "
                  "backup made before the app moved into the fleet is; its start would fail. Convert the backup "
                  "first: restore it outside the fleet, start that data directory once with the key of this app "
                  "and, in {}, the key it was served with (none when the archive holds its key file {}), back it "
                  "up there and restore that backup",
                  column.what, qs::textfmt::quote(label), keysHeld(keys), qs::core::kPreviousKeyEnv, kLocalKeyFile),
      *qs::Error::join({cause, qs::Error(qs::core::ErrSealedWithAnotherKey)}));
}

qs::Status checkArchiveColumn(const SealedColumn& column, qs::core::App& app, qs::sqldb::DB& archive,
                              const std::string& extractDir) {
  // Asks sqlite_master first, because selecting from a missing table would be an error and block
  // the restore of an older or smaller backup.
  QS_ASSIGN_OR_RETURN(auto found, archive.NewQuery("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND "
                                                   "name = {:table}")
                                      .Bind({{"table", column.table}})
                                      .Scalar());
  if (found.toInt() == 0) return qs::ok();
  const Keys keys = archiveKeys(app, extractDir);
  // A local start that merely warns about such a text is no reason to refuse the archive.
  if (!keys.hosted && !column.startFailsLocally) return qs::ok();
  // Doubled braces survive formatting as single ones: for table qs_webhooks and column secret this
  // gives FROM {{qs_webhooks}} WHERE substr([[secret]], 1, 7) = {:prefix}, leaving the quoting and
  // the binding to the query builder.
  QS_ASSIGN_OR_RETURN(auto rows, archive
                                     .NewQuery(fmt::format("SELECT [[{0}]] AS label, [[{1}]] AS sealed FROM {{{{{2}}}}} "
                                                           "WHERE substr([[{1}]], 1, {3}) = {{:prefix}}",
                                                           column.label, column.column, column.table,
                                                           kSealedPrefix.size()))
                                     .Bind({{"prefix", std::string(kSealedPrefix)}})
                                     .All());
  for (const auto& row : rows) {
    const std::string sealed = row["sealed"].toText();
    // Uses the same function as the conversion at start, after cutting the seven characters of the
    // prefix. A text that opens but needs resealing passes, as the restored start can convert it.
    auto opened = openAtStart(keys, std::string_view(sealed).substr(kSealedPrefix.size()), kArchiveKeyUnavailable);
    if (!opened) return qs::fail(archiveSealedRefusal(column, row["label"].toText(), keys, opened.error()));
  }
  return qs::ok();
}

}  // namespace

Keys archiveKeys(const qs::core::App& app, const std::string& extractDir) {
  Keys keys = keysOf(app);
  // Swapping the directory makes existingLocalKey look for the key file inside the archive; the
  // configured key and the hosted flag stay those of this process.
  keys.dataDir = extractDir;
  return keys;
}

void checkSealedColumnInArchives(SealedColumn column) {
  // Built before the capture below moves the column's strings away; for example "sealed
  // qs_webhooks.secret".
  const std::string name = "sealed " + column.table + "." + column.column;
  qs::core::registerArchiveCheck(name, [column = std::move(column)](qs::core::App& app, qs::sqldb::DB& archive,
                                                                    const std::string& extractDir) {
    return checkArchiveColumn(column, app, archive, extractDir);
  });
}

}  // namespace tavix::sealkey
