#include <algorithm>
#include <functional>
#include <memory>
#include <tuple>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "framework/tools/router/router_test_support.h"
#include "internal/appwebhook/collections.h"
#include "internal/appwebhook/mac.h"
#include "internal/appwebhook/past_declarations.h"
#include "internal/appwebhook/receipts.h"
#include "internal/appwebhook/reconcile.h"
#include "internal/appwebhook/routes.h"
#include "internal/appwebhook/secret_marks.h"
#include "internal/appwebhook/secrets.h"
#include "internal/appwebhook/test_support.h"
#include "internal/producterror/producterror.h"

namespace tavix::appwebhook::receipts_test {

Endpoint endpoint(std::string provider, std::string specHash = std::string(64, 'a')) {
  Endpoint e;
  e.ID = "orders";
  e.Provider = provider;
  e.SpecHash = std::move(specHash);
  e.Config.Verification.Type = std::move(provider);
  return e;
}

// "body", "form" (sorted form parameters) or a header name.
SigningPart signs(std::string what) {
  SigningPart p;
  if (what == "body") {
    p.Body = true;
  } else if (what == "form") {
    p.FormParamsSorted = true;
  } else {
    p.Header = std::move(what);
  }
  return p;
}

// "bodySha256", a JSON Pointer or a header name.
Source readFrom(std::string where) {
  Source s;
  if (where == "bodySha256") {
    s.BodySHA256 = true;
  } else if (where.starts_with("/")) {
    s.Path = std::move(where);
  } else {
    s.Header = std::move(where);
  }
  return s;
}

// A timestamped "hmac" endpoint: what its signature covers besides the
// time, and where it reads the event id.
Endpoint signedWindow(const std::vector<std::string>& covered, std::string eventID) {
  Endpoint e = endpoint("hmac");
  const SigningPart time = signs("X-Time");
  auto& v = e.Config.Verification;
  v.SigningString.push_back(time);
  for (const auto& c : covered) v.SigningString.push_back(signs(c));
  v.Timestamp = TimestampSpec{time, 300};
  e.Config.EventID = readFrom(std::move(eventID));
  return e;
}

// One delivery as the key sees it: the event id read, the signed material
// and the raw body.
struct Delivery {
  std::string eventID;
  std::string signedMaterial;
  std::string body;
};

TEST(EventKey, TimestampedHmacKeysOnWhatTheSignatureCovers) {
  struct Case {
    std::string name;
    Endpoint endpoint;
    Delivery first;
    Delivery second;
    bool sameEvent;
  };
  const std::string body = R"({"id":"evt-7","a":1})";
  for (const auto& c : std::vector<Case>{
           // A captured request sent again with another, unsigned event id.
           {"unsigned_event_id_header_replayed", signedWindow({"body"}, "X-Event-Id"),
            {"evt-7", "1700000000" + body, body}, {"evt-8", "1700000000" + body, body}, true},
           // The same signed form parameters in another order.
           {"form_signed_body_reencoded", signedWindow({"form"}, "/id"),
            {"evt-7", "1700000000a1idevt-7", "id=evt-7&a=1"}, {"evt-7", "1700000000a1idevt-7", "a=1&id=evt-7"}, true},
           // A sender's re-signed retry: body and event id both signed.
           {"signed_event_id_header_resigned", signedWindow({"X-Event-Id", "body"}, "x-event-id"),
            {"evt-7", "1700000000evt-7" + body, body}, {"evt-7", "1700000060evt-7" + body, body}, true},
           {"event_id_in_signed_body_resigned", signedWindow({"body"}, "/id"),
            {"evt-7", "1700000000" + body, body}, {"evt-7", "1700000060" + body, body}, true},
           {"body_hash_of_signed_body_resigned", signedWindow({"body"}, "bodySha256"),
            {"h", "1700000000" + body, body}, {"h", "1700000060" + body, body}, true},
           {"another_signed_event_id", signedWindow({"X-Event-Id", "body"}, "X-Event-Id"),
            {"evt-7", "1700000000evt-7" + body, body}, {"evt-8", "1700000000evt-8" + body, body}, false},
           // Without a signed event id a re-signed retry is another request.
           {"unsigned_event_id_header_resigned", signedWindow({"body"}, "X-Event-Id"),
            {"evt-7", "1700000000" + body, body}, {"evt-7", "1700000060" + body, body}, false},
       }) {
    ASSERT_TRUE(hasAuthenticatedTimestamp(c.endpoint.Config.Verification)) << c.name;
    const auto a = eventKeyFor(c.endpoint, c.first.eventID, c.first.signedMaterial, c.first.body);
    const auto b = eventKeyFor(c.endpoint, c.second.eventID, c.second.signedMaterial, c.second.body);
    EXPECT_FALSE(a.persistent) << c.name;
    EXPECT_EQ(a.key == b.key, c.sameEvent) << c.name;
  }
}

TEST(EventKey, UnsignedTimestampKeepsPersistentKeys) {
  Endpoint e = signedWindow({"body"}, "X-Event-Id");
  auto& parts = e.Config.Verification.SigningString;
  parts.erase(parts.begin());  // the window's time is not signed
  EXPECT_FALSE(hasAuthenticatedTimestamp(e.Config.Verification));
  EXPECT_TRUE(eventKeyFor(e, "evt-7", "{}", "{}").persistent);
}

// A redeploy gives the declaration another `specHash`: the key of an event
// whose receipt expires stays what it was, and the key the previous build
// stored such a receipt under (it also held the provider and the
// declaration's `specHash`) is looked up too.
TEST(EventKey, ExpiringKeysOutliveARedeploy) {
  const std::string body = R"({"id":"evt-7"})";
  for (const auto& [name, e, named] : std::vector<std::tuple<std::string, Endpoint, std::string>>{
           {"stripe", endpoint("stripe"), "evt-7"},
           {"slack", endpoint("slack"), "evt-7"},
           {"standard-webhooks", endpoint("standard-webhooks"), "evt-7"},
           {"mailgun", endpoint("mailgun"), sha256Hex("1700000000evt-7")},
           {"hmac", signedWindow({"body"}, "/id"), sha256Hex(body) + std::string(1, '\0') + "evt-7"},
       }) {
    SCOPED_TRACE(name);
    Endpoint redeployed = e;
    redeployed.SpecHash = std::string(64, 'b');
    const std::string material = name == "mailgun" ? "1700000000evt-7" : "1700000000" + body;
    const auto before = eventKeyFor(e, "evt-7", material, body);
    const auto after = eventKeyFor(redeployed, "evt-7", material, body);
    EXPECT_FALSE(before.persistent);
    EXPECT_EQ(before.key, after.key);
    EXPECT_EQ(before.key, sha256Hex("orders" + std::string(1, '\0') + named));
    const auto stored = [&](const Endpoint& at) {
      return sha256Hex(fmt::format("orders{0}{1}{0}{2}{0}{3}", '\0', e.Provider, at.SpecHash, named));
    };
    EXPECT_EQ(before.earlier, std::vector<std::string>{stored(e)});
    EXPECT_EQ(after.earlier, std::vector<std::string>{stored(redeployed)});
  }
}

TEST(Receipts, StorageBytes) { EXPECT_EQ(receiptStorageBytes("ab", "cde", "f"), 262); }

// Receipts on a real app: what removes them and what must not.
class ReceiptLifetime : public testing::WebhookStoreTest {
 public:
  static constexpr const char* kFirst = "first-secret-0123456789";
  static constexpr const char* kSecond = "second-secret-0123456789";
  // What a released secret is refused with.
  static constexpr const char* kReleasedRefusal = "choose a new secret: the receipts of this one were released";

