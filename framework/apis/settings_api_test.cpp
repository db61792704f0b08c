/*
 * Drives the settings API over the app's own router and compares two sides after each request: the
 * answer's status and JSON, and the live settings the app holds in memory. The fixture signs in a
 * superuser before every test; its helpers build a request, serve it and pick values out of the
 * body by a dotted path. Hooks bound inside a test stand in for an application's own handlers, or
 * for a mail relay. Most tests finish their app setup before build(), and hooks bound after it
 * still take effect on the next request.
 */
#include "framework/apis/settings_api.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/mail_test_support.h"
#include "framework/tools/json/json.h"
#include "framework/tools/router/api_error.h"
#include "framework/tools/security/ecdsa_test_keys.h"
#include "framework/tools/security/jwt.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

// Three different values, none contained in another, so a plain substring search of an answer
// tells which secret leaked.
constexpr std::string_view kSmtpPassword = "smtp-pass-SECRET";
constexpr std::string_view kS3Secret = "s3-SECRET";
constexpr std::string_view kBackupsSecret = "backups-SECRET";

// Holds one signed-in superuser per test, and optionally a second app over the same data
// directory. The peer stays null unless a test starts one.
class SettingsApiTest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // next line would use an app that may not exist.
    if (HasFatalFailure()) return;
    superuserToken = tokenOf(createSuperuser());
  }
  void TearDown() override {
    // The peer works on the data directory of the main app, so it ends before the base fixture
    // takes that app down.
    if (peer) qs::apis::testing::terminateApp(peer);
    ApiAppTest::TearDown();
  }

  // The content type is set only when there is a body, and the token goes into the header as it
  // is, without a scheme word. An empty token leaves the header out, which makes the request a
  // guest's.
  Response send(std::string method, std::string_view target, std::string body = "", std::string token = "") {
    auto r = request(std::move(method), target, std::move(body));
    if (r.ContentLength > 0) r.Headers.Set("Content-Type", "application/json");
    if (!token.empty()) r.Headers.Set("Authorization", token);
    return serve(std::move(r));
  }
  Response admin(std::string method, std::string_view target, std::string body = "") {
    return send(std::move(method), target, std::move(body), superuserToken);
  }

  // The value at a dotted path of a JSON text; null when absent.
  static Any at(const std::string& body, std::string_view path) {
    auto doc = json::parseAny(body);
    // Text that is not JSON gives a string rather than null, so an isNull check on a broken answer
    // fails instead of passing by accident.
    if (!doc) return Any("<not JSON: " + body + ">");
    Any cur = *doc;
    while (!path.empty()) {
      const size_t dot = path.find('.');
      // Without a dot, substr takes the whole rest and the path becomes empty, which ends the
      // loop. "smtp.password" gives "smtp", then "password", then stops.
      const std::string part(path.substr(0, dot));
      path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
      const Any* next = cur.find(part);
      if (!next) return Any();
      // `next` points into `cur`, so the value is copied out first; assigning it straight over
      // `cur` could destroy the source while it is being read.
      Any copy = *next;
      cur = std::move(copy);
    }
    return cur;
  }
  static std::string text(const std::string& body, std::string_view path) {
    Any v = at(body, path);
    // Any other kind comes back as its name in angle brackets, so a comparison with an expected
    // string fails and shows what was there.
    return v.isString() ? v.asString() : "<" + std::string(kindName(v.kind())) + ">";
  }

  // Stores secrets in every group that has one.
  void storeSecrets() {
    // Edits a clone and saves it, the same way the PATCH route does, so the secrets are stored and
    // not merely set in memory. A failed ASSERT here leaves only this helper, not the test that
    // called it.
    auto settings = app->Settings()->Clone().value();
    settings->SMTP.Password = std::string(kSmtpPassword);
    settings->S3.Secret = std::string(kS3Secret);
    settings->Backups.S3.Secret = std::string(kBackupsSecret);
    auto st = app->Save(settings);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string superuserToken;
  std::shared_ptr<core::BaseApp> peer;
};

