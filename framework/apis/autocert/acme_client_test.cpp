/*
 * Tests the ACME client against an authority played from a script, with no network. Each test
 * queues the exchanges it expects on a ScriptedTransport, in the order the client should make
 * them, and then calls the client; the steps inspect the requests while they answer. Signed
 * requests are taken apart by receive(), which verifies the signature with OpenSSL rather than
 * with the client's own code. Tests about later requests call Registered() first, since these
 * requests need the account URL. Most end by checking Finished(), which catches a request the
 * client failed to make.
 */
#include "framework/apis/autocert/acme_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <deque>
#include <functional>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"

namespace qs::apis::autocert {
namespace {

// Only compared as text: the scripted transport opens no connection, so these hosts need not
// exist.
constexpr const char* kDirectoryURL = "https://ca.test/dir";
constexpr const char* kAccountURL = "https://ca.test/acct/1";

// An authority played from a script: each exchange must be the next one
// expected, and gets the answer its step makes.
class ScriptedTransport final : public Transport {
 public:
  using Step = std::function<HTTPResponse(const HTTPRequest&)>;

  // Steps are consumed in the order they are queued. A step runs when its request arrives, so it
  // can check the request and must not hold references to locals that are gone by then.
  void Expect(std::string method, std::string url, Step step) {
    steps_.push_back({std::move(method), std::move(url), std::move(step)});
  }
  // True once every queued exchange has happened. Without this check a request that was never sent
  // would go unnoticed.
  [[nodiscard]] bool Finished() const { return steps_.empty(); }

  // A request beyond the script fails the test and also returns an error, so the client stops
  // instead of waiting for an answer. The stop token is ignored, as each answer is immediate.
  Result<HTTPResponse> Do(const HTTPRequest& request, std::stop_token) override {
    if (steps_.empty()) {
      ADD_FAILURE() << "unexpected " << request.Method << " " << request.URL;
      return fail("unexpected request");
    }
    // Taken off the queue before the comparison, so a mismatch uses up its step as well.
    Expected next = std::move(steps_.front());
    steps_.pop_front();
    EXPECT_EQ(request.Method, next.method);
    EXPECT_EQ(request.URL, next.url);
    // The expectations above only record the failure; returning here keeps the step from answering
    // a request it was not written for.
    if (request.Method != next.method || request.URL != next.url) return fail("not the expected request");
    HTTPResponse response = next.step(request);
    // Like an authority, every answer carries a fresh nonce.
    if (!response.Headers.contains("replay-nonce")) {
      // Gives "auto-1", "auto-2" and so on. A step that sets its own nonce keeps it and does not
      // advance the counter.
      response.Headers["replay-nonce"] = "auto-" + std::to_string(++nonces_);
    }
    return response;
  }