  void SetUp() override {
    WebhookStoreTest::SetUp();
    if (HasFatalFailure()) return;
    bindSecretWrites(*app);
    bindDeclarationHistory(*app);
    registrar = std::make_unique<Registrar>(app);
  }

  static RuntimeWebhookDefinition github(std::string id, char spec = 'a') {
    RuntimeWebhookDefinition d;
    d.EndpointID = std::move(id);
    d.Direction = "inbound";
    d.Name = "Pushes";
    d.Enabled = true;
    d.Provider = "github";
    d.SpecHash = std::string(64, spec);
    d.Config = R"({"events":["push"],"verification":{"type":"github"},"eventId":{"header":"X-GitHub-Delivery"},)"
               R"("eventType":{"header":"X-GitHub-Event"},"actions":[{"type":"function","functionId":"notify"}]})";
    return d;
  }

  // An endpoint whose receipts are never persistent: the signature binds
  // the time, so a request stops verifying within minutes.
  static RuntimeWebhookDefinition stripe(std::string id) {
    RuntimeWebhookDefinition d = github(std::move(id));
    d.Name = "Payments";
    d.Provider = "stripe";
    d.Config = R"({"events":["order.paid"],"verification":{"type":"stripe"},"eventId":{"path":"/id"},)"
               R"("eventType":{"path":"/type"},"actions":[{"type":"function","functionId":"notify"}]})";
    return d;
  }

