// The backups routes through the router: listing, creating (named and
// unnamed), uploading, downloading with a file token, deleting and
// restoring, with the name checks that keep keys inside the backups root.

#include "framework/apis/backup_api.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "framework/apis/record_crud_test_support.h"
#include "framework/core/backup.h"
#include "framework/core/backup_check.h"
#include "framework/tools/archive/extract.h"
#include "framework/tools/router/buffer_with_file.h"
#include "framework/tools/security/random.h"
#include "framework/tools/store/store.h"

namespace qs::apis::record_api_testing {
namespace {

// A JSON number may be held as an integer or a double, and both are accepted. Anything else, a
// missing member included, gives -999, so a check such as "size > 0" fails instead of passing by
// chance.
int64_t backupNum(const Any& v) {
  return v.isInt() || v.isDouble() ? static_cast<int64_t>(v.numberAsDouble()) : -999;
}

namespace fs = std::filesystem;

// Reads in binary mode, so archives can be compared byte for byte. A file that cannot be opened
// gives an empty string, which the callers' comparisons then show.
std::string backupReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the permission bits without the file type. If stat fails, the failure is recorded and
// the zeroed struct gives mode 0, which matches none of the expected modes.
mode_t backupModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Fixture with a signed-in superuser and the routes built. Requests go through send, admin or
// upload; results are read back through the list route with keys(), or from disk under
// backupsDir(), so a test can compare what the API says with what is stored.
class BackupApiTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    superuser = createSuperuser();
    token = tokenOf(superuser);
    build();
  }
  // The exec, delay and free space hooks are global, and some refer to a test's local variables.
  // They are put back after each test, the delay to its default of one second.
  void TearDown() override {
    (void)core::setExecFunc(nullptr);
    (void)setBackupRestoreDelay(std::chrono::milliseconds(1000));
    (void)archive::setFreeSpaceFunc(nullptr);
    ApiAppTest::TearDown();
  }