TEST_F(SettingsApiTest, OnlySuperusersGetIn) {
  const std::string userToken = tokenOf(createAuthRecord("users", "ann@example.com"));
  build();
  const struct {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/api/settings"},
      {"PATCH", "/api/settings"},
      {"POST", "/api/settings/test/s3"},
      {"POST", "/api/settings/test/email"},
      {"POST", "/api/settings/apple/generate-client-secret"},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    // No token means 401 and a valid token of an ordinary user means 403. Each request carries a
    // name of its own, so the checks after the loop can tell whether either one got through to the
    // settings.
    EXPECT_EQ(send(route.method, route.path, R"({"meta":{"appName":"Guest"}})").code, 401);
    EXPECT_EQ(send(route.method, route.path, R"({"meta":{"appName":"User"}})", userToken).code, 403);
  }
  EXPECT_NE(app->Settings()->snapshot().Meta.AppName, "Guest");
  EXPECT_NE(app->Settings()->snapshot().Meta.AppName, "User");
}

TEST_F(SettingsApiTest, ReadingNeverShowsASecret) {
  storeSecrets();
  build();
  auto res = admin("GET", "/api/settings");
  ASSERT_EQ(res.code, 200) << res.body;
  // Comparing the whole body also covers secrets this test does not know by name; the newline is
  // the one thing the answer adds to the marshalled text.
  EXPECT_EQ(res.body, app->Settings()->MarshalJSON().value() + "\n") << "the settings' own masked JSON";
  for (std::string_view secret : {kSmtpPassword, kS3Secret, kBackupsSecret}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
  // at() gives null for a missing key as well as for a JSON null, so these checks hold whichever
  // way the masking leaves a secret out.
  EXPECT_TRUE(at(res.body, "smtp.password").isNull());
  EXPECT_TRUE(at(res.body, "s3.secret").isNull());
  EXPECT_TRUE(at(res.body, "backups.s3.secret").isNull());
  EXPECT_TRUE(at(res.body, "superuserIPs").isList());

  // Asks for the whole smtp group by name, to show that picking fields works on the masked JSON
  // and cannot bring the password back.
  auto picked = admin("GET", "/api/settings?fields=meta.appName,smtp");
  ASSERT_EQ(picked.code, 200) << picked.body;
  EXPECT_TRUE(at(picked.body, "meta.appName").isString());
  EXPECT_EQ(picked.body.find(kSmtpPassword), std::string::npos);

  // A handler sees (and may change) the clone, never the live object.
  app->OnSettingsListRequest().BindFunc([](core::SettingsListRequestEvent& e) {
    e.Settings->Meta.AppName = "Shown only";
    // Next() goes on to the route's own step, which marshals this same clone; that is why the
    // changed name shows in the answer while the live settings keep theirs.
    return e.Next();
  });
  EXPECT_EQ(text(admin("GET", "/api/settings").body, "meta.appName"), "Shown only");
  EXPECT_NE(app->Settings()->snapshot().Meta.AppName, "Shown only");
}

TEST_F(SettingsApiTest, PatchMergesPersistsAndReachesAnotherProcess) {
  storeSecrets();
  build();
  // A second app over the same data directory, as another process would
  // run it.
  core::BaseAppConfig config;
  config.DataDir = app->DataDir();
  peer = core::BaseApp::New(config);
  ASSERT_TRUE(peer->Bootstrap());
  // The peer starts with what the first app stored, so the name it shows later can only come from
  // a reload after the PATCH.
  ASSERT_EQ(peer->Settings()->snapshot().SMTP.Password, kSmtpPassword);

  auto res = admin("PATCH", "/api/settings", R"({"meta":{"appName":"X"}})");
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(text(res.body, "meta.appName"), "X");
  EXPECT_EQ(res.body.find(kSmtpPassword), std::string::npos);
  EXPECT_EQ(res.body.find(kS3Secret), std::string::npos);

  // A snapshot holds the secrets in clear, unlike the marshalled JSON, so it can show that the
  // merge kept them.
  const auto live = app->Settings()->snapshot();
  EXPECT_EQ(live.Meta.AppName, "X");
  EXPECT_EQ(live.Meta.SenderName, "Support") << "keys the body leaves out keep their values";
  EXPECT_EQ(live.SMTP.Password, kSmtpPassword) << "absent secrets are kept";
  EXPECT_EQ(live.S3.Secret, kS3Secret);
  EXPECT_EQ(live.Backups.S3.Secret, kBackupsSecret);

  // The peer notices the save in its own time, so the check polls instead of looking once.
  EXPECT_TRUE(testing::eventually([&] { return peer->Settings()->snapshot().Meta.AppName == "X"; }))
      << "the other process reloads the saved settings";

  // A secret sent empty is cleared.
  res = admin("PATCH", "/api/settings", R"({"smtp":{"password":""}})");
  ASSERT_EQ(res.code, 200) << res.body;
  EXPECT_EQ(app->Settings()->snapshot().SMTP.Password, "");
  EXPECT_EQ(app->Settings()->snapshot().S3.Secret, kS3Secret);
}

TEST_F(SettingsApiTest, AFailedLogsCleanupIsAnsweredAsAFailure) {
  build();
  // Every delete from the log table fails, as one on a full disk would.
  auto aux = app->AuxDB();
  ASSERT_TRUE(aux);
  // RAISE(ABORT) undoes the DELETE statement and returns an error to its caller. SQLite fires this
  // trigger once per row to be deleted, so a DELETE that matches no row would still succeed.
  ASSERT_TRUE((*aux)
                  ->NewQuery("CREATE TRIGGER no_room BEFORE DELETE ON _logs BEGIN "
                             "SELECT RAISE(ABORT, 'database or disk is full'); END")
                  .Execute());
  // Gives the deletes a row to fail on: its level 0 lies below the minimum of 4 that the second
  // case sets.
  ASSERT_TRUE((*aux)->NewQuery("INSERT INTO _logs (id, level, message) VALUES ('info1', 0, 'an info entry')").Execute());
  struct Case {
    const char* name;
    const char* body;
    int code;
  } cases[] = {
      {"a change that purges nothing", R"({"meta":{"appName":"Kept"}})", 200},
      {"a higher minimum level", R"({"logs":{"minLevel":4}})", 500},
      {"no retention", R"({"logs":{"maxDays":0}})", 500},
  };
  // The cases run in order on the same app and each merges into what the one before left, so the
  // level 4 of the second case is still there after the third. The first case leaves the log
  // settings equal to the old ones, and the handler then starts no cleanup of its own before the
  // save.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = admin("PATCH", "/api/settings", c.body);
    EXPECT_EQ(res.code, c.code) << res.body;
    if (c.code != 200) {
      EXPECT_EQ(text(res.body, "message"), "The settings were saved, but the stored logs could not be cleaned up.");
    }
  }
  const auto live = app->Settings()->snapshot();
  EXPECT_EQ(live.Meta.AppName, "Kept");
  EXPECT_EQ(live.Logs.MinLevel, 4) << "the settings themselves are saved";
  EXPECT_EQ(live.Logs.MaxDays, 0);
}

