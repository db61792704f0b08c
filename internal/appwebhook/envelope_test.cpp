// The envelope's fixed form: time text, changed fields, key order and
// escapes.

#include <gtest/gtest.h>

#include "internal/appwebhook/envelope.h"

namespace tavix::appwebhook::envelope_test {

using namespace std::chrono;

// Pins the exact output of the envelope functions, since subscribers receive and verify these
// bytes. Fixed times and small literal maps make each expected text readable by eye, and only the
// random identifiers are checked by shape. The cases need no database or app and do not depend on
// each other.
TEST(EnvelopeTimestamp, TrailingZerosDropped) {
  const auto base = system_clock::from_time_t(1700000000);
  EXPECT_EQ(envelopeTimestamp(base), "2023-11-14T22:13:20Z");
  EXPECT_EQ(envelopeTimestamp(base + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(envelopeTimestamp(base + nanoseconds(5)), "2023-11-14T22:13:20.000000005Z");
}

// "a" and the null "n" are equal on both sides and drop out. The rest shows one key of each kind,
// new, altered and removed, in byte order rather than in order of discovery.
TEST(ChangedFields, SortedWithRemovedKeys) {
  qs::Any::Map before{{"a", qs::Any(1)}, {"b", qs::Any("x")}, {"gone", qs::Any(true)}, {"n", qs::Any()}};
  qs::Any::Map after{{"a", qs::Any(1)}, {"b", qs::Any("y")}, {"added", qs::Any(2)}, {"n", qs::Any()}};
  EXPECT_EQ(changedFields(before, after), (std::vector<std::string>{"added", "b", "gone"}));
}

TEST(EncodeEnvelope, SortedCompactEscaped) {
  EnvelopeInput in;
  in.eventID = "evt_1";
  in.collection = "posts";
  in.action = "update";
  in.at = system_clock::from_time_t(1700000000);
  in.record = {{"id", qs::Any("r1")}, {"title", qs::Any("<b>&")}};
  in.previous = qs::Any::Map{{"id", qs::Any("r1")}, {"title", qs::Any("old")}};
  in.appID = "shop";
  in.lineage = {"crm"};
  auto out = encodeEnvelope(in);
  ASSERT_TRUE(out);
  // The whole text is compared, so a change in key order, spacing or escaping fails here. Only the
  // title is listed as changed because the id is the same in both states.
  EXPECT_EQ(*out,
            "{\"_tavix\":{\"webhookLineage\":[\"crm\",\"shop\"]},\"data\":{\"action\":\"update\",\"changedFields\":"
            "[\"title\"],\"collection\":\"posts\",\"previous\":{\"id\":\"r1\",\"title\":\"old\"},\"record\":{\"id\":"
            "\"r1\",\"title\":\"\\u003cb\\u003e\\u0026\"}},\"id\":\"evt_1\",\"timestamp\":\"2023-11-14T22:13:20Z\","
            "\"type\":\"posts.updated\"}");
  in.appID.clear();
  in.action = "create";
  in.previous.reset();
  out = encodeEnvelope(in);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("_tavix"), std::string::npos);
  EXPECT_NE(out->find("\"type\":\"posts.created\""), std::string::npos);
  // Re-encoding must not alter text that is already in the sent form.
  auto again = reencodeEnvelope(*out);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
}

TEST(RandomIdentifier, PrefixAndHex) {
  auto a = randomIdentifier("del_");
  auto b = randomIdentifier("del_");
  ASSERT_TRUE(a && b);
  // Four prefix characters and two hex digits for each of 16 bytes make 36.
  EXPECT_EQ(a->size(), 36u);
  EXPECT_TRUE(a->starts_with("del_"));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace tavix::appwebhook::envelope_test
