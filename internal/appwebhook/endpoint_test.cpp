// The endpoint rules, each case a configuration and the first failure it
// must give.

#include <gtest/gtest.h>

#include "internal/appwebhook/endpoint.h"
#include "internal/appwebhook/test_support.h"

namespace tavix::appwebhook::endpoint_test {

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// hold just letters, digits and underscores. The message in want is compared whole, not as a
// prefix.
struct Case {
  std::string name;
  // Given apart from the verification type inside config, so that a case can make the two
  // disagree.
  std::string provider;
  std::string config;  // JSON
  std::string want;    // "" for accepted
};

// The default action of cfg. Its value comes from a pointer, which raw endpoints refuse, and
// FixedValueMustBeJSON relies on there being one action with one value, for the field ref.
const std::string kInsert = R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"ref","from":"/ref"}]}])";

// Joins JSON fragments as plain text. The verification and events arguments are complete JSON
// values, while sources, rest and actions are "key":value members without outer braces. With the
// defaults the result reads
// {"events":["push"],"verification":...,"eventId":...,"eventType":...,"actions":[...]}. The single
// default event suits GitHub endpoints, which must declare exactly one.
std::string cfg(const std::string& verification, const std::string& sources, const std::string& rest = "",
                const std::string& events = R"(["push"])", const std::string& actions = kInsert) {
  std::string s = R"({"events":)" + events + R"(,"verification":)" + verification + "," + sources + "," + actions;
  // The comma goes in together with rest, so an empty rest leaves no stray comma before the
  // closing brace.
  if (!rest.empty()) s += "," + rest;
  return s + "}";
}

const std::string kGitHubSources = R"("eventId":{"header":"X-GitHub-Delivery"},"eventType":{"header":"X-GitHub-Event"})";
// Both sources point into the body. That suits hmac-sha256, whose event type must come from the
// signed body or a fixed value and not from a header.
const std::string kPathSources = R"("eventId":{"path":"/id"},"eventType":{"path":"/type"})";
const std::string kHmac = R"({"type":"hmac-sha256","header":"X-Sig","encoding":"hex"})";

// Gives "" when the endpoint is accepted and otherwise the message of the first failure. Only the
// id, provider and configuration are set; the other Endpoint members keep their defaults, so no
// case here depends on a name, secret or spec hash.
std::string validate(const Case& c, const std::string& id = "orders") {
  auto config = decodeEndpointConfig(c.config);
  // The prefix keeps a configuration that cannot be read apart from one that breaks a rule, so a
  // typing slip in a case's JSON cannot pass for the expected rule error.
  if (!config) return "decode: " + config.error().message();
  Endpoint e;
  e.ID = id;
  e.Provider = c.provider;
  e.Config = std::move(*config);
  auto st = validateEndpoint(e);
  return st ? std::string() : st.error().message();
}

class EndpointRules : public ::testing::TestWithParam<Case> {};

// Runs once for each Case in the table. As validateEndpoint stops at its first failure, a case
// that breaks two rules also fixes the order in which they are checked.
TEST_P(EndpointRules, FirstFailure) { EXPECT_EQ(validate(GetParam()), GetParam().want); }