  void declare(const std::vector<RuntimeWebhookDefinition>& defs) {
    auto changes = reconcileWebhookDefinitions(*app, *registrar, defs, webhookRuntimeStateHash(defs), "");
    ASSERT_TRUE(changes) << changes.error().message();
  }

  // The stored state with secrets, changed by `edit`, posted back as a
  // snapshot.
  void snapshot(const std::function<void(std::vector<RuntimeWebhookDefinition>&)>& edit) {
    auto defs = currentRuntimeWebhookDefinitions(*app, true);
    ASSERT_TRUE(defs) << defs.error().message();
    edit(*defs);
    auto changes = reconcileWebhookDefinitions(*app, *registrar, *defs, webhookRuntimeStateHash(*defs),
                                               webhookRuntimeSnapshotHash(*defs));
    ASSERT_TRUE(changes) << changes.error().message();
  }

  // Through the secret route, as a superuser would: the status and body.
  std::pair<int, std::string> postSecret(const std::string& endpointID, const std::string& secret) {
    auto req = qs::router::testing::newRequest("POST", "/api/tavix/webhooks/secret",
                                               fmt::format(R"({{"endpointId":"{}","secret":"{}"}})", endpointID,
                                                           secret));
    req.Headers.Set("Content-Type", "application/json");
    qs::router::RecordingResponseWriter w;
    qs::core::RequestEvent e(app, &w, &req);
    EXPECT_TRUE(setWebhookSecret(e, *registrar));
    return {w.Code(), w.BodyText()};
  }
  void setSecret(const std::string& endpointID, const std::string& secret) {
    auto [code, body] = postSecret(endpointID, secret);
    ASSERT_EQ(code, 204) << body;
  }

  // The stored state with this secret sealed for the endpoint, posted back
  // as a snapshot.
  qs::Status snapshotWith(const std::string& endpointID, const std::string& secret) {
    auto defs = currentRuntimeWebhookDefinitions(*app, true);
    if (!defs) return qs::fail(defs.error());
    for (auto& d : *defs) {
      if (d.EndpointID == endpointID) {
        d.SealedSecret = sealed(secret);
        d.SecretConfigured = true;
      }
    }
    auto changes = reconcileWebhookDefinitions(*app, *registrar, *defs, webhookRuntimeStateHash(*defs),
                                               webhookRuntimeSnapshotHash(*defs));
    if (!changes) return qs::fail(changes.error());
    return qs::ok();
  }

  // A superuser editing the row through the record API.
  qs::Status editRow(const std::string& endpointID, const std::vector<std::pair<std::string, std::string>>& fields) {
    auto row = app->FindFirstRecordByFilter(*app->FindCachedCollectionByNameOrId(kWebhooksCollection),
                                            "endpointId = {:id}", {qs::sqldb::Params{{"id", endpointID}}});
    if (!row) return qs::fail(row.error());
    for (const auto& [field, value] : fields) (*row)->Set(field, qs::Any(value));
    return app->Save(*row);
  }
  qs::Status editRow(const std::string& endpointID, const std::string& secret) {
    return editRow(endpointID, {{"secret", secret}});
  }
  std::string rows() {
    return text("SELECT group_concat(endpointId || ':' || direction, ',') FROM "
                "(SELECT endpointId, direction FROM qs_webhooks ORDER BY endpointId)");
  }

  // As a data directory of a release before marks holds it.
  void forgetMarks() { exec("DELETE FROM qs_webhook_secret_marks"); }
  // No endpoint and nothing it remembers, for the next case.
  void freshEndpoints() {
    exec("DELETE FROM qs_webhooks");
    forgetMarks();
  }
  // Only the endpoints `gh` and "ci", both verifying with the first secret.
  void twoEndpointsOnTheFirstSecret(const RuntimeWebhookDefinition& gh = github("gh")) {
    freshEndpoints();
    declare({gh, github("ci")});
    setSecret("gh", kFirst);
    setSecret("ci", kFirst);
  }

  std::string storedSecret(const std::string& endpointID) {
    const std::string stored = text("SELECT secret FROM qs_webhooks WHERE endpointId = '" + endpointID + "'");
    return openWebhookSecret(sealkey::keysOf(*app), stored).value_or("<unopened>");
  }