 private:
  struct Expected {
    std::string method;
    std::string url;
    Step step;
  };
  std::deque<Expected> steps_;
  int nonces_ = 0;
};

// Header names have to be given in lower case: the map compares them exactly, and the transport
// looks for "replay-nonce" before adding one.
HTTPResponse answer(int status, std::string body, std::map<std::string, std::string, std::less<>> headers = {}) {
  HTTPResponse r;
  r.Status = status;
  r.Body = std::move(body);
  r.Headers = std::move(headers);
  return r;
}

// Doubled braces are literal ones for fmt. Both values are pasted in without escaping, so they
// must not contain quotes or backslashes. The document's status is 400 in each case, whatever
// status the answer carries.
std::string problemBody(std::string_view type, std::string_view detail) {
  return fmt::format(R"({{"type":"{}","detail":"{}","status":400}})", type, detail);
}

// A JWS as the authority sees it.
struct ReceivedJWS {
  // The decoded protected header; `payload` is decoded as well, and is "" for POST-as-GET.
  boost::json::object header;
  std::string payload;
  bool signatureValid = false;
};

// Verifies an ES256 signature as JWS carries it: r and s as 32 big-endian bytes each, one after
// the other. OpenSSL's verification expects the DER form, so the two numbers are packed into an
// ECDSA_SIG and encoded first.
bool rawSignatureValid(const ECKey& key, std::string_view input, std::string_view signature) {
  // Must come first, because the conversion below reads exactly 64 bytes.
  if (signature.size() != 64) return false;
  const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Bytes 0 to 31 are r and 32 to 63 are s. The ECDSA_SIG takes ownership of both numbers, so they
  // are not freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With `der` null OpenSSL allocates the buffer itself, hence the OPENSSL_free at the end.
  const int derLen = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool valid = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen),
                                      reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return valid;
}

// Undoes what signedBody() does and checks the signature. A wrong signature is only reported in
// signatureValid, so the caller has to test it. Content-Type is expected as the first header,
// which is where post() puts it.
ReceivedJWS receive(const ECKey& key, const HTTPRequest& request) {
  ReceivedJWS out;
  EXPECT_EQ(request.Headers.front().first, "Content-Type");
  EXPECT_EQ(request.Headers.front().second, "application/jose+json");
  auto body = json::parse(request.Body);
  if (!body || !body->is_object()) {
    ADD_FAILURE() << "not a JWS: " << request.Body;
    return out;
  }
  const auto& o = body->as_object();
  const std::string protected64(o.at("protected").as_string());
  const std::string payload64(o.at("payload").as_string());
  const std::string signature64(o.at("signature").as_string());
  out.header = json::parse(security::base64Decode(protected64, security::Base64::RawURL).value())->as_object();
  out.payload = security::base64Decode(payload64, security::Base64::RawURL).value();
  // Verified over the encoded texts as received, joined by a dot, not over a fresh encoding of the
  // decoded parts, which might differ.
  out.signatureValid = rawSignatureValid(key, protected64 + "." + payload64,
                                         security::base64Decode(signature64, security::Base64::RawURL).value());
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client gets its own copy of the key, and key_ stays here to verify signatures. Intervals
    // of 1 and 2 ms keep the polling tests quick, while 30 s leaves ample room before the
    // deadline. One retry means a request is sent at most twice.
    auto client = Client::Create(transport_, kDirectoryURL, key_,
                                 ClientOptions{.MaxWait = std::chrono::seconds(30),
                                               .PollInterval = std::chrono::milliseconds(1),
                                               .MaxPollInterval = std::chrono::milliseconds(2),
                                               .BadNonceRetries = 1});
    ASSERT_TRUE(client);
    client_ = std::move(*client);
  }