  // An empty `auth` sends no Authorization header at all, which makes the request anonymous. The
  // JSON content type is set just when there is a body, so an empty string stands for a request
  // without one.
  Response send(std::string method, std::string_view target, std::string jsonBody = "", const std::string& auth = "") {
    auto r = request(std::move(method), target, std::move(jsonBody));
    if (r.ContentLength > 0) r.Headers.Set("Content-Type", "application/json");
    if (!auth.empty()) r.Headers.Set("Authorization", auth);
    return serve(std::move(r));
  }
  Response admin(std::string method, std::string_view target, std::string jsonBody = "") {
    return send(std::move(method), target, std::move(jsonBody), token);
  }
  // `filename` is sent as the name of the form part, and that is the name the archive is to be
  // stored under. The boundary in the header must be the one multipartBody wrote, or the form
  // cannot be parsed.
  Response upload(const std::string& filename, const std::string& content) {
    auto r = request("POST", "/api/backups/upload", multipartBody({{"file", content, filename}}));
    r.Headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kTestBoundary));
    r.Headers.Set("Authorization", token);
    return serve(std::move(r));
  }

  fs::path backupsDir() const { return fs::path(app->DataDir()) / "backups"; }
  // Asks the route rather than the directory, so it shows what a client sees. An answer that is
  // not a list gives an empty result.
  std::vector<std::string> keys() {
    auto listed = parsed(admin("GET", "/api/backups"));
    std::vector<std::string> out;
    if (const auto* l = listed.ifList()) {
      for (const auto& item : *l) out.push_back(text(at(item, "key")));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // An archive made by the app itself, as bytes.
  std::string makeArchive() {
    // The archive is deleted again once read, so callers start with the list they had. The bytes
    // reflect the data directory at the time of the call, which lets a test steer the archive's
    // size by adding or removing files first.
    EXPECT_EQ(admin("POST", "/api/backups", R"({"name":"source.zip"})").code, 204);
    std::string bytes = backupReadBytes(backupsDir() / "source.zip");
    EXPECT_EQ(admin("DELETE", "/api/backups/source.zip").code, 204);
    return bytes;
  }

  core::RecordPtr superuser;
  std::string token;
};

TEST_F(BackupApiTest, CreatesListsAndKeepsArchivesPrivate) {
  auto empty = admin("GET", "/api/backups");
  EXPECT_EQ(empty.code, 200);
  // An empty store is an empty array, not null, and the encoded answer ends with a newline.
  EXPECT_EQ(empty.body, "[]\n");

  EXPECT_EQ(admin("POST", "/api/backups", R"({"name":"named.zip"})").code, 204);
  // Two unnamed backups within one second get two names.
  EXPECT_EQ(admin("POST", "/api/backups", "{}").code, 204);
  // An empty body counts as "no name given", just as an empty object does.
  EXPECT_EQ(admin("POST", "/api/backups", "").code, 204);

  auto listed = admin("GET", "/api/backups");
  ASSERT_EQ(listed.code, 200);
  // Checked on the raw text, because the order of the members can no longer be relied on once the
  // answer is parsed.
  EXPECT_TRUE(listed.body.starts_with(R"([{"modified":")")) << listed.body;
  const auto list = parsed(listed);
  ASSERT_TRUE(list.ifList());
  ASSERT_EQ(list.ifList()->size(), 3u) << listed.body;
  std::vector<std::string> generated;
  for (const auto& item : *list.ifList()) {
    EXPECT_GT(backupNum(at(item, "size")), 0);
    const std::string key = text(at(item, "key"));
    // A generated name must satisfy the rule the {key} routes apply; otherwise the app would make
    // backups that could not be downloaded, deleted or restored.
    EXPECT_TRUE(isValidBackupKey(key)) << key;
    // An archive holds the whole database, so its file is open to the owner alone. The directory
    // is held to 0700 below for the same reason.
    EXPECT_EQ(backupModeOf(backupsDir() / key), 0600) << key;
    if (key != "named.zip") generated.push_back(key);
  }
  ASSERT_EQ(generated.size(), 2u);
  EXPECT_NE(generated[0], generated[1]);
  for (const auto& key : generated) EXPECT_TRUE(key.starts_with("qs_backup_")) << key;
  EXPECT_EQ(backupModeOf(backupsDir()), 0700);
  // No archive in the making is left behind, readable or not.
  std::error_code ec;
  // With the error code passed, a temporary directory that does not exist counts as empty. Any
  // entry found is reported by its path.
  for (const auto& entry : fs::directory_iterator(fs::path(app->DataDir()) / ".qs_temp_to_delete", ec)) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST_F(BackupApiTest, CreateRefusesBadNamesAndBusyState) {
  ASSERT_EQ(admin("POST", "/api/backups", R"({"name":"taken.zip"})").code, 204);
  struct Case {
    std::string name;
    std::string code;
  };
  // Each name breaks one rule. 147 letters and ".zip" make 151 characters, all of them allowed, so
  // just the length can refuse it; taken.zip is well formed and fails because it was created
  // above.
  for (const Case& c : {Case{"Backup.zip", "validation_match_invalid"}, Case{"a b.zip", "validation_match_invalid"},
                        Case{std::string(147, 'a') + ".zip", "validation_length_out_of_range"},
                        Case{"taken.zip", "validation_backup_name_exists"}}) {
    SCOPED_TRACE(c.name);
    auto r = admin("POST", "/api/backups", R"({"name":")" + c.name + R"("})");
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(text(at(parsed(r), "message")), "An error occurred while validating the submitted data.");
    EXPECT_EQ(text(at(parsed(r), "data.name.code")), c.code) << r.body;
  }

  // Setting the key by hand gives the state of a running operation without any timing. It names
  // another archive, and taken.zip does exist, so the refusal of its restore comes from the busy
  // state and not from the file.
  app->Store().Set(core::kStoreKeyActiveBackup, Any(std::string("other.zip")));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/backups"}, {"POST", "/api/backups/taken.zip/restore"}}) {
    auto busy = admin(method, path, "{}");
    EXPECT_EQ(busy.code, 400) << path;
    EXPECT_EQ(text(at(parsed(busy), "message")),
              "Try again later - another backup/restore process has already been started.");
  }
  app->Store().Remove(core::kStoreKeyActiveBackup);
  // Neither the refused names nor the busy requests left an archive behind.
  EXPECT_EQ(keys(), std::vector<std::string>{"taken.zip"});
}

TEST_F(BackupApiTest, RoutesRequireASuperuser) {
  ASSERT_TRUE(app->Save(core::NewAuthCollection("members")));
  auto member = createAuthRecord("members", "member@example.com");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/backups"},
           {"POST", "/api/backups"},
           {"POST", "/api/backups/upload"},
           {"DELETE", "/api/backups/a.zip"},
           {"POST", "/api/backups/a.zip/restore"}}) {
    SCOPED_TRACE(method + " " + path);
    // No archive a.zip exists, yet the answers are 401 and 403: who is asking is settled before
    // the key is looked at. The download route is absent here because it takes its token from the
    // query.
    EXPECT_EQ(send(method, path).code, 401);
    EXPECT_EQ(send(method, path, "", tokenOf(member)).code, 403);
  }
}