TEST_F(SettingsApiTest, RefusedPatchesChangeNothing) {
  build();
  // Taken once before the loop, so a change slipping through in one case also fails the later
  // ones.
  const auto before = app->Settings()->snapshot();
  const struct {
    const char* name;
    std::string body;
    std::string wantMessage;
    std::vector<std::pair<std::string, std::string>> wantCodes;  // data path -> code
  } cases[] = {
      {"malformed cron", R"({"backups":{"cron":"not a cron"}})", "An error occurred while saving the new settings.",
       {{"data.backups.cron.code", "validation_invalid_cron"}}},
      {"two bad groups, field by field", R"({"meta":{"appName":"","appURL":"nope"},"batch":{"timeout":-1}})",
       "An error occurred while saving the new settings.",
       {{"data.meta.appName.code", "validation_required"},
        {"data.meta.appURL.code", "validation_is_url"},
        {"data.batch.timeout.code", "validation_min_greater_equal_than_required"}}},
      {"a wrong kind", R"({"meta":{"appName":5}})", "An error occurred while loading the submitted data.", {}},
      {"not JSON", "{", "An error occurred while loading the submitted data.", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = admin("PATCH", "/api/settings", c.body);
    EXPECT_EQ(res.code, 400) << res.body;
    EXPECT_EQ(text(res.body, "message"), c.wantMessage);
    // No expected codes means the body was refused while being read, before the save could check
    // any field; such an answer carries an empty data map. The other cases fail in the save, whose
    // field errors nest by group, as in data.backups.cron.
    if (c.wantCodes.empty()) {
      EXPECT_EQ(at(res.body, "data"), Any(Any::Map{})) << res.body;
    }
    for (const auto& [path, code] : c.wantCodes) EXPECT_EQ(text(res.body, path), code) << res.body;
    EXPECT_EQ(app->Settings()->snapshot(), before);
  }

  // Bound only after the loop, so the cases above never meet it. It returns without calling
  // Next(), so the handler's save does not run, and its 403 reaches the client unchanged rather
  // than as the save's 400.
  app->OnSettingsUpdateRequest().BindFunc([](core::SettingsUpdateRequestEvent& e) -> Status {
    if (e.NewSettings->Meta.AppName != e.OldSettings->Meta.AppName) {
      return fail(router::NewForbiddenError("The name stays."));
    }
    return e.Next();
  });
  auto refused = admin("PATCH", "/api/settings", R"({"meta":{"appName":"Other"}})");
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(text(refused.body, "message"), "The name stays.");
  EXPECT_EQ(app->Settings()->snapshot(), before);
  // Reading the stored settings again would bring up a change that was written but not yet live.
  ASSERT_TRUE(app->ReloadSettings());
  EXPECT_EQ(app->Settings()->snapshot(), before) << "nor is anything stored";
}

TEST_F(SettingsApiTest, TestEmailGoesThroughTheMailClient) {
  auto capture = std::make_shared<core::testing::CapturingMailer>();
  // Puts the capturing mailer in place of the real one on every send, so no mail leaves the test
  // and each message can be inspected.
  app->OnMailerSend().BindFunc([capture](core::MailerEvent& e) {
    e.Mailer = capture;
    return e.Next();
  });
  // The collection has to exist, so that the case naming it is refused for its type and not
  // because it was not found.
  ASSERT_TRUE(app->Save(core::NewBaseCollection("posts")));
  build();

  auto res = admin("POST", "/api/settings/test/email", R"({"email":"to@example.com","template":"password-reset"})");
  EXPECT_EQ(res.code, 204) << res.body;
  ASSERT_EQ(capture->sent.size(), 1u);
  ASSERT_EQ(capture->sent[0].To.size(), 1u);
  EXPECT_EQ(capture->sent[0].To[0].Address, "to@example.com");

  const struct {
    const char* name;
    std::string body;
    std::string wantPath;
    std::string wantCode;
  } cases[] = {
      {"unknown template", R"({"email":"to@example.com","template":"welcome"})", "data.template.code",
       "validation_in_invalid"},
      {"base collection", R"({"email":"to@example.com","template":"otp","collection":"posts"})",
       "data.collection.code", "validation_invalid_auth_collection"},
      {"bad address", R"({"email":"nope","template":"otp"})", "data.email.code", "validation_is_email"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = admin("POST", "/api/settings/test/email", c.body);
    EXPECT_EQ(bad.code, 400) << bad.body;
    EXPECT_EQ(text(bad.body, "message"), "Failed to send the test email.");
    EXPECT_EQ(text(bad.body, c.wantPath), c.wantCode) << bad.body;
  }
  // Still the one message from the first request: each refused form stopped before anything was
  // sent.
  EXPECT_EQ(capture->sent.size(), 1u);

  // Fails the send with a plain error instead of a field map, so checkFailure puts its text after
  // "Raw error:" and the data stays empty. The closing period is not part of the hook's error.
  app->OnMailerSend().BindFunc([](core::MailerEvent&) -> Status { return fail("relay refused"); });
  auto failed = admin("POST", "/api/settings/test/email", R"({"email":"to@example.com","template":"verification"})");
  EXPECT_EQ(failed.code, 400);
  EXPECT_EQ(text(failed.body, "message"), "Failed to send the test email. Raw error: \nrelay refused.");
  EXPECT_EQ(at(failed.body, "data"), Any(Any::Map{}));
}

// Walks through three refusals, each one step further: a filesystem name that is not accepted, an
// accepted one that is not enabled, and an enabled one without a bucket. Only the first is a field
// error; the other two come back as raw text.
TEST_F(SettingsApiTest, TestS3) {
  build();
  auto res = admin("POST", "/api/settings/test/s3", R"({"filesystem":"files"})");
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(text(res.body, "message"), "Failed to test the S3 filesystem.");
  EXPECT_EQ(text(res.body, "data.filesystem.code"), "validation_in_invalid");

  res = admin("POST", "/api/settings/test/s3", R"({"filesystem":"storage"})");
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(text(res.body, "message"),
            "Failed to test the S3 filesystem. Raw error: \nS3 storage filesystem is not enabled.");
  EXPECT_EQ(at(res.body, "data"), Any(Any::Map{}));

  // Enables the backups storage but leaves its bucket empty, so the test gets past the enabled
  // check and fails while the filesystem is being set up.
  editSettings([](core::SettingsRecord& s) { s.Backups.S3.Enabled = true; });
  res = admin("POST", "/api/settings/test/s3", R"({"filesystem":"backups"})");
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(text(res.body, "message"),
            "Failed to test the S3 filesystem. Raw error: \nfailed to initialize the S3 filesystem: s3blob.New: missing "
            "bucket name.");
}

TEST_F(SettingsApiTest, AppleClientSecret) {
  build();
  // quoteString escapes the key for JSON and adds the surrounding quotes, which is why the raw
  // strings below stop right after the colon.
  const std::string key = json::quoteString(security::testing::kP256PrivateKeyPKCS8);
  auto res = admin("POST", "/api/settings/apple/generate-client-secret",
                   R"({"clientId":"com.example.app","teamId":"TEAM123456","keyId":"KEY1234567","privateKey":)" + key +
                       R"(,"duration":600})");
  ASSERT_EQ(res.code, 200) << res.body;
  const std::string secret = text(res.body, "secret");
  // Parsing with the matching public key proves the signature too, not only the claims.
  auto claims = security::ParseES256JWT(secret, security::testing::kP256PublicKey);
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ(claims->at("iss"), Any("TEAM123456"));
  EXPECT_EQ(claims->at("sub"), Any("com.example.app"));
  EXPECT_EQ(claims->at("aud"), Any(Any::List{Any("https://appleid.apple.com")}));
  // The lifetime is compared as a difference, so the test does not depend on the clock: a duration
  // of 600 puts exp 600 seconds after iat.
  EXPECT_EQ(claims->at("exp").numberAsDouble() - claims->at("iat").numberAsDouble(), 600);

  // The refusals come from three stages. The nine-character team id and the zero duration fail the
  // field checks, the RSA key passes them and fails when the secret is generated, and the text
  // duration cannot even be read into the form. An empty wantDataKey marks the cases without field
  // errors.
  const struct {
    const char* name;
    std::string body;
    std::string wantMessage;
    std::string wantDataKey;
  } refused[] = {
      {"short team id",
       R"({"clientId":"c","teamId":"TEAM12345","keyId":"KEY1234567","privateKey":)" + key + R"(,"duration":600})",
       "Invalid client secret data.", "teamId"},
      {"zero duration",
       R"({"clientId":"c","teamId":"TEAM123456","keyId":"KEY1234567","privateKey":)" + key + R"(,"duration":0})",
       "Invalid client secret data.", "duration"},
      {"RSA key",
       R"({"clientId":"c","teamId":"TEAM123456","keyId":"KEY1234567","privateKey":)" +
           json::quoteString(security::testing::kRSAPrivateKeyPKCS8) + R"(,"duration":600})",
       "Failed to generate client secret. Raw error: \nkey is not a valid ECDSA private key.", ""},
      {"text duration", R"({"duration":"long"})", "An error occurred while loading the submitted data.", ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto bad = admin("POST", "/api/settings/apple/generate-client-secret", c.body);
    EXPECT_EQ(bad.code, 400) << bad.body;
    EXPECT_EQ(text(bad.body, "message"), c.wantMessage);
    if (c.wantDataKey.empty()) {
      EXPECT_EQ(at(bad.body, "data"), Any(Any::Map{})) << bad.body;
    } else {
      EXPECT_TRUE(at(bad.body, "data." + c.wantDataKey).isMap()) << bad.body;
    }
  }
}

}  // namespace
}  // namespace qs::apis