  std::string sealed(const std::string& secret) { return sealWebhookSecret(sealkey::keysOf(*app), secret).value(); }

  // Receipts of two endpoints, with counters to match: a persistent one
  // and one that expires of "gh" and a persistent one of "ci", or those of
  // them named.
  void seedReceipts(const std::vector<std::string>& only = {"p1", "n1", "o1"}) {
    exec("DELETE FROM qs_webhook_events");
    for (const auto& [id, endpoint, persistent] :
         std::vector<std::tuple<std::string, std::string, int>>{{"p1", "gh", 1}, {"n1", "gh", 0}, {"o1", "ci", 1}}) {
      if (std::find(only.begin(), only.end(), id) == only.end()) continue;
      exec(fmt::format("INSERT INTO qs_webhook_events (id, eventKey, endpointId, eventId, eventType, bodySha256, "
                       "persistent, receiptBytes, created) VALUES ('{0}', '{0}', '{1}', 'evt', 'push', 'h', {2}, 300, "
                       "'2020-01-01 00:00:00.000Z')",
                       id, endpoint, persistent));
    }
    auto st = app->RunInTransaction([](qs::core::App& tx) { return rebuildReceiptCounters(tx); });
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string receipts() {
    return text("SELECT group_concat(id, ',') FROM (SELECT id FROM qs_webhook_events ORDER BY id)");
  }
  std::string counters() {
    return text("SELECT group_concat(scopeKey || '=' || receiptCount || '/' || receiptBytes, ',') FROM "
                "(SELECT * FROM qs_webhook_receipt_counters ORDER BY scopeKey)");
  }

  std::unique_ptr<Registrar> registrar;
};

TEST_F(ReceiptLifetime, ReplacedSecretReleasesItsPersistentReceipts) {
  struct Case {
    std::string name;
    std::function<void(ReceiptLifetime&)> change;
    bool released;
  };
  auto viaSnapshot = [](std::string secret) {
    return [secret](ReceiptLifetime& t) {
      t.snapshot([&](std::vector<RuntimeWebhookDefinition>& defs) {
        for (auto& d : defs) {
          if (d.EndpointID == "gh") d.SealedSecret = t.sealed(secret);
        }
      });
    };
  };
  for (const auto& c : std::vector<Case>{
           {"route_new_secret", [](ReceiptLifetime& t) { t.setSecret("gh", kSecond); }, true},
           {"route_same_secret", [](ReceiptLifetime& t) { t.setSecret("gh", kFirst); }, false},
           {"route_cleared", [](ReceiptLifetime& t) { t.setSecret("gh", ""); }, false},
           {"snapshot_new_secret", viaSnapshot(kSecond), true},
           {"snapshot_same_secret_sealed_again", viaSnapshot(kFirst), false},
           {"snapshot_as_stored", [](ReceiptLifetime& t) { t.snapshot([](auto&) {}); }, false},
       }) {
    SCOPED_TRACE(c.name);
    twoEndpointsOnTheFirstSecret();
    seedReceipts();
    c.change(*this);
    if (c.released) {
      // Only the persistent receipt of that endpoint goes; age removes the
      // other one in its time.
      EXPECT_EQ(receipts(), "n1,o1");
      EXPECT_EQ(counters(), "app=2/600,endpoint:ci=1/300,endpoint:gh=1/300");
    } else {
      EXPECT_EQ(receipts(), "n1,o1,p1");
      EXPECT_EQ(counters(), "app=3/900,endpoint:ci=1/300,endpoint:gh=2/600");
    }
  }
}

// An endpoint whose receipts were all persistent is left with none, and
// with no counter row, as when its last receipt is released any other way.
TEST_F(ReceiptLifetime, ReleasingEveryReceiptOfAnEndpointRemovesItsCounter) {
  twoEndpointsOnTheFirstSecret();
  seedReceipts();
  setSecret("ci", kSecond);
  EXPECT_EQ(receipts(), "n1,p1");
  EXPECT_EQ(counters(), "app=2/600,endpoint:gh=2/600");
}

// A secret whose receipts were released is refused for good, through every
// path that writes one: set again, it would let each request it verified
// apply a second time. Where the replacement released no receipt (the
// endpoint's receipts all expire, or it had received nothing yet), nothing
// can apply again, and the earlier secret is taken back.
TEST_F(ReceiptLifetime, AReleasedSecretIsNeverSetAgain) {
  struct Kind {
    std::string name;
    std::function<RuntimeWebhookDefinition(std::string)> define;  // of "gh"
    std::vector<std::string> seeded;                               // receipts, as seedReceipts names them
    bool releases;
  };
  struct History {
    std::string name;
    std::function<void(ReceiptLifetime&, const Kind&)> run;  // from the first secret to another one
  };
  struct Path {
    std::string name;
    std::function<std::string(ReceiptLifetime&)> setFirst;  // the refusal's text, "" when stored
  };
  const auto githubOf = [](std::string id) { return github(std::move(id)); };
  for (const auto& k : std::vector<Kind>{
           {"persistent_receipts", githubOf, {"p1", "n1", "o1"}, true},
           {"receipts_that_expire", stripe, {"n1", "o1"}, false},
           {"no_receipt_yet", githubOf, {"o1"}, false},
       }) {
    for (const auto& h : std::vector<History>{
             {"replaced", [](ReceiptLifetime& t, const Kind&) { t.setSecret("gh", kSecond); }},
             {"cleared_then_replaced",
              [](ReceiptLifetime& t, const Kind&) {
                t.setSecret("gh", "");
                t.setSecret("gh", kSecond);
              }},
             {"replaced_by_a_snapshot",
              [](ReceiptLifetime& t, const Kind&) {
                auto st = t.snapshotWith("gh", kSecond);
                ASSERT_TRUE(st) << st.error().message();
              }},
             {"stored_before_marks_then_replaced",
              [](ReceiptLifetime& t, const Kind&) {
                t.forgetMarks();
                t.setSecret("gh", kSecond);
              }},
             {"replaced_then_removed_and_declared_again",
              [](ReceiptLifetime& t, const Kind& k) {
                t.setSecret("gh", kSecond);
                t.declare({github("ci")});
                t.declare({k.define("gh"), github("ci")});
              }},
         }) {
      for (const auto& p : std::vector<Path>{
               {"route",
                [](ReceiptLifetime& t) {
                  auto [code, body] = t.postSecret("gh", kFirst);
                  return code == 204 ? std::string() : std::to_string(code) + " " + body;
                }},
               {"snapshot",
                [](ReceiptLifetime& t) {
                  auto st = t.snapshotWith("gh", kFirst);
                  return st ? std::string() : st.error().message();
                }},
               {"record_api",
                [](ReceiptLifetime& t) {
                  auto st = t.editRow("gh", t.sealed(kFirst));
                  return st ? std::string() : st.error().message();
                }},
           }) {
        SCOPED_TRACE(k.name + " / " + h.name + " / " + p.name);
        twoEndpointsOnTheFirstSecret(k.define("gh"));
        seedReceipts(k.seeded);
        const std::string seeded = receipts();
        h.run(*this, k);
        if (HasFatalFailure()) return;
        const std::string kept = k.releases ? "n1,o1" : seeded;
        EXPECT_EQ(receipts(), kept) << "the replacement released the persistent receipts";
        const std::string before = storedSecret("gh");
        const std::string refused = p.setFirst(*this);
        if (!k.releases) {
          EXPECT_EQ(refused, "");
          EXPECT_EQ(storedSecret("gh"), kFirst);
        } else {
          if (p.name == "route") {
            EXPECT_EQ(refused, "400 " + producterror::errorBody("invalid-secret", kReleasedRefusal) + "\n");
          } else {
            EXPECT_NE(refused.find(kReleasedRefusal), std::string::npos) << refused;
          }
          EXPECT_EQ(storedSecret("gh"), before) << "nothing was stored";
        }
        EXPECT_EQ(receipts(), kept);
        // A secret never used before is taken.
        setSecret("gh", "third-secret-0123456789");
      }
    }
  }
}

// Secrets kept held because nothing was released are released with the
// receipts that come later: each of them may have verified one.
TEST_F(ReceiptLifetime, SecretsKeptHeldAreReleasedWithTheReceiptsThatCameLater) {
  declare({github("gh"), github("ci")});
  setSecret("gh", kFirst);
  setSecret("gh", kSecond);
  seedReceipts({"p1", "o1"});
  setSecret("gh", "third-secret-0123456789");
  EXPECT_EQ(receipts(), "o1");
  for (const char* earlier : {kFirst, kSecond}) {
    SCOPED_TRACE(earlier);
    auto [code, body] = postSecret("gh", earlier);
    EXPECT_EQ(code, 400);
    EXPECT_NE(body.find(kReleasedRefusal), std::string::npos) << body;
  }
  EXPECT_EQ(storedSecret("gh"), "third-secret-0123456789");
}

// A record-API edit that keeps the stored secret but brings it to an
// endpoint that never verified with it (another endpoint id, or a row that
// turns inbound) checks it as a secret newly set there.
TEST_F(ReceiptLifetime, AnEditThatBringsASecretToAnotherEndpointChecksIt) {
  struct Case {
    std::string name;
    std::function<qs::Status(ReceiptLifetime&)> edit;
    std::string refused;  // "" when stored
    std::string rowsAfter;
  };
  for (const auto& c : std::vector<Case>{
           {"endpoint_id_onto_the_one_that_released_it",
            [](ReceiptLifetime& t) {
              t.declare({github("ci")});
              return t.editRow("ci", {{"endpointId", "gh"}});
            },
            kReleasedRefusal, "ci:inbound"},
           {"turned_inbound",
            [](ReceiptLifetime& t) {
              auto st = t.editRow("gh", {{"direction", "outbound"}, {"secret", t.sealed(kFirst)}});
              if (!st) return st;
              return t.editRow("gh", {{"direction", "inbound"}});
            },
            kReleasedRefusal, "ci:inbound,gh:outbound"},
           {"endpoint_id_onto_a_new_one", [](ReceiptLifetime& t) { return t.editRow("ci", {{"endpointId", "new"}}); },
            "", "gh:inbound,new:inbound"},
       }) {
    SCOPED_TRACE(c.name);
    twoEndpointsOnTheFirstSecret();
    seedReceipts();
    setSecret("gh", kSecond);
    ASSERT_EQ(receipts(), "n1,o1");
    const auto st = c.edit(*this);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_NE(st.error().message().find(c.refused), std::string::npos) << st.error().message();
      }
    }
    EXPECT_EQ(rows(), c.rowsAfter);
    EXPECT_EQ(receipts(), "n1,o1");
  }
}