// Accepted cases sit beside near neighbours that fail: a body hash may serve as event id for
// hmac-sha256 but not for stripe. The case raw_with_response also carries the /ref pointer of
// kInsert, so it shows that responses are refused before pointer values are;
// raw_value_from_pointer drops the responses to reach that second rule. In response_charset the
// status 204 is a valid 2xx, which leaves the charset parameter as the cause. The last argument
// names each test after its case, as in Table/EndpointRules.FirstFailure/github_valid.
INSTANTIATE_TEST_SUITE_P(
    Table, EndpointRules,
    ::testing::Values(
        Case{"github_valid", "github", cfg(R"({"type":"github"})", kGitHubSources), ""},
        Case{"github_two_events", "github", cfg(R"({"type":"github"})", kGitHubSources, "", R"(["push","ping"])"),
             "GitHub endpoints must declare exactly one action-bearing event"},
        Case{"unknown_provider", "gitlab", cfg(R"({"type":"gitlab"})", kPathSources), "unsupported provider \"gitlab\""},
        Case{"mismatch", "github", cfg(R"({"type":"stripe"})", kGitHubSources), "provider/verification mismatch"},
        Case{"stripe_body_hash_id", "stripe",
             cfg(R"({"type":"stripe"})", R"("eventId":{"bodySha256":true},"eventType":{"path":"/type"})"),
             "Stripe event identity/type sources are fixed"},
        Case{"hmac_body_hash_id", "hmac-sha256",
             cfg(kHmac, R"("eventId":{"bodySha256":true},"eventType":{"path":"/type"})"), ""},
        Case{"type_fixed_empty", "hmac-sha256", cfg(kHmac, R"("eventId":{"path":"/id"},"eventType":{"value":""})"),
             "invalid event type source"},
        Case{"type_fixed_word", "hmac-sha256",
             cfg(kHmac, R"("eventId":{"path":"/id"},"eventType":{"value":"tenletters"})", "", R"(["tenletters"])"), ""},
        Case{"id_fixed", "hmac-sha256", cfg(kHmac, R"("eventId":{"value":"x"},"eventType":{"path":"/type"})"),
             "invalid event id source"},
        Case{"path_and_header", "hmac-sha256",
             cfg(kHmac, R"("eventId":{"path":"/id","header":"X-Id"},"eventType":{"path":"/type"})"),
             "invalid event id source"},
        Case{"whole_payload_path", "hmac-sha256", cfg(kHmac, R"("eventId":{"path":""},"eventType":{"path":"/type"})"),
             ""},
        Case{"hmac_type_from_header", "hmac-sha256",
             cfg(kHmac, R"("eventId":{"path":"/id"},"eventType":{"header":"X-Type"})"),
             "hmac-sha256 event type must come from the signed body or a fixed value"},
        Case{"raw_on_stripe", "stripe", cfg(R"({"type":"stripe"})", kPathSources, R"("bodyMode":"raw")"),
             "stripe determines its own body shape; bodyMode is only configurable on hmac, hmac-sha256, and bearer"},
        Case{"raw_with_response", "hmac-sha256",
             cfg(kHmac, R"("eventId":{"bodySha256":true},"eventType":{"value":"push"})",
                 R"("bodyMode":"raw","responses":[{"when":{"path":"/a","equals":1},"status":200,"contentType":"text/plain","body":{"value":"ok"}}])"),
             "raw endpoints cannot declare responses"},
        Case{"raw_value_from_pointer", "hmac-sha256",
             cfg(kHmac, R"("eventId":{"bodySha256":true},"eventType":{"value":"push"})", R"("bodyMode":"raw")"),
             "raw endpoints cannot map values from a JSON Pointer"},
        Case{"target_superusers", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"_superusers","values":[{"field":"a","value":1}]}])"),
             "disallowed target collection \"_superusers\""},
        Case{"target_managed", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"QS_webhooks","values":[{"field":"a","value":1}]}])"),
             "disallowed target collection \"QS_webhooks\""},
        Case{"insert_with_match", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"orders","match":{"field":"a","from":"/a"},"values":[{"field":"a","value":1}]}])"),
             "insert cannot declare match"},
        Case{"update_without_match", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"update","collection":"orders","values":[{"field":"a","value":1}]}])"),
             "update requires a valid match mapping"},
        Case{"value_both_sources", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","value":1,"from":"/a"}]}])"),
             "invalid value mapping for \"a\""},
        Case{"bad_pointer", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","from":"/a~2b"}]}])"),
             "invalid JSON Pointer for \"a\""},
        Case{"function_with_values", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"function","functionId":"notify","values":[{"field":"a","value":1}]}])"),
             "invalid function action"},
        Case{"unknown_action", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])", R"("actions":[{"type":"delete","collection":"orders"}])"),
             "unsupported action \"delete\""},
        Case{"no_events", "hmac-sha256", cfg(kHmac, kPathSources, "", "[]"), "event allowlist must contain 1-100 entries"},
        Case{"blank_event", "hmac-sha256", cfg(kHmac, kPathSources, "", R"(["  "])"),
             "event allowlist contains an invalid type"},
        Case{"no_actions", "hmac-sha256", cfg(kHmac, kPathSources, "", R"(["a"])", R"("actions":[])"),
             "actions must contain 1-10 entries"},
        Case{"response_charset", "hmac-sha256",
             cfg(kHmac, kPathSources,
                 R"("responses":[{"when":{"path":"/a","equals":1},"status":204,"contentType":"text/plain; charset=utf-8","body":{"value":"ok"}}])"),
             "response contentType is invalid"},
        Case{"response_not_2xx", "hmac-sha256",
             cfg(kHmac, kPathSources,
                 R"("responses":[{"when":{"path":"/a","equals":1},"status":302,"contentType":"text/plain","body":{"value":"ok"}}])"),
             "response status must be 2xx"},
        Case{"response_object_condition", "hmac-sha256",
             cfg(kHmac, kPathSources,
                 R"("responses":[{"when":{"path":"/a","equals":{"b":1}},"status":200,"contentType":"text/plain","body":{"value":"ok"}}])"),
             "response condition value must be scalar"},
        // JSON null is a value: a condition, a fixed value or a reply body.
        Case{"response_equals_null", "hmac-sha256",
             cfg(kHmac, kPathSources,
                 R"("responses":[{"when":{"path":"/challenge","equals":null},"status":200,"contentType":"text/plain","body":{"value":"ok"}}])"),
             ""},
        Case{"response_body_null", "hmac-sha256",
             cfg(kHmac, kPathSources,
                 R"("responses":[{"when":{"path":"/a","equals":1},"status":200,"contentType":"application/json","body":{"value":null}}])"),
             ""},
        Case{"value_null", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","value":null}]}])"),
             ""},
        // Beside a pointer, null reads as no value: declarations that carry
        // both were always read so, and stay served and deployable.
        Case{"value_null_and_from", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","value":null,"from":"/a"}]}])"),
             ""},
        Case{"value_from_and_null", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","from":"/a","value":null}]}])"),
             ""},
        Case{"body_null_and_from", "hmac-sha256",
             cfg(kHmac, kPathSources,
                 R"("responses":[{"when":{"path":"/a","equals":1},"status":200,"contentType":"text/plain","body":{"value":null,"from":"/a"}}])"),
             ""},
        Case{"value_null_and_from_null", "hmac-sha256",
             cfg(kHmac, kPathSources, "", R"(["a"])",
                 R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","value":null,"from":null}]}])"),
             ""},
        Case{"body_neither", "hmac-sha256",
             cfg(kHmac, kPathSources,
                 R"("responses":[{"when":{"path":"/a","equals":1},"status":200,"contentType":"text/plain","body":{"from":null}}])"),
             "response body must declare exactly one of from or value"},
        Case{"keys_ignore_case", "hmac-sha256",
             R"({"EVENTS":["a"],"Verification":{"TYPE":"hmac-sha256","header":"X-Sig","encoding":"hex"},"eventid":{"path":"/id"},"eventType":{"path":"/type"},"unknown":1,)" +
                 kInsert + "}",
             ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The configuration is that of github_valid, so the capital letter in "Orders" is the one thing
// that can cause the failure. The case's name and want stay empty because validate does not read
// them.
TEST(EndpointRules, InvalidID) {
  EXPECT_EQ(validate(Case{"", "github", cfg(R"({"type":"github"})", kGitHubSources), ""}, "Orders"),
            "invalid endpoint id");
}

// Decoding cannot produce this state, since readRaw writes its text from a value that has already
// been parsed. The test therefore decodes a good configuration and then alters the struct by hand.
TEST(EndpointRules, FixedValueMustBeJSON) {
  auto config = decodeEndpointConfig(cfg(kHmac, kPathSources));
  ASSERT_TRUE(config);
  // The pointer from kInsert has to go first. With both From and Value set, the failure would be
  // about the mapping having two sources and not about the JSON text.
  config->Actions[0].Values[0].From.reset();
  config->Actions[0].Values[0].Value = "{not json";
  Endpoint e;
  e.ID = "orders";
  e.Provider = "hmac-sha256";
  e.Config = *config;
  auto st = validateEndpoint(e);
  // Stops the test here if the endpoint is accepted, as there would be no error to read on the
  // next line.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid fixed JSON value for \"ref\"");
}

// Looks at the decoded members themselves, where the table shows just that such configurations are
// accepted. The first value and the response body have null beside a pointer; the second value has
// null alone.
TEST(EndpointConfig, NullBesideAPointerReadsAsAbsent) {
  auto config = decodeEndpointConfig(cfg(
      kHmac, kPathSources,
      R"("responses":[{"when":{"path":"/a","equals":null},"status":200,"contentType":"application/json","body":{"value":null,"from":"/a"}}])",
      R"(["a"])",
      R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","value":null,"from":"/a"},{"field":"b","value":null}]}])"));
  ASSERT_TRUE(config) << config.error().message();
  const auto& values = config->Actions[0].Values;
  EXPECT_EQ(values[0].From.value_or("<none>"), "/a");
  EXPECT_EQ(values[0].Value, "");
  // With no from key the optional stays unset, and that is what lets the null below survive.
  EXPECT_FALSE(values[1].From);
  EXPECT_EQ(values[1].Value, "null") << "null alone is a value";
  // The condition keeps its null although a path stands beside it, because the path says where to
  // look and does not supply a second value.
  EXPECT_EQ(config->Responses[0].WhenEquals, "null");
  EXPECT_EQ(config->Responses[0].BodyFrom.value_or("<none>"), "/a");
  EXPECT_EQ(config->Responses[0].BodyValue, "");
}

// Rows as earlier releases stored them, written by SQL.
class StoredEndpoints : public testing::WebhookStoreTest {
 protected:
  // Writes the row directly, so no endpoint rule is applied on the way in and broken
  // configurations can be stored. The arguments are placed between single quotes without escaping,
  // so they must not contain one; the JSON used here has just double quotes. The spec hash is the
  // same 64 letters for each row and is not worked out from the configuration.
  void row(const std::string& id, const std::string& endpointID, const std::string& direction,
           const std::string& config) {
    exec("INSERT INTO qs_webhooks (id, endpointId, direction, provider, config, specHash, enabled) VALUES ('" + id +
         "', '" + endpointID + "', '" + direction + "', 'hmac-sha256', '" + config + "', '" + std::string(64, 'a') +
         "', 1)");
  }
};

// Four rows cover the outcomes: one loads, one breaks a rule, one cannot be decoded and one is
// outbound. The two failures must be listed with their own errors, without one ending the search
// for the other.
TEST_F(StoredEndpoints, AnOlderNullBesideAPointerLoadsAndWhatDoesNotLoadIsNamed) {
  const std::string older =
      cfg(kHmac, kPathSources, "", R"(["a"])",
          R"("actions":[{"type":"insert","collection":"orders","values":[{"field":"a","value":null,"from":"/a"}]}])");
  row("aaaaaaaaaaaaaaa", "older", "inbound", older);
  // This decodes well and fails in validation, because an endpoint needs at least one action.
  row("bbbbbbbbbbbbbbb", "broken", "inbound", cfg(kHmac, kPathSources, "", R"(["a"])", R"("actions":[])"));
  // This fails earlier, while decoding: events is a string where a list is needed.
  row("ccccccccccccccc", "unreadable", "inbound", R"({"events":"push"})");
  // An outbound row is not an inbound endpoint, so it must be left out of the result although {}
  // would not pass as an inbound configuration.
  row("ddddddddddddddd", "outgoing", "outbound", "{}");

  // The lookup is by endpointId, "older", and not by the row's own id of fifteen letters.
  auto loaded = loadEndpoint(*app, "older");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Config.Actions[0].Values[0].From.value_or("<none>"), "/a");

  auto found = unloadableEndpoints(*app);
  ASSERT_TRUE(found) << found.error().message();
  // An assertion and not an expectation, since the lines below index both entries.
  ASSERT_EQ(found->size(), 2u);
  // For the two failing rows the record ids, the endpoint ids and the order of insertion all
  // agree, so this order does not show which of them the listing follows.
  EXPECT_EQ((*found)[0].id, "broken");
  EXPECT_EQ((*found)[0].error.message(), "actions must contain 1-10 entries");
  EXPECT_EQ((*found)[1].id, "unreadable");
  // Only the prefix is compared; the rest of the message comes from the JSON reader and is printed
  // if the check fails.
  EXPECT_TRUE((*found)[1].error.message().starts_with("config: ")) << (*found)[1].error.message();
}

