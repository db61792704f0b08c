// The upgrade of an older-schema data directory, over a small fixture
// written with plain SQL.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/collection.h"
#include "framework/core/core_test_models.h"
#include "framework/core/record.h"
#include "framework/core/settings.h"
#include "framework/migrations/migrations.h"
#include "framework/tools/json/json.h"
#include "framework/tools/security/bcrypt.h"
#include "framework/tools/security/encrypt.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/query.h"

namespace qs::migrations {
namespace upgrade_test {

// Spliced into the settings as the recordAuthToken secret and compared later with the users
// collection's token secret, so both sides stay equal if it changes.
constexpr const char* kOldSecret = "old-record-auth-secret-0123456789-0123456789-abcd";

// The raw literal is closed around kOldSecret and reopened after it. Several values are there to
// be told apart later: duration 1000 belongs to the admin token and 2000 to the record token,
// oidc2Auth is enabled while githubAuth is not, and appUrl ends in two slashes.
std::string oldSettingsJSON() {
  return R"({
    "meta": {"appName": "Old App", "appUrl": "https://old.example.com//", "hideControls": true,
             "senderName": "Old Support", "senderAddress": "support@old.example.com",
             "verificationTemplate": {"subject": "Verify now", "actionUrl": "https://old.example.com/v/{TOKEN}",
                                      "body": "<a href=\"{ACTION_URL}\">{ACTION_URL}</a>"}},
    "logs": {"maxDays": 9, "minLevel": 4, "logIp": false},
    "smtp": {"enabled": true, "port": 2525, "host": "smtp.old.example.com", "username": "u", "password": "p"},
    "s3": {"enabled": false, "bucket": "old-bucket"},
    "adminAuthToken": {"secret": "old-admin-secret-0123456789-0123456789-0123456789", "duration": 1000},
    "recordAuthToken": {"secret": ")" + std::string(kOldSecret) + R"(", "duration": 2000},
    "oidc2Auth": {"enabled": true, "clientId": "cid", "clientSecret": "csecret", "authUrl": "https://idp.test/a",
                  "tokenUrl": "https://idp.test/t", "userApiUrl": "https://idp.test/u", "displayName": "IdP"},
    "githubAuth": {"enabled": false, "clientId": "off"}
  })";
}

// Each test gets its own directory and app. The order is writeFixture first, then bootstrap, which
// opens that directory and is expected to upgrade it.
class UpgradeMigrationTest : public ::testing::Test {
 protected:
  // Has to come before bootstrap, which can only apply migrations that are registered. It runs
  // once per test, so registration is repeated when both tests share a process.
  void SetUp() override { RegisterSystemMigrations(); }
  // Runs before the members are destroyed, so the app is reset while its directory object still
  // exists. The app is null when a test stopped before bootstrap, and the reset status is dropped
  // because the test is already over.
  void TearDown() override {
    if (app) (void)app->ResetBootstrapState();
    // The environment belongs to the whole process, so a key left behind would be visible to later
    // tests.
    if (!keyEnv.empty()) ::unsetenv(keyEnv.c_str());
  }

  // Only computes the path. The directory itself appears when writeFixture creates it.
  std::string dataDir() const { return (std::filesystem::path(dir.path()) / "qs_data").string(); }