TEST_F(ReceiptLifetime, ReconcileKeepsTheReceiptsOfEndpointsItRemovesOrReplaces) {
  struct Case {
    std::string name;
    std::function<void(ReceiptLifetime&)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"removed", [](ReceiptLifetime& t) { t.declare({github("ci")}); }},
           {"removed_and_declared_again",
            [](ReceiptLifetime& t) {
              t.declare({github("ci")});
              t.declare({github("gh"), github("ci")});
            }},
           {"new_record_identity",
            [](ReceiptLifetime& t) {
              t.snapshot([](std::vector<RuntimeWebhookDefinition>& defs) {
                for (auto& d : defs) {
                  if (d.EndpointID == "gh") d.RecordID = "replacedrecord1";
                }
              });
            }},
           {"new_declaration", [](ReceiptLifetime& t) { t.declare({github("gh", 'b'), github("ci")}); }},
       }) {
    SCOPED_TRACE(c.name);
    freshEndpoints();
    declare({github("gh"), github("ci")});
    setSecret("gh", kFirst);
    seedReceipts();
    c.change(*this);
    EXPECT_EQ(receipts(), "n1,o1,p1");
    EXPECT_EQ(counters(), "app=3/900,endpoint:ci=1/300,endpoint:gh=2/600");
  }
}