  // What the first signed request triggers: Register reads the directory, then post() finds no
  // stored nonce and asks for one. Both happen once per test, because the directory is cached and
  // later answers bring their own nonces.
  void ExpectDirectoryAndNonce() {
    transport_.Expect("GET", kDirectoryURL, [](const HTTPRequest&) {
      return answer(200, R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/acct",)"
                         R"("newOrder":"https://ca.test/order","meta":{"termsOfService":"https://ca.test/tos"}})");
    });
    transport_.Expect("HEAD", "https://ca.test/nonce", [](const HTTPRequest&) {
      return answer(200, "", {{"replay-nonce", "n1"}});
    });
  }

  // Registration straight through, for tests about later requests.
  void Registered() {
    // Afterwards the client holds the directory, the account URL and the nonce "n2", so the next
    // request a test makes is its own POST, with no GET or HEAD before it.
    ExpectDirectoryAndNonce();
    transport_.Expect("POST", "https://ca.test/acct", [](const HTTPRequest&) {
      return answer(201, R"({"status":"valid"})", {{"location", kAccountURL}, {"replay-nonce", "n2"}});
    });
    ASSERT_TRUE(client_->Register({}));
  }

  // A signed request by the account: checks the JWS and returns its payload.
  std::string accountRequest(const HTTPRequest& request) {
    // Requests after the registration name the account by "kid" and must not carry the key as
    // well. The signed URL has to match the one requested.
    const ReceivedJWS jws = receive(key_, request);
    EXPECT_TRUE(jws.signatureValid);
    EXPECT_EQ(jws.header.at("kid").as_string(), kAccountURL);
    EXPECT_FALSE(jws.header.contains("jwk"));
    EXPECT_EQ(jws.header.at("url").as_string(), request.URL);
    return jws.payload;
  }

  ECKey key_ = ECKey::Generate().value();
  // Declared before client_ so that it is destroyed after it; the client keeps a reference to the
  // transport.
  ScriptedTransport transport_;
  std::unique_ptr<Client> client_;
};

// Follows the nonces through a registration: "n1" from the HEAD request signs the first attempt,
// the refusal brings "n2" for the second, and the success brings "n3" for the order. No second
// HEAD is scripted, so asking for another nonce would fail the test.
TEST_F(ClientTest, RegistersOnceWithTheKeyAndRetriesAStaleNonce) {
  ExpectDirectoryAndNonce();
  transport_.Expect("POST", "https://ca.test/acct", [this](const HTTPRequest& r) {
    const ReceivedJWS jws = receive(key_, r);
    EXPECT_TRUE(jws.signatureValid);
    EXPECT_EQ(jws.header.at("alg").as_string(), "ES256");
    EXPECT_EQ(jws.header.at("nonce").as_string(), "n1");
    // Compared as JSON text after a round trip through the parser, which also shows that the key
    // was embedded as an object and not as a quoted string.
    EXPECT_EQ(json::marshal(jws.header.at("jwk")).value(), key_.JWK().value());
    EXPECT_FALSE(jws.header.contains("kid"));
    // Terms agreed, no contact.
    EXPECT_EQ(jws.payload, R"({"termsOfServiceAgreed":true})");
    return answer(400, problemBody(kProblemBadNonce, "JWS has an invalid anti-replay nonce"),
                  {{"replay-nonce", "n2"}, {"content-type", "application/problem+json"}});
  });
  transport_.Expect("POST", "https://ca.test/acct", [this](const HTTPRequest& r) {
    // The nonce of the error answer was kept and used.
    EXPECT_EQ(receive(key_, r).header.at("nonce").as_string(), "n2");
    return answer(201, R"({"status":"valid"})", {{"location", kAccountURL}, {"replay-nonce", "n3"}});
  });
  ASSERT_TRUE(client_->Register({}));
  EXPECT_EQ(client_->AccountURL(), kAccountURL);
  // The script is empty at this point, so any request would be reported as unexpected.
  ASSERT_TRUE(client_->Register({}));  // no further exchange

  transport_.Expect("POST", "https://ca.test/order", [this](const HTTPRequest& r) {
    EXPECT_EQ(accountRequest(r), R"({"identifiers":[{"type":"dns","value":"a.test"}]})");
    // A nonce from a successful answer is kept for the next request too.
    EXPECT_EQ(receive(key_, r).header.at("nonce").as_string(), "n3");
    return answer(201,
                  R"({"status":"pending","authorizations":["https://ca.test/authz/1"],)"
                  R"("finalize":"https://ca.test/order/1/finalize"})",
                  {{"location", "https://ca.test/order/1"}, {"replay-nonce", "n4"}});
  });
  auto order = client_->NewOrder("a.test", {});
  ASSERT_TRUE(order) << order.error().message();
  EXPECT_EQ(order->URL, "https://ca.test/order/1");
  EXPECT_EQ(order->Authorizations, std::vector<std::string>{"https://ca.test/authz/1"});
  EXPECT_EQ(order->Finalize, "https://ca.test/order/1/finalize");
  EXPECT_TRUE(transport_.Finished());
}

// Each case lists the answers to one NewOrder call, the full message expected and the problem
// type, null when the error should carry no Problem. The stale-nonce case has two answers because
// the fixture allows one retry; the second refusal is the one returned.
TEST_F(ClientTest, ErrorsCarryTheProblemOrTheAnswer) {
  Registered();
  const struct {
    const char* name;
    std::vector<HTTPResponse> answers;
    const char* message;
    const char* problemType;
  } cases[] = {
      {"problem document",
       {answer(400, problemBody("urn:ietf:params:acme:error:rejectedIdentifier", "invalid name"))},
       "acme: creating the order: acme: urn:ietf:params:acme:error:rejectedIdentifier: invalid name",
       "urn:ietf:params:acme:error:rejectedIdentifier"},
      {"stale nonce past the retries",
       {answer(400, problemBody(kProblemBadNonce, "stale"), {{"replay-nonce", "x1"}}),
        answer(400, problemBody(kProblemBadNonce, "stale"), {{"replay-nonce", "x2"}})},
       "acme: creating the order: acme: urn:ietf:params:acme:error:badNonce: stale",
       "urn:ietf:params:acme:error:badNonce"},
      {"no problem document",
       {answer(502, "bad gateway", {{"replay-nonce", "x3"}})},
       "acme: creating the order: acme: POST https://ca.test/order: unexpected status 502: bad gateway",
       nullptr},
  };
  // The cases share one registered client. Every answer leaves a nonce behind for the request
  // after it, so no HEAD has to be scripted between them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const HTTPResponse& a : c.answers) {
      transport_.Expect("POST", "https://ca.test/order", [a](const HTTPRequest&) { return a; });
    }
    auto order = client_->NewOrder("a.test", {});
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().message(), c.message);
    const Problem* problem = as<Problem>(order.error());
    if (c.problemType == nullptr) {
      EXPECT_EQ(problem, nullptr);
    } else {
      ASSERT_NE(problem, nullptr);
      EXPECT_EQ(problem->Type, c.problemType);
    }
    // Checked in each round: an answer left over would mean too few attempts, and would otherwise
    // be served to the next case.
    EXPECT_TRUE(transport_.Finished());
  }
}