TEST_F(BackupApiTest, DownloadNeedsASuperusersFileToken) {
  ASSERT_EQ(admin("POST", "/api/backups", R"({"name":"dl.zip"})").code, 204);
  ASSERT_TRUE(app->Save(core::NewAuthCollection("members")));
  auto member = createAuthRecord("members", "member@example.com");
  auto memberFileToken = member->NewFileToken();
  ASSERT_TRUE(memberFileToken);
  auto fileToken = superuser->NewFileToken();
  ASSERT_TRUE(fileToken);

  // No token, a file token of the wrong kind of account, and the right account's ordinary sign-in
  // token. All three get the same answer, so it does not tell which part was wrong.
  for (const std::string& query : {std::string(), "?token=" + *memberFileToken, "?token=" + token}) {
    SCOPED_TRACE(query);
    auto refused = send("GET", "/api/backups/dl.zip" + query);
    EXPECT_EQ(refused.code, 403);
    EXPECT_EQ(text(at(parsed(refused), "message")), "Insufficient permissions to access the resource.");
  }

  auto served = send("GET", "/api/backups/dl.zip?token=" + *fileToken);
  ASSERT_EQ(served.code, 200);
  EXPECT_TRUE(served.body.starts_with("PK"));
  // Zip archives store entry names uncompressed, so the database's name can be found in the raw
  // bytes.
  EXPECT_NE(served.body.find("data.db"), std::string::npos);
  EXPECT_EQ(served.body, backupReadBytes(backupsDir() / "dl.zip"));

  // The token never reaches the request log in clear.
  bool found = false;
  for (const auto& log : requestLogs(1)) {
    const std::string url = log.Data.Get("url").isString() ? log.Data.Get("url").asString() : "";
    EXPECT_EQ(url.find(*fileToken), std::string::npos) << url;
    if (url == "/api/backups/dl.zip?token=***") found = true;
  }
  // Without this the loop above would also pass if the download had not been logged at all. The
  // logged address keeps its path and has the token masked.
  EXPECT_TRUE(found);

  // The same file token worked a moment ago. Once superusers are limited to an address the test
  // does not use, it is refused, so the address rule covers downloads by token as well.
  editSettings([](core::SettingsRecord& s) { s.SuperuserIPs = {"10.1.2.3"}; });
  EXPECT_EQ(send("GET", "/api/backups/dl.zip?token=" + *fileToken).code, 403);
}

