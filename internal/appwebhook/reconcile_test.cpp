/*
 * Pins the exact output of the definition hashes and JSON, the path rules of the maintenance
 * fence, and the checks on verification settings and secrets. The hash tests start from one base
 * definition and change a field or two at a time, so a differing result points at those fields.
 * The fence test builds a temporary directory tree, then asks about paths that need not exist. The
 * verification tests compare error texts word for word, so rewording a message breaks them. No
 * state passes from one test to the next.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/appwebhook/maintenance.h"
#include "internal/appwebhook/reconcile.h"
#include "internal/appwebhook/verification.h"

namespace tavix::appwebhook::reconcile_test {

RuntimeWebhookDefinition def(std::string id, std::string name = "Orders") {
  RuntimeWebhookDefinition d;
  d.EndpointID = std::move(id);
  d.Direction = "inbound";
  d.Name = std::move(name);
  d.Enabled = true;
  d.Provider = "github";
  // Sixty-four hex digits, the length of a SHA-256 digest in text form.
  d.SpecHash = std::string(64, 'a');
  return d;
}

TEST(StateHash, EmptyListIsTheHashOfNothing) {
  // This is the SHA-256 digest of zero bytes, so an empty list must feed no bracket, separator or
  // count into the hash.
  EXPECT_EQ(webhookRuntimeStateHash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(StateHash, OrderFreeAndCoversTheNamedFields) {
  const auto a = def("a"), b = def("b");
  // Callers need not sort their definitions before they hash them.
  EXPECT_EQ(webhookRuntimeStateHash({a, b}), webhookRuntimeStateHash({b, a}));
  EXPECT_NE(webhookRuntimeStateHash({a}), webhookRuntimeStateHash({def("a", "Other")}));
  auto configOnly = a;
  // SpecHash stays as it was, so the state hash must not read Config directly.
  configOnly.Config = R"({"changed":true})";
  EXPECT_EQ(webhookRuntimeStateHash({a}), webhookRuntimeStateHash({configOnly}));
  auto secret = a;
  secret.SealedSecret = "enc:v1:x";
  secret.SecretConfigured = true;
  EXPECT_EQ(webhookRuntimeStateHash({a}), webhookRuntimeStateHash({secret}));
  // The snapshot hash must notice the secret fields that the state hash has just been shown to
  // ignore.
  EXPECT_NE(webhookRuntimeSnapshotHash({a}), webhookRuntimeSnapshotHash({secret}));
}

TEST(DefinitionsJSON, FixedKeyOrderAndCompactConfig) {
  auto d = def("gh");
  d.RecordID = "abcdefghijklmno";
  // Spaces between tokens must go, while the one inside the string "a b" must stay.
  d.Config = "{ \"events\" : [ \"push\" ] , \"s\": \"a b\" }";
  d.SealedSecret = "enc:v1:AAAA";
  d.SecretConfigured = true;
  EXPECT_EQ(definitionsJSON({d}),
            R"([{"recordId":"abcdefghijklmno","endpointId":"gh","direction":"inbound","name":"Orders",)"
            R"("enabled":true,"provider":"github","config":{"events":["push"],"s":"a b"},)"
            R"("specHash":")" + std::string(64, 'a') + R"(","sealedSecret":"enc:v1:AAAA","secretConfigured":true}])");
}

TEST(Fence, FleetLayoutAndMarker) {
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer and the string
  // then holds the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "appwebhook-fence-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root(tmpl);
  // The fleet layout is root/apps/<app id>/qs_data, with the marker for that app at
  // root/caddy/maint/<app id>.maint.
  const auto data = root / "apps" / "shop" / "qs_data";
  std::filesystem::create_directories(data);
  std::filesystem::create_directories(root / "caddy" / "maint");
  // The directory for markers exists but holds none for this app, so the answer is false even with
  // true as the second argument.
  EXPECT_FALSE(migrationFencedAt(data.string(), true));
  {
    // Opening the stream creates an empty file and the scope closes it, so the marker counts by
    // its existence, not its content.
    std::ofstream marker(root / "caddy" / "maint" / "shop.maint");
  }
  EXPECT_TRUE(migrationFencedAt(data.string(), false));
  EXPECT_TRUE(migrationFencedAt(data.string() + "/", false));
  EXPECT_EQ(runtimeAppIDAt(data.string()), "shop");
  std::filesystem::remove_all(root);

  // Outside the fleet layout there is no marker to look for, and the second argument alone decides
  // the answer.
  EXPECT_FALSE(migrationFencedAt("/home/me/qs_data", false));
  EXPECT_TRUE(migrationFencedAt("/home/me/qs_data", true));
  // The id is the name of the directory that holds qs_data. It is empty when there is no such
  // name, or when the last path element is not qs_data.
  EXPECT_EQ(runtimeAppIDAt("/home/me/qs_data"), "me");
  EXPECT_EQ(runtimeAppIDAt("/qs_data"), "");
  EXPECT_EQ(runtimeAppIDAt("/srv/data"), "");
}

TEST(VerificationConfig, Rules) {
  struct Case {
    std::string name;
    Verification v;
    std::string want;
  };
  // A valid base for the hmac cases: each refused case departs from it in one respect, so the
  // expected error can have only one cause.
  auto hmac = [] {
    Verification v;
    v.Type = "hmac";
    v.Header = "X-Sig";
    v.Encoding = "hex";
    v.Algorithm = "sha256";
    SigningPart body;
    body.Body = true;
    v.SigningString = {body};
    return v;
  };
  // The timestamp's header and the signed header are passed separately, so that a case can make
  // them disagree.
  auto withTimestamp = [&](std::string header, std::string signedHeader, int64_t maxAge) {
    Verification v = hmac();
    SigningPart h;
    h.Header = std::move(signedHeader);
    v.SigningString.push_back(h);
    SigningPart t;
    t.Header = std::move(header);
    v.Timestamp = TimestampSpec{t, maxAge};
    return v;
  };
  auto signedURL = [](std::string type, std::string url) {
    Verification v;
    v.Type = std::move(type);
    v.SignedURL = std::move(url);
    return v;
  };
  Verification literal65 = hmac();
  SigningPart lit;
  lit.Literal = std::string(65, 'x');
  literal65.SigningString.push_back(lit);
  Verification twoSources = hmac();
  // Part 0 already has Body set, so naming a header as well gives it two sources.
  twoSources.SigningString[0].Header = "X-A";
  Verification noBody = hmac();
  SigningPart url;
  url.URL = true;
  noBody.SigningString = {url};
  Verification github;
  github.Type = "github";
  github.Header = "X-Hub";
  const std::string urlError =
      "signedUrl must be an HTTPS URL, without credentials or a fragment, whose path is /api/tavix/webhooks/orders";
  // An empty expected text means the settings are accepted. The age limits are inclusive: 30 and
  // 86400 pass, 29 and 86401 fail. Header names must match to the letter here, so x-t does not
  // cover X-T. The long URL has 44 characters before its 2010 filler ones, 2054 in all, and gets
  // the same text as a malformed one.
  for (const auto& c : std::vector<Case>{
           {"hmac_valid", hmac(), ""},
           {"timestamp_30", withTimestamp("X-T", "X-T", 30), ""},
           {"timestamp_86400", withTimestamp("X-T", "X-T", 86400), ""},
           {"timestamp_29", withTimestamp("X-T", "X-T", 29), "timestamp maxAgeSeconds must be 30-86400"},
           {"timestamp_86401", withTimestamp("X-T", "X-T", 86401), "timestamp maxAgeSeconds must be 30-86400"},
           {"timestamp_case_differs", withTimestamp("x-t", "X-T", 60),
            "timestamp part must also appear in the signing string, or the window is not authenticated"},
           {"literal_65", literal65, "signing string literal exceeds 64 characters"},
           {"two_sources", twoSources, "signing string part must declare exactly one source"},
           {"no_body", noBody, "signing string must cover the request body (include a body or formParamsSorted part)"},
           {"github_auth_config", github, "github verification is fixed and takes no auth configuration"},
           {"square_url", signedURL("square", "https://x.example/api/tavix/webhooks/orders?a=1"), ""},
           {"square_http", signedURL("square", "http://x.example/api/tavix/webhooks/orders"), urlError},
           {"square_slash", signedURL("square", "https://x.example/api/tavix/webhooks/orders/"), urlError},
           {"square_user", signedURL("square", "https://u@x.example/api/tavix/webhooks/orders"), urlError},
           {"square_long", signedURL("square", "https://x.example/api/tavix/webhooks/orders?" + std::string(2010, 'a')),
            urlError},
           {"stripe_url", signedURL("stripe", "https://x.example/api/tavix/webhooks/orders"),
            "stripe does not sign the request URL"}}) {
    // The endpoint id passed here is the last path segment that a signed URL must carry.
    auto st = validateVerification("orders", c.v);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.want) << c.name;
  }
}

TEST(VerificationConfig, Secrets) {
  // No secret at all is accepted; the minimum length applies once there is one, with 15 bytes
  // refused and 16 accepted.
  EXPECT_TRUE(validateWebhookSecret("github", ""));
  EXPECT_EQ(validateWebhookSecret("github", std::string(15, 'x')).error().message(),
            "webhook secrets must contain at least 16 bytes");
  EXPECT_TRUE(validateWebhookSecret("github", std::string(16, 'x')));
  // Forty bytes are long enough, so the missing prefix is what gets reported.
  EXPECT_EQ(validateWebhookSecret("standard-webhooks", std::string(40, 'x')).error().message(),
            "secret is missing whsec_ prefix");
  // 15 bytes of key material.
  EXPECT_EQ(validateWebhookSecret("standard-webhooks", "whgza_PSZwROH0Pyq5RJIaWbR4").error().message(),
            "secret is not valid base64 key material");
  EXPECT_TRUE(validateWebhookSecret("standard-webhooks", "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo"));
}

}  // namespace tavix::appwebhook::reconcile_test