// Covers both endings of the polling: an authorization that becomes valid, and one that turns
// invalid with the reason in its challenge.
TEST_F(ClientTest, WaitsForTheAuthorizationToSettle) {
  Registered();
  const std::string pending =
      R"({"status":"pending","identifier":{"type":"dns","value":"a.test"},)"
      R"("challenges":[{"type":"http-01","url":"https://ca.test/chall/1","token":"tok","status":"pending"}]})";
  const std::string invalid =
      R"({"status":"invalid","identifier":{"type":"dns","value":"a.test"},)"
      R"("challenges":[{"type":"http-01","url":"https://ca.test/chall/1","token":"tok","status":"invalid",)"
      R"("error":{"type":"urn:ietf:params:acme:error:connection","detail":"connection refused"}}]})";
  const std::string valid = R"({"status":"valid","identifier":{"type":"dns","value":"a.test"},"challenges":[]})";
  const auto poll = [&](std::string body, std::map<std::string, std::string, std::less<>> headers = {}) {
    // Body and headers are captured by copy, because the step runs after this lambda has returned
    // and its parameters are gone.
    transport_.Expect("POST", "https://ca.test/authz/1", [this, body, headers](const HTTPRequest& r) {
      EXPECT_EQ(accountRequest(r), "");  // POST-as-GET
      return answer(200, body, headers);
    });
  };

  // Three looks: the Retry-After of 0 is raised to the 1 ms poll interval, the second pause uses
  // the interval itself, and the third answer ends the loop.
  poll(pending, {{"retry-after", "0"}});
  poll(pending);
  poll(valid);
  auto settled = client_->WaitAuthorization("https://ca.test/authz/1", {});
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->Status, "valid");

  // A second call starts with a new deadline and interval. The error of the failed challenge
  // becomes the authorization's Failure, and its text follows the name and status in the message.
  poll(pending);
  poll(invalid);
  auto failed = client_->WaitAuthorization("https://ca.test/authz/1", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "acme: authorization for a.test is invalid: acme: urn:ietf:params:acme:error:connection: connection refused");
  // The Problem is still found although the error was wrapped with context.
  ASSERT_NE(as<Problem>(failed.error()), nullptr);
  EXPECT_TRUE(transport_.Finished());
}