// The empty pointer is valid and means the whole document; any other must start with a slash.
TEST(Pointers, Validity) {
  EXPECT_TRUE(validPointer(""));
  // In a JSON Pointer ~1 stands for a slash and ~0 for a tilde, so this names the key a/b. A tilde
  // followed by anything else, or by nothing, is invalid, as the next two checks show.
  EXPECT_TRUE(validPointer("/a~1b"));
  EXPECT_FALSE(validPointer("/a~2b"));
  EXPECT_FALSE(validPointer("/a~"));
  EXPECT_FALSE(validPointer("a"));
  // The limit counts the leading slash: 1 + 511 = 512 characters pass, and 1 + 512 = 513 do not.
  EXPECT_TRUE(validPointer("/" + std::string(511, 'a')));
  EXPECT_FALSE(validPointer("/" + std::string(512, 'a')));
}

TEST(Collections, Allowed) {
  EXPECT_TRUE(allowedCollection("orders"));
  // The refused names cover the empty name, the superusers collection, the qs_ prefix in capitals,
  // which shows that letter case does not get round the rule, the qsc_ prefix, and a hyphen. The
  // name is streamed into the message so that a failure tells which one was let through.
  for (auto name : {"", "_superusers", "QS_webhooks", "qsc_123", "bad-name"}) EXPECT_FALSE(allowedCollection(name)) << name;
}

}  // namespace tavix::appwebhook::endpoint_test