// Every path that changes or removes a declaration keeps the one it
// replaces, so a delivery is also looked up under the key that one read:
// here a slack endpoint that read its event id at /id now reads /event_id.
TEST_F(ReceiptLifetime, EveryChangeOfADeclarationKeepsTheOneItReplaces) {
  auto slack = [](std::string pointer, char spec) {
    RuntimeWebhookDefinition d = stripe("chat");
    d.Provider = "slack";
    d.SpecHash = std::string(64, spec);
    d.Config = R"({"events":["order.paid"],"verification":{"type":"slack"},"eventId":{"path":")" + pointer +
               R"("},"eventType":{"path":"/type"},"actions":[{"type":"function","functionId":"notify"}]})";
    return d;
  };
  const RuntimeWebhookDefinition before = slack("/id", 'a');
  const RuntimeWebhookDefinition after = slack("/event_id", 'b');
  struct Case {
    std::string name;
    std::function<void(ReceiptLifetime&)> change;
  };
  for (const auto& c : std::vector<Case>{
           {"reconcile", [&](ReceiptLifetime& t) { t.declare({after}); }},
           {"record_edit",
            [&](ReceiptLifetime& t) {
              auto st = t.editRow("chat", {{"config", after.Config}, {"specHash", after.SpecHash}});
              ASSERT_TRUE(st) << st.error().message();
            }},
           {"removed_and_declared_again",
            [&](ReceiptLifetime& t) {
              t.declare({github("other")});
              t.declare({after});
            }},
           {"new_record_identity",
            [&](ReceiptLifetime& t) {
              RuntimeWebhookDefinition replaced = after;
              replaced.RecordID = "replacedrecord1";
              t.declare({replaced});
            }},
       }) {
    SCOPED_TRACE(c.name);
    freshEndpoints();
    exec("DELETE FROM qs_webhook_past_declarations");
    declare({before});
    c.change(*this);
    auto current = loadEndpoint(*app, "chat");
    ASSERT_TRUE(current) << current.error().message();
    const std::string body = R"({"id":"evt-1","event_id":"evt-1-again","type":"order.paid"})";
    qs::router::Header headers;
    qs::router::Values query;
    InboundRequest request(body, headers, query, std::string());
    auto read = [](const Source& s) -> qs::Result<std::string> {
      return std::string(s.Path == "/id" ? "evt-1" : "evt-1-again");
    };
    auto keys = pastDeclarationKeys(*app, *current, DeliveryView{body, &request, body, read},
                                    std::chrono::system_clock::now());
    ASSERT_TRUE(keys) << keys.error().message();
    Endpoint replaced = *current;
    replaced.SpecHash = before.SpecHash;
    replaced.Config.EventID.Path = "/id";
    const EventKey underBefore = eventKeyFor(replaced, "evt-1", body, body);
    EXPECT_NE(std::find(keys->begin(), keys->end(), underBefore.key), keys->end());
    // Nothing is kept past the receipts' retention.
    auto late = pastDeclarationKeys(*app, *current, DeliveryView{body, &request, body, read},
                                    std::chrono::system_clock::now() + kReceiptRetention + std::chrono::hours(1));
    ASSERT_TRUE(late) << late.error().message();
    EXPECT_TRUE(late->empty());
  }
}

}  // namespace tavix::appwebhook::receipts_test