  // An older-schema data directory: journal, _params with the settings
  // row, _admins, old _collections with an auth, a base and a view
  // collection, old _externalAuths and a logs.db file.
  void writeFixture(const std::string& settingsValue) {
    std::filesystem::create_directories(dataDir());
    auto db = sqldb::DB::Open((std::filesystem::path(dataDir()) / "data.db").string(), {});
    // A failed ASSERT returns from this helper alone, not from the test that called it, which is
    // why the callers check HasFatalFailure afterwards.
    ASSERT_TRUE(db) << db.error().message();
    // Cost 4 is the lowest bcrypt allows (2^4 = 16 rounds) and keeps the test quick. The admin and
    // the user share this hash, so both must later accept "1234567890".
    auto hash = security::GenerateFromPassword("1234567890", 4);
    ASSERT_TRUE(hash);
    // Only the custom field is listed. The auth columns such as email and passwordHash exist in
    // the users table below but not in this schema, so the upgrade has to supply their fields
    // itself.
    const std::string users =
        R"([{"id":"f_name","name":"name","type":"text","system":false,"required":false,"presentable":false,"options":{"min":null,"max":null,"pattern":""}}])";
    // The two relations cover both forms of the limit: author has maxSelect null and editor has 1.
    // Both point at the users collection by its id, old_users_0001, not by its name.
    const std::string posts =
        R"([{"id":"f_title","name":"title","type":"text","system":false,"required":true,"presentable":true,"options":{"min":1,"max":200,"pattern":""}},)"
        R"({"id":"f_author","name":"author","type":"relation","system":false,"required":false,"presentable":false,"options":{"collectionId":"old_users_0001","cascadeDelete":false,"minSelect":null,"maxSelect":null}},)"
        R"({"id":"f_editor","name":"editor","type":"relation","system":false,"required":false,"presentable":false,"options":{"collectionId":"old_users_0001","cascadeDelete":true,"minSelect":null,"maxSelect":1}},)"
        R"({"id":"f_tags","name":"tags","type":"select","system":false,"required":false,"presentable":false,"options":{"maxSelect":2,"values":["a","b"]}},)"
        R"({"id":"f_views","name":"views","type":"number","system":false,"required":false,"presentable":false,"options":{"min":null,"max":null,"noDecimal":true}}])";
    // Order matters at the end: the view selects from posts, so that table is created first. The
    // journal already lists one applied migration, as a directory that has been in use would.
    const std::string statements[] = {
        "CREATE TABLE _migrations (file VARCHAR(255) PRIMARY KEY NOT NULL, applied INTEGER NOT NULL)",
        "INSERT INTO _migrations VALUES ('1640988000_init', 1)",
        "CREATE TABLE _params (id TEXT PRIMARY KEY NOT NULL, key TEXT UNIQUE NOT NULL, value JSON DEFAULT NULL, "
        "created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)",
        "CREATE TABLE _admins (id TEXT PRIMARY KEY NOT NULL, avatar INTEGER DEFAULT 0 NOT NULL, email TEXT UNIQUE NOT "
        "NULL, tokenKey TEXT UNIQUE NOT NULL, passwordHash TEXT NOT NULL, lastResetSentAt TEXT DEFAULT '' NOT NULL, "
        "created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)",
        "CREATE TABLE _collections (id TEXT PRIMARY KEY NOT NULL, system BOOLEAN DEFAULT FALSE NOT NULL, type TEXT "
        "DEFAULT 'base' NOT NULL, name TEXT UNIQUE NOT NULL, schema JSON DEFAULT '[]' NOT NULL, indexes JSON DEFAULT "
        "'[]' NOT NULL, listRule TEXT DEFAULT NULL, viewRule TEXT DEFAULT NULL, createRule TEXT DEFAULT NULL, "
        "updateRule TEXT DEFAULT NULL, deleteRule TEXT DEFAULT NULL, options JSON DEFAULT '{}' NOT NULL, created TEXT "
        "DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)",
        "CREATE TABLE _externalAuths (id TEXT PRIMARY KEY NOT NULL, collectionId TEXT NOT NULL, recordId TEXT NOT "
        "NULL, provider TEXT NOT NULL, providerId TEXT NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT "
        "DEFAULT '' NOT NULL)",
        "CREATE TABLE users (id TEXT PRIMARY KEY NOT NULL, username TEXT NOT NULL, email TEXT DEFAULT '' NOT NULL, "
        "emailVisibility BOOLEAN DEFAULT FALSE NOT NULL, verified BOOLEAN DEFAULT FALSE NOT NULL, tokenKey TEXT NOT "
        "NULL, passwordHash TEXT NOT NULL, lastResetSentAt TEXT DEFAULT '' NOT NULL, lastVerificationSentAt TEXT "
        "DEFAULT '' NOT NULL, name TEXT DEFAULT '' NOT NULL, created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT "
        "'' NOT NULL)",
        "CREATE TABLE posts (id TEXT PRIMARY KEY NOT NULL, title TEXT DEFAULT '' NOT NULL, author TEXT DEFAULT '' "
        "NOT NULL, editor TEXT DEFAULT '' NOT NULL, tags JSON DEFAULT '[]' NOT NULL, views NUMERIC DEFAULT 0 NOT NULL, "
        "created TEXT DEFAULT '' NOT NULL, updated TEXT DEFAULT '' NOT NULL)",
        "CREATE VIEW post_titles AS SELECT id, title FROM posts",
    };
    for (const auto& s : statements) {
      auto st = (*db)->NewQuery(s).Execute();
      ASSERT_TRUE(st) << s << ": " << st.error().message();
    }
    // Settings, schemas and hashes are bound as named parameters, {:v} taking the entry "v", so
    // the quotes inside the JSON need no SQL escaping.
    struct Insert {
      std::string sql;
      sqldb::Params params;
    } inserts[] = {
        {"INSERT INTO _params (id, key, value) VALUES ('p1', 'settings', {:v})", {{"v", settingsValue}}},
        {"INSERT INTO _admins (id, email, tokenKey, passwordHash, created, updated) VALUES ('adm0000000000001', "
         "'admin@old.example.com', 'admin-token-key-0123456789-0123456789', {:h}, '2023-01-01 00:00:00.000Z', "
         "'2023-01-02 00:00:00.000Z')",
         {{"h", *hash}}},
        {"INSERT INTO _collections (id, type, name, schema, listRule, createRule, options) VALUES ('old_users_0001', "
         "'auth', 'users', {:s}, 'id = @request.auth.id', '@request.data.a = 1 && @request.data.b = 2', {:o})",
         {{"s", users},
          {"o", std::string(R"({"allowEmailAuth":true,"allowOAuth2Auth":true,"allowUsernameAuth":false,)"
                            R"("exceptEmailDomains":null,"manageRule":"","minPasswordLength":9,"onlyEmailDomains":null,)"
                            R"("onlyVerified":true,"requireEmail":true})")}}},
        {"INSERT INTO _collections (id, type, name, schema, listRule, options) VALUES ('old_posts_0001', 'base', "
         "'posts', {:s}, '', '{}')",
         {{"s", posts}}},
        {"INSERT INTO _collections (id, type, name, schema, options) VALUES ('old_views_0001', 'view', "
         "'post_titles', {:s}, {:o})",
         {{"s", std::string(R"([{"id":"f_vt","name":"title","type":"json","system":false,"required":false,"presentable":false,"options":{"maxSize":1}}])")},
          {"o", std::string(R"({"query":"SELECT id, title FROM posts"})")}}},
        {"INSERT INTO _externalAuths VALUES ('ext000000000001', 'old_users_0001', 'usr000000000001', 'oidc2', "
         "'remote-1', '', '')",
         {}},
        {"INSERT INTO users (id, username, email, tokenKey, passwordHash) VALUES ('usr000000000001', 'jane', "
         "'jane@old.example.com', 'user-token-key-0123456789-0123456789', {:h})",
         {{"h", *hash}}},
    };
    for (auto& i : inserts) {
      auto st = (*db)->NewQuery(i.sql).Bind(i.params).Execute();
      ASSERT_TRUE(st) << i.sql << ": " << st.error().message();
    }
    // Resets the handle inside the result, not the result itself, so this function lets go of
    // data.db before the app opens the same file.
    db->reset();
    // Plain text rather than a database: the tests only ask whether the file still exists. The
    // temporary stream closes at the end of the statement.
    std::ofstream(std::filesystem::path(dataDir()) / "logs.db") << "old logs";
  }