TEST_F(BackupApiTest, UploadChecksTheFileAndItsName) {
  const std::string zip = makeArchive();
  ASSERT_TRUE(zip.starts_with("PK"));

  EXPECT_EQ(upload("uploaded.zip", zip).code, 204);
  EXPECT_EQ(backupReadBytes(backupsDir() / "uploaded.zip"), zip);

  struct Case {
    std::string filename;
    std::string content;
    std::string code;
  };
  // The first two carry a real archive, so the name alone is at fault. The third has a good name
  // and plain text inside: the type is judged by the content, not by the extension. The last
  // repeats the upload stored above.
  for (const Case& c : {Case{"B 1.zip", zip, "validation_match_invalid"},
                        Case{"..zip", zip, "validation_match_invalid"},
                        Case{"notes.zip", "just some text", "validation_invalid_mime_type"},
                        Case{"uploaded.zip", zip, "validation_backup_name_exists"}}) {
    SCOPED_TRACE(c.filename);
    auto r = upload(c.filename, c.content);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(text(at(parsed(r), "data.file.code")), c.code) << r.body;
  }

  // The form is valid but its one part is called "other" and is no file, so the upload is answered
  // as missing its required field.
  auto none = request("POST", "/api/backups/upload", multipartBody({{"other", "x", std::nullopt}}));
  none.Headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kTestBoundary));
  none.Headers.Set("Authorization", token);
  auto missing = serve(std::move(none));
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(text(at(parsed(missing), "data.file.code")), "validation_required");

  // An archive that would not fit once unpacked is refused.
  (void)archive::setFreeSpaceFunc([](std::string_view) -> Result<uint64_t> { return 10; });
  auto tooLarge = upload("large.zip", zip);
  EXPECT_EQ(tooLarge.code, 400);
  EXPECT_EQ(text(at(parsed(tooLarge), "data.file.code")), "validation_backup_too_large");
  // Six refused uploads later, the first archive is still the one stored.
  EXPECT_EQ(keys(), std::vector<std::string>{"uploaded.zip"});
}

TEST_F(BackupApiTest, UploadRefusalsSayWhatHappenedAndNameTheFile) {
  // Spooled on the data directory's disk, as the server does: past a small
  // size, the upload's body and file part are files there.
  const std::string spool = router::BodyTempDir();
  router::SetBodyTempDir((fs::path(app->DataDir()) / ".qs_temp_to_delete").string());
  // Puts the spool directory back when the test ends, also when an ASSERT returns early. The
  // setting is global, and by the end of this test it points to a directory that does not exist.
  struct Restore {
    std::string dir;
    ~Restore() { router::SetBodyTempDir(dir); }
  } restore{spool};
  // 2 << 20 is 2 MiB of random text. It compresses poorly, so the archive stays above the size at
  // which bodies are spooled; repeated text would shrink below it. The ASSERT below guards this.
  std::ofstream(fs::path(app->DataDir()) / "big.bin") << security::PseudorandomString(2 << 20);
  const std::string zip = makeArchive();
  ASSERT_GT(zip.size(), static_cast<size_t>(router::kBodyMemoryThreshold));
  // A copy outside the backups directory, needed because DeclaredSize reads a file by its path.
  // The size it gives lets the free space be set to exactly one byte too little.
  const fs::path sample = fs::path(app->DataDir()) / ".qs_temp_to_delete" / "sample.zip";
  std::ofstream(sample, std::ios::binary) << zip;
  const auto declared = archive::DeclaredSize(sample.string());
  ASSERT_TRUE(declared);

  // A zip cut short looks like one but cannot be read: not a space problem.
  auto cut = upload("cut.zip", zip.substr(0, zip.size() / 2));
  // Half of the bytes still begin with the zip signature, so the type check lets them pass. A zip
  // keeps its directory at the end, and that part is gone, so the failure comes when the archive
  // is read.
  EXPECT_EQ(cut.code, 400);
  EXPECT_EQ(text(at(parsed(cut), "data.file.code")), "validation_invalid_archive") << cut.body;
  EXPECT_TRUE(text(at(parsed(cut), "data.file.message")).starts_with("\"cut.zip\" is not a readable zip archive: "))
      << cut.body;

  // The upload's own spooled copies are given back when it ends: they do
  // not count against it. One byte less than the archive needs is free.
  (void)archive::setFreeSpaceFunc([&](std::string_view) -> Result<uint64_t> { return *declared - 1; });
  // Comparing the declared size with the free space alone would refuse this by a single byte. The
  // 204 shows that the spooled bytes are added to what is free.
  EXPECT_EQ(upload("fits.zip", zip).code, 204);
  // A small upload is never spooled: what is free is all it has.
  fs::remove(fs::path(app->DataDir()) / "big.bin");
  // Made anew once big.bin is gone, since an archive holds the data directory as it is at that
  // moment. The new one must stay under the spooling size, or its own copies would count in its
  // favour again.
  const std::string small = makeArchive();
  ASSERT_LT(small.size(), static_cast<size_t>(router::kBodyMemoryThreshold));
  (void)archive::setFreeSpaceFunc([](std::string_view) -> Result<uint64_t> { return 10; });
  auto large = upload("large.zip", small);
  EXPECT_EQ(large.code, 400);
  EXPECT_EQ(text(at(parsed(large), "data.file.code")), "validation_backup_too_large");
  EXPECT_TRUE(text(at(parsed(large), "data.file.message")).starts_with("\"large.zip\" needs ")) << large.body;
  (void)archive::setFreeSpaceFunc(nullptr);

  // A body that cannot be received (its spool directory is gone, as on a
  // full disk it cannot be written) is no missing file.
  router::SetBodyTempDir((fs::path(app->DataDir()) / "gone" / "deeper").string());
  // Uses the large archive on purpose: a small one would stay in memory and never touch the
  // missing directory.
  auto lost = upload("lost.zip", zip);
  EXPECT_EQ(lost.code, 400) << lost.body;
  EXPECT_TRUE(text(at(parsed(lost), "message")).starts_with("Failed to receive the uploaded file: ")) << lost.body;
  // The failure concerns the whole request, so no error is attached to the "file" field. One there
  // would tell the client that it had sent no file.
  EXPECT_EQ(at(parsed(lost), "data.file"), Any()) << lost.body;
  EXPECT_EQ(keys(), std::vector<std::string>{"fits.zip"});
}