namespace tavix::appwebhook::receipts_test {

// Redeploys that change what the key is computed from keep the declaration
// they replace, once per key shape; redeploys that change anything else
// keep nothing, so a retry of an event received under a replaced source is
// found however many of those came after.
TEST_F(ReceiptLifetime, OnlyAChangeOfWhatTheKeyReadsKeepsADeclaration) {
  auto declaration = [](std::string verification, std::string pointer, int spec) {
    RuntimeWebhookDefinition d = stripe("orders");
    d.Provider = "custom";
    d.SpecHash = fmt::format("{:064x}", spec);
    d.Config = R"({"events":["order.paid"],"verification":)" + verification + R"(,"eventId":{"path":")" + pointer +
               R"("},"eventType":{"path":"/type"},"actions":[{"type":"function","functionId":"notify"}]})";
    return d;
  };
  struct Kind {
    std::string name;
    std::string provider;
    std::string verification;
  };
  const std::string body = R"({"id":"evt-c","alt":"evt-c-alt","type":"order.paid"})";
  qs::router::Header headers;
  headers.Set("X-Time", "1700000000");
  qs::router::Values query;
  InboundRequest request(body, headers, query, std::string());
  auto read = [](const Source& s) -> qs::Result<std::string> {
    return std::string(s.Path == "/id" ? "evt-c" : "evt-c-alt");
  };
  for (const auto& k : std::vector<Kind>{
           {"slack", "slack", R"({"type":"slack"})"},
           {"hmac_timestamped", "hmac",
            R"({"type":"hmac","header":"X-Sig","encoding":"base64","algorithm":"sha1",)"
            R"("signingString":[{"header":"X-Time"},{"literal":"."},{"body":true}],)"
            R"("timestamp":{"part":{"header":"X-Time"},"maxAgeSeconds":300}})"},
           {"bearer", "bearer", R"({"type":"bearer","header":"Authorization","prefix":"Bearer "})"},
       }) {
    SCOPED_TRACE(k.name);
    freshEndpoints();
    exec("DELETE FROM qs_webhook_past_declarations");
    auto at = [&](std::string pointer, int spec) {
      RuntimeWebhookDefinition d = declaration(k.verification, std::move(pointer), spec);
      d.Provider = k.provider;
      return d;
    };
    declare({at("/id", 1)});
    auto first = loadEndpoint(*app, "orders");
    ASSERT_TRUE(first) << first.error().message();
    const std::string material = k.name == "hmac_timestamped" ? "1700000000." + body : body;
    const EventKey underFirst = eventKeyFor(*first, "evt-c", material, body);

    declare({at("/alt", 2)});
    for (int spec = 3; spec <= 11; ++spec) declare({at("/alt", spec)});
    EXPECT_EQ(scalar("SELECT count(*) FROM qs_webhook_past_declarations"), 1);
    auto current = loadEndpoint(*app, "orders");
    ASSERT_TRUE(current) << current.error().message();
    auto keys = pastDeclarationKeys(*app, *current, DeliveryView{body, &request, material, read},
                                    std::chrono::system_clock::now());
    ASSERT_TRUE(keys) << keys.error().message();
    EXPECT_NE(std::find(keys->begin(), keys->end(), underFirst.key), keys->end());

    // Moving back and forth keeps each shape once.
    for (int i = 0; i < 5; ++i) {
      declare({at("/id", 20 + i)});
      declare({at("/alt", 30 + i)});
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM qs_webhook_past_declarations"), 2);
  }
}