  // Takes the name of an environment variable, not the key. Each call replaces the app, so a test
  // can boot the same directory twice, and the status is returned unchecked because one test
  // expects a failure.
  Status bootstrap(std::string encryptionEnv = "") {
    core::BaseAppConfig config;
    config.DataDir = dataDir();
    config.EncryptionEnv = std::move(encryptionEnv);
    app = core::BaseApp::New(config);
    return app->Bootstrap();
  }

  // Declared before the app, so it is destroyed after it: members go in reverse order.
  core::testing::TempDir dir;
  // Null until bootstrap is called.
  std::shared_ptr<core::BaseApp> app;
  // Name of the variable a test has set, for TearDown to unset; empty when there is none.
  std::string keyEnv;
};

// Boots the fixture once, then reads the result back piece by piece, comparing each value with the
// old row or setting it came from.
TEST_F(UpgradeMigrationTest, AnOlderDataDirectoryBootsIntoTheCurrentSchema) {
  writeFixture(oldSettingsJSON());
  if (HasFatalFailure()) return;
  auto st = bootstrap();
  ASSERT_TRUE(st) << st.error().message();

  // Administrators became verified superusers with their password.
  auto superusers = app->FindCachedCollectionByNameOrId("_superusers");
  ASSERT_TRUE(superusers);
  auto admin = app->FindAuthRecordByEmail(*superusers, "admin@old.example.com");
  ASSERT_TRUE(admin) << admin.error().message();
  // The old admin id is kept, so the row was carried over rather than created anew.
  EXPECT_EQ((*admin)->Id, "adm0000000000001");
  EXPECT_TRUE((*admin)->ValidatePassword("1234567890"));
  EXPECT_TRUE((*admin)->Verified());
  EXPECT_FALSE(app->HasTable("_admins"));
  // The token settings moved from the global settings to the collection: adminAuthToken supplies
  // 1000 here, while recordAuthToken supplies 2000 to users below.
  EXPECT_EQ((*superusers)->AuthToken.Duration, 1000);
  EXPECT_EQ((*superusers)->AuthToken.Secret, "old-admin-secret-0123456789-0123456789-0123456789");

  auto users = app->FindCollectionByNameOrId("users");
  ASSERT_TRUE(users) << users.error().message();
  // The first star unwraps the result and the second the collection pointer; the reference stays
  // valid as long as users does.
  const auto& u = **users;
  EXPECT_EQ(u.ListRule, std::optional<std::string>("id = @request.auth.id"));
  // Both uses of @request.data in the old rule must be rewritten to @request.body, not just the
  // first.
  EXPECT_EQ(u.CreateRule, std::optional<std::string>("@request.body.a = 1 && @request.body.b = 2"));
  // Comes from onlyVerified being true in the old options.
  EXPECT_EQ(u.AuthRule, std::optional<std::string>("verified=true"));
  EXPECT_EQ(u.ManageRule, std::nullopt) << "an empty old manage rule is none";
  // The old options allow email but not username sign-in, so email is the only identity field
  // left.
  EXPECT_EQ(u.PasswordAuth.IdentityFields, std::vector<std::string>{"email"});
  EXPECT_TRUE(u.PasswordAuth.Enabled);
  EXPECT_EQ(u.AuthToken.Secret, kOldSecret);
  EXPECT_EQ(u.AuthToken.Duration, 2000);
  // Asserted rather than expected, because the next lines index element 0. Of the two configured
  // providers only the enabled oidc2 is carried over; githubAuth is disabled and dropped.
  ASSERT_EQ(u.OAuth2.Providers.size(), 1u);
  EXPECT_EQ(u.OAuth2.Providers[0].Name, "oidc2");
  EXPECT_EQ(u.OAuth2.Providers[0].UserInfoURL, "https://idp.test/u");
  EXPECT_TRUE(u.OAuth2.Enabled);
  EXPECT_EQ(u.VerificationTemplate.Subject, "Verify now");
  // {ACTION_URL} is replaced by the old actionUrl in both places, the link and its text, while
  // {TOKEN} stays as a placeholder.
  EXPECT_EQ(u.VerificationTemplate.Body,
            "<a href=\"https://old.example.com/v/{TOKEN}\">https://old.example.com/v/{TOKEN}</a>");
  // password is missing from the old schema and must have been added; name was listed there and
  // must have survived.
  EXPECT_TRUE(u.Fields.GetByName("password"));
  EXPECT_TRUE(u.Fields.GetByName("name"));
  auto jane = app->FindAuthRecordByEmail(*users, "jane@old.example.com");
  ASSERT_TRUE(jane) << jane.error().message();
  EXPECT_TRUE((*jane)->ValidatePassword("1234567890")) << "passwordHash became password";
  auto columns = app->TableColumns("users");
  ASSERT_TRUE(columns);
  for (const auto& c : *columns) EXPECT_NE(c, "lastResetSentAt");

  auto posts = app->FindCollectionByNameOrId("posts");
  ASSERT_TRUE(posts);
  EXPECT_TRUE((*posts)->Fields.GetByName("author"));
  auto fieldsJSON = (*posts)->Fields.MarshalJSON();
  ASSERT_TRUE(fieldsJSON);
  // An unset limit becomes 2147483647, the largest 32-bit signed integer. The search covers the
  // text of the whole field list, and author is the relation that had null.
  EXPECT_NE(fieldsJSON->find("\"maxSelect\":2147483647"), std::string::npos) << *fieldsJSON;
  // The trailing comma makes this match exactly 1, not a longer number that starts with 1. The
  // tags limit of 2 cannot match either.
  EXPECT_NE(fieldsJSON->find("\"maxSelect\":1,"), std::string::npos) << "a relation of one keeps 1";
  // In the fixture created is just a table column, absent from the schema JSON, so the upgrade has
  // to turn it into a field.
  EXPECT_TRUE((*posts)->Fields.GetByName("created"));
  // An empty list rule stays an empty rule and does not become null, unlike the empty manage rule
  // above.
  EXPECT_EQ((*posts)->ListRule, std::optional<std::string>(""));

  auto view = app->FindCollectionByNameOrId("post_titles");
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->ViewQuery, "SELECT id, title FROM posts");
  EXPECT_FALSE((*view)->Fields.GetByName("created")) << "the view has no created column";

  // Settings.
  auto settings = app->Settings();
  EXPECT_EQ(settings->Meta.AppName, "Old App");
  EXPECT_EQ(settings->Meta.AppURL, "https://old.example.com/") << "one trailing slash removed";
  EXPECT_TRUE(settings->Meta.HideControls);
  EXPECT_EQ(settings->Logs.MaxDays, 9);
  EXPECT_FALSE(settings->Logs.LogIP);
  EXPECT_EQ(settings->SMTP.Port, 2525);
  EXPECT_EQ(settings->S3.Bucket, "old-bucket");
  EXPECT_FALSE(app->HasTable("_params_old"));

  // External auths and the rest of the schema.
  auto ext = (*app->DB())->NewQuery("SELECT collectionRef, recordRef, provider FROM _externalAuths").One();
  ASSERT_TRUE(ext) << ext.error().message();
  EXPECT_EQ((*ext)["collectionRef"].toText(), "old_users_0001");
  EXPECT_EQ((*ext)["provider"].toText(), "oidc2");
  // The fixture creates none of these three tables, so they must come from the boot.
  EXPECT_TRUE(app->HasTable("_mfas"));
  EXPECT_TRUE(app->HasTable("_otps"));
  EXPECT_TRUE(app->HasTable("_authOrigins"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dataDir()) / "logs.db"));
}