TEST_F(BackupApiTest, DeleteRefusesNamesOutsideTheBackups) {
  ASSERT_EQ(admin("POST", "/api/backups", R"({"name":"keep.zip"})").code, 204);
  const fs::path db = fs::path(app->DataDir()) / "data.db";
  ASSERT_TRUE(fs::exists(db));
  // An encoded path out of the backups directory, the parent directory plain and encoded, and the
  // attribute sidecar of an archive that exists. What counts is that none is answered as deleted
  // and the database stays.
  for (const std::string key : {"..%2Fdata.db", "..", "keep.zip.attrs", "%2E%2E"}) {
    SCOPED_TRACE(key);
    auto r = admin("DELETE", "/api/backups/" + key);
    EXPECT_NE(r.code, 204);
    EXPECT_TRUE(fs::exists(db));
  }
  EXPECT_EQ(keys(), std::vector<std::string>{"keep.zip"});

  // The name is well formed but no such file is stored. The message goes on with the storage's own
  // error, so just its beginning is compared.
  auto missing = admin("DELETE", "/api/backups/missing.zip");
  EXPECT_EQ(missing.code, 400);
  EXPECT_TRUE(text(at(parsed(missing), "message")).starts_with("Invalid or already deleted backup file. Raw error: \n"))
      << missing.body;

  // The key now holds the very archive being deleted, as it would while that archive is being made
  // or restored.
  app->Store().Set(core::kStoreKeyActiveBackup, Any(std::string("keep.zip")));
  auto used = admin("DELETE", "/api/backups/keep.zip");
  app->Store().Remove(core::kStoreKeyActiveBackup);
  EXPECT_EQ(used.code, 400);
  EXPECT_EQ(text(at(parsed(used), "message")), "The backup is currently being used and cannot be deleted.");

  // The same request succeeds once the key is cleared, so the refusal had left the archive in
  // place.
  EXPECT_EQ(admin("DELETE", "/api/backups/keep.zip").code, 204);
  EXPECT_TRUE(keys().empty());
}