// Receipts stored before past declarations were kept carry the earlier
// key: the declaration the endpoint had then stays looked up under it
// across any number of redeploys within the retention, and rows an earlier
// release kept for every change are folded into one per shape.
TEST_F(ReceiptLifetime, TheDeclarationThatMayHoldEarlierKeysStaysAcrossRedeploys) {
  auto slack = [](int spec) {
    RuntimeWebhookDefinition d = stripe("chat");
    d.Provider = "slack";
    d.SpecHash = fmt::format("{:064x}", spec);
    d.Config = R"({"events":["order.paid"],"verification":{"type":"slack"},"eventId":{"path":"/id"},)"
               R"("eventType":{"path":"/type"},"actions":[{"type":"function","functionId":"notify"}]})";
    return d;
  };
  freshEndpoints();
  exec("DELETE FROM qs_webhook_past_declarations");
  declare({slack(1)});
  // The endpoint was declared before this app kept past declarations.
  exec("UPDATE qs_webhooks SET created = '2001-01-01 00:00:00.000Z'");
  auto first = loadEndpoint(*app, "chat");
  ASSERT_TRUE(first) << first.error().message();
  const EventKey underFirst = eventKeyFor(*first, "evt-1", "", "");
  ASSERT_EQ(underFirst.earlier.size(), 1u);
  for (int spec = 2; spec <= 12; ++spec) declare({slack(spec)});
  EXPECT_EQ(scalar("SELECT count(*) FROM qs_webhook_past_declarations"), 1);

  const std::string body = R"({"id":"evt-1","type":"order.paid"})";
  qs::router::Header headers;
  qs::router::Values query;
  InboundRequest request(body, headers, query, std::string());
  auto read = [](const Source&) -> qs::Result<std::string> { return std::string("evt-1"); };
  auto current = loadEndpoint(*app, "chat");
  ASSERT_TRUE(current) << current.error().message();
  auto keys = pastDeclarationKeys(*app, *current, DeliveryView{body, &request, body, read},
                                  std::chrono::system_clock::now());
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_NE(std::find(keys->begin(), keys->end(), underFirst.earlier.at(0)), keys->end());

  // Eight rows of one shape, as an earlier release kept them for every
  // change: the next change keeps the oldest (it may hold earlier keys) and
  // one of the shape.
  exec("DELETE FROM qs_webhook_past_declarations");
  for (int i = 0; i < 8; ++i) {
    exec(fmt::format("INSERT INTO qs_webhook_past_declarations (id, endpointId, provider, specHash, config, created) "
                     "VALUES ('pastdecl{:07d}', 'chat', 'slack', '{}', '{}', strftime('%Y-%m-%d %H:%M:%fZ', 'now', "
                     "'-{} minutes'))",
                     i, fmt::format("{:064x}", 40 + i), slack(1).Config, 10 - i));
  }
  declare({slack(50)});
  RuntimeWebhookDefinition moved = slack(51);
  moved.Config = R"({"events":["order.paid"],"verification":{"type":"slack"},"eventId":{"path":"/event_id"},)"
                 R"("eventType":{"path":"/type"},"actions":[{"type":"function","functionId":"notify"}]})";
  declare({moved});
  EXPECT_EQ(scalar("SELECT count(*) FROM qs_webhook_past_declarations"), 2);
}

}  // namespace tavix::appwebhook::receipts_test