// The finalization answers "processing", so the client turns to the order URL, finds the
// certificate there and downloads it. The polls and the download have an empty payload, as they
// are POST-as-GET.
TEST_F(ClientTest, FinalizesPollsTheOrderAndDownloadsTheChain) {
  Registered();
  Order order;
  order.URL = "https://ca.test/order/1";
  order.Finalize = "https://ca.test/order/1/finalize";
  transport_.Expect("POST", order.Finalize, [this](const HTTPRequest& r) {
    // The bytes 01 02 03 ff would be "AQID/w==" in standard base64; "_" in place of "/" and the
    // missing padding show the URL-safe form.
    EXPECT_EQ(accountRequest(r), R"({"csr":"AQID_w"})");
    return answer(200, R"({"status":"processing"})", {{"retry-after", "0"}});
  });
  transport_.Expect("POST", order.URL, [this](const HTTPRequest& r) {
    EXPECT_EQ(accountRequest(r), "");
    return answer(200, R"({"status":"valid","certificate":"https://ca.test/cert/1"})");
  });
  transport_.Expect("POST", "https://ca.test/cert/1", [this](const HTTPRequest& r) {
    EXPECT_EQ(accountRequest(r), "");
    // Accept is the second header post() sets; only the download asks for PEM.
    EXPECT_EQ(r.Headers.at(1).second, "application/pem-certificate-chain");
    return answer(200, "-----BEGIN CERTIFICATE-----\n...");
  });
  auto done = client_->Finalize(order, std::string("\x01\x02\x03\xff", 4), {});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Certificate, "https://ca.test/cert/1");
  auto chain = client_->FetchCertificate(done->Certificate, {});
  ASSERT_TRUE(chain);
  EXPECT_EQ(*chain, "-----BEGIN CERTIFICATE-----\n...");

  // The finalization answer is itself final here, so no poll is scripted: the client must report
  // the order's error without another request.
  transport_.Expect("POST", order.Finalize, [](const HTTPRequest&) {
    return answer(200, R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:badCSR","detail":"no"}})");
  });
  // The client does not parse the certificate request, so any bytes will do.
  auto refused = client_->Finalize(order, "csr", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "acme: order https://ca.test/order/1 is invalid: acme: urn:ietf:params:acme:error:badCSR: no");
  EXPECT_TRUE(transport_.Finished());
}

// Builds its own client, because the fixture's 30 s limit would make the test slow. With 500 ms
// the whole wait takes about half a second.
TEST(ClientWaitTest, GivesUpWhenTheLongestWaitIsOver) {
  ScriptedTransport transport;
  const ECKey key = ECKey::Generate().value();
  auto client = Client::Create(transport, kDirectoryURL, key,
                               ClientOptions{.MaxWait = std::chrono::milliseconds(500),
                                             .PollInterval = std::chrono::milliseconds(1),
                                             .MaxPollInterval = std::chrono::milliseconds(2),
                                             .BadNonceRetries = 1});
  ASSERT_TRUE(client);
  transport.Expect("GET", kDirectoryURL, [](const HTTPRequest&) {
    return answer(200, R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/acct",)"
                       R"("newOrder":"https://ca.test/order"})");
  });
  // No nonce is given here, so the transport adds "auto-1", and the later requests use the nonces
  // it generates.
  transport.Expect("HEAD", "https://ca.test/nonce", [](const HTTPRequest&) { return answer(200, ""); });
  transport.Expect("POST", "https://ca.test/acct", [](const HTTPRequest&) {
    return answer(201, "{}", {{"location", kAccountURL}});
  });
  ASSERT_TRUE((*client)->Register({}));
  // The authority asks for a minute; the client looks once more at its
  // deadline and then reports the authorization as still pending.
  for (int i = 0; i < 2; ++i) {
    // After the first look the pause of 60 s is cut to what is left of the 500 ms. The second look
    // falls at the deadline, finds no time left and ends the wait, so exactly two answers are
    // needed.
    transport.Expect("POST", "https://ca.test/authz/1", [](const HTTPRequest&) {
      return answer(200, R"({"status":"pending","identifier":{"type":"dns","value":"a.test"}})",
                    {{"retry-after", "60"}});
    });
  }
  auto waited = (*client)->WaitAuthorization("https://ca.test/authz/1", {});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            "acme: authorization https://ca.test/authz/1 still pending after the longest wait");
  EXPECT_TRUE(transport.Finished());
}

// Needs neither a script nor Register: the thumbprint is computed in Create, and a request to the
// empty transport would fail the test.
TEST(KeyAuthorizationTest, IsTheTokenAndTheThumbprint) {
  ScriptedTransport transport;
  ECKey key = ECKey::Generate().value();
  auto client = Client::Create(transport, kDirectoryURL, key);
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->KeyAuthorization("tok"), "tok." + key.Thumbprint().value());
}

}  // namespace
}  // namespace qs::apis::autocert