// Files of the backups storage that the routes would refuse are not
// listed: every key the list shows can be deleted (and downloaded and
// restored by the same rule).
TEST_F(BackupApiTest, EveryListedKeyCanBeDeleted) {
  ASSERT_EQ(admin("POST", "/api/backups", R"({"name":"made.zip"})").code, 204);
  struct Stored {
    std::string file;
    bool listed;
  };
  // Each unlisted entry breaks the name rule in its own way: capitals, a space, another extension,
  // a subdirectory, a leading dot.
  const std::vector<Stored> stored = {
      {"plain.zip", true},
      {"@auto_qs_backup_app_20260314081502.zip", true},
      {"Upper.ZIP", false},
      {"with space.zip", false},
      {"notes.txt", false},
      {"sub/inner.zip", false},
      {".hidden.zip", false},
  };
  // Written straight to disk, since the upload route would refuse most of these names. The content
  // is no zip either, yet plain.zip is listed: the list goes by the name and does not open the
  // file.
  for (const auto& f : stored) {
    fs::create_directories((backupsDir() / f.file).parent_path());
    std::ofstream(backupsDir() / f.file) << "an archive, or not";
  }
  std::vector<std::string> want = {"made.zip"};
  for (const auto& f : stored) {
    if (f.listed) want.push_back(f.file);
  }
  std::sort(want.begin(), want.end());
  const std::vector<std::string> listed = keys();
  EXPECT_EQ(listed, want);
  for (const std::string& key : listed) {
    SCOPED_TRACE(key);
    EXPECT_EQ(admin("DELETE", "/api/backups/" + key).code, 204);
  }
  EXPECT_TRUE(keys().empty());
  // What was never listed is left as it was.
  for (const auto& f : stored) {
    if (!f.listed) {
      EXPECT_TRUE(fs::exists(backupsDir() / f.file)) << f.file;
    }
  }
}

TEST_F(BackupApiTest, RestoreAnswersFirstThenRestoresAndRestarts) {
  ASSERT_EQ(admin("POST", "/api/backups", R"({"name":"point.zip"})").code, 204);
  // Both are refused in the answer itself, before any restore is scheduled. A well-formed name
  // without a file and a path out of the directory get the same message.
  for (const std::string key : {"missing.zip", "..%2Fdata.db"}) {
    auto r = admin("POST", "/api/backups/" + key + "/restore");
    EXPECT_EQ(r.code, 400) << key;
    EXPECT_EQ(text(at(parsed(r), "message")), "Missing or invalid backup file.");
  }

  // Atomic because the restore runs in the background while the test thread reads the counter.
  std::atomic<int> execs{0};
  (void)core::setExecFunc([&](const std::string&, const std::vector<std::string>&) -> Status {
    ++execs;
    return ok();
  });
  (void)setBackupRestoreDelay(std::chrono::milliseconds(0));
  auto started = admin("POST", "/api/backups/point.zip/restore");
  EXPECT_EQ(started.code, 204);
  EXPECT_TRUE(started.body.empty());
  EXPECT_TRUE(testing::eventually([&] { return execs.load() == 1; }));
  // The key is released when the background work is over. Waiting for that keeps the work from
  // outliving the counter and the app it uses.
  EXPECT_TRUE(testing::eventually([&] { return !app->Store().Has(core::kStoreKeyActiveBackup); }));
}

// An archive that a registered check refuses is refused in the answer,
// with the check's cause, and nothing is swapped or restarted.
TEST_F(BackupApiTest, RestoreOfAnArchiveThatFailsItsChecksAnswers400WithTheCause) {
  // The check is not taken back after the test, so it looks for a table that no other test here
  // creates and lets their archives pass. The text it returns follows "data.db" in the answer,
  // which is why it starts with a verb.
  core::registerArchiveCheck("refuse_me table", [](core::App&, sqldb::DB& archive, const std::string&) -> Status {
    auto found = archive.NewQuery("SELECT COUNT(*) FROM sqlite_master WHERE name = 'refuse_me'").Scalar();
    if (!found) return fail(found.error());
    if (found->toInt() != 0) return fail("holds what this app cannot open");
    return ok();
  });
  // The table has to exist before the backup is made, so that the archive contains it and the
  // check has something to refuse.
  ASSERT_TRUE((*app->DB())->NewQuery("CREATE TABLE refuse_me (x TEXT)").Execute());
  ASSERT_EQ(admin("POST", "/api/backups", R"({"name":"refused.zip"})").code, 204);
  // Inserted after the backup, so the archive's table is empty and the live one has one row. The
  // count at the end tells them apart: 1 means the live database is still in use, 0 would mean it
  // was swapped.
  ASSERT_TRUE((*app->DB())->NewQuery("INSERT INTO refuse_me VALUES ('kept')").Execute());

  std::atomic<int> execs{0};
  (void)core::setExecFunc([&](const std::string&, const std::vector<std::string>&) -> Status {
    ++execs;
    return ok();
  });
  (void)setBackupRestoreDelay(std::chrono::milliseconds(0));
  auto refused = admin("POST", "/api/backups/refused.zip/restore");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(text(at(parsed(refused), "message")),
            "The backup cannot be restored: cannot restore \"refused.zip\": data.db holds what this app cannot open.");
  // The test waits for the operation to end before it looks at the counter, so that a restart
  // started late would still be seen.
  EXPECT_TRUE(testing::eventually([&] { return !app->Store().Has(core::kStoreKeyActiveBackup); }));
  EXPECT_EQ(execs.load(), 0);
  auto kept = (*app->DB())->NewQuery("SELECT COUNT(*) FROM refuse_me").Scalar();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->toInt(), 1);
}