// Boots one encrypted directory twice: without the key it must fail and leave the data as it was,
// and with the key the same directory must then upgrade.
TEST_F(UpgradeMigrationTest, EncryptedSettingsNeedTheKey) {
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto sealed = security::Encrypt(oldSettingsJSON(), key);
  ASSERT_TRUE(sealed);
  // The settings row now holds the encrypted text instead of JSON.
  writeFixture(*sealed);
  if (HasFatalFailure()) return;

  // The variable is named but this test has not set it yet, so there is no key to decrypt with,
  // and the error has to name the variable.
  auto st = bootstrap("QS_UPGRADE_TEST_KEY");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("failed to fetch old settings: invalid settings db data or missing encryption "
                                      "key \"QS_UPGRADE_TEST_KEY\""),
            std::string::npos)
      << st.error().message();
  (void)app->ResetBootstrapState();
  // A completed upgrade removes logs.db, as the first test checks, so its presence here shows that
  // the failed one stopped earlier.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dataDir()) / "logs.db")) << "nothing was converted";

  // Recorded before the variable is set, so TearDown unsets it even if an assertion below ends the
  // test.
  keyEnv = "QS_UPGRADE_TEST_KEY";
  ::setenv(keyEnv.c_str(), key.c_str(), 1);
  // The fixture is not written again: success here means the failed attempt left the directory fit
  // for another try.
  st = bootstrap("QS_UPGRADE_TEST_KEY");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(app->Settings()->Meta.AppName, "Old App");
  auto superusers = app->FindCachedCollectionByNameOrId("_superusers");
  ASSERT_TRUE(superusers);
  EXPECT_TRUE(app->FindAuthRecordByEmail(*superusers, "admin@old.example.com"));
}

}  // namespace upgrade_test
}  // namespace qs::migrations