// No room to extract the archive is the server's fault, answered as such.
TEST_F(BackupApiTest, RestoreWithoutRoomToExtractAnswers507) {
  // The archive is made while there is room; the free space is cut to 10 bytes afterwards, so that
  // the restore is what meets the shortage.
  ASSERT_EQ(admin("POST", "/api/backups", R"({"name":"point.zip"})").code, 204);
  (void)setBackupRestoreDelay(std::chrono::milliseconds(0));
  (void)archive::setFreeSpaceFunc([](std::string_view) -> Result<uint64_t> { return 10; });
  auto refused = admin("POST", "/api/backups/point.zip/restore");
  EXPECT_EQ(refused.code, 507);
  // A refused restore must give the key back too. If it stayed set, later backups and restores
  // would be answered with "Try again later".
  EXPECT_TRUE(testing::eventually([&] { return !app->Store().Has(core::kStoreKeyActiveBackup); }));
}

TEST_F(BackupApiTest, UploadsHaveNoBodyLimit) {
  const std::string zip = makeArchive();
  constexpr int64_t kLarge = 40LL * 1024 * 1024;  // above the default 32 MiB
  auto big = request("POST", "/api/backups/upload", multipartBody({{"file", zip, "big.zip"}}));
  big.Headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kTestBoundary));
  big.Headers.Set("Authorization", token);
  // Just the declared length is raised, to 41,943,040 bytes against the default limit of
  // 33,554,432; the body itself stays small. This tests the limit without sending 40 MiB.
  big.ContentLength = kLarge;
  EXPECT_EQ(serve(std::move(big)).code, 204);

  auto other = request("POST", "/api/backups", R"({"name":"x.zip"})");
  other.Headers.Set("Content-Type", "application/json");
  other.Headers.Set("Authorization", token);
  // The counterpart: the same declared length on a route next to it is refused, so the upload
  // passes because of its own exemption and not because limits are off.
  other.ContentLength = kLarge;
  EXPECT_EQ(serve(std::move(other)).code, 413) << "other routes keep the default limit";
}

TEST(BackupKeyTest, OnlyPlainArchiveNames) {
  for (const char* good :
       {"a.zip", "qs_backup_app_20260314081502.zip", "@auto_qs_backup_x_20260314081502.zip", "a-b_1.zip"}) {
    EXPECT_TRUE(isValidBackupKey(good)) << good;
  }
  // ".zip" shows that at least one character must come before the extension, "a.zip.attrs" that
  // nothing may follow it, and "@a.zip" that '@' is accepted as part of the automatic prefix but
  // not by itself.
  for (const char* bad : {"", ".zip", "A.zip", "a b.zip", "../a.zip", "a/b.zip", "a.zip/", "..", "a.ZIP", "@a.zip",
                          "a.zip.attrs"}) {
    EXPECT_FALSE(isValidBackupKey(bad)) << bad;
  }
}

}  // namespace
}  // namespace qs::apis::record_api_testing
