/*
 * Pins the JSON form of definitions: the exact hash input and its hash, a round trip through text,
 * strict and lenient reading, and the quota ranges. The hash vectors and the round trip start from
 * the same sample definition. Since the vectors compare whole texts, a change in key order, null
 * handling or escaping shows up here as a changed hash input.
 */
#include "internal/appfunction/definition.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "framework/tools/json/json.h"
#include "internal/appfunction/validation.h"

namespace tavix::appfunction {
namespace {

// Mixes the cases that must stay apart: Collections is present but empty, Secrets and Functions
// are absent, and MemoryMiB stays 0 and so is left out of the text.
RuntimeDefinition reportDefinition() {
  RuntimeDefinition d;
  d.ID = "send-report";
  // <, > and & stay raw; U+2028, control characters and invalid UTF-8 are
  // escaped.
  d.Name = "Send <report> & \xe2\x80\xa8\x01\n\t\xff";
  d.Entry = "functions/report.ts";
  d.Enabled = true;
  Trigger http{.Type = "http", .Methods = {"GET"}, .Auth = "public"};
  Trigger daily{.Type = "schedule", .Schedule = "daily", .JitterMinutes = 5};
  d.Triggers = std::vector<Trigger>{http, daily};
  d.Caps.Database.Mode = "service";
  d.Caps.Database.Collections = std::vector<std::string>{};
  d.Caps.Fetch = std::vector<std::string>{"api.example.com"};
  d.Lim.TimeoutSeconds = 30;
  d.RecordID = "abc";           // not part of the hash
  d.StateHash = "ignored";      // not part of the hash
  d.Generation = 4;             // not part of the hash
  return d;
}

TEST(SpecHash, InputBytesAndHashVectors) {
  struct Case {
    RuntimeDefinition def;
    std::string input;
    std::string hash;
  };
  // Leaves triggers, lists and limits unset, which covers null for the absent lists and {} for the
  // limits.
  RuntimeDefinition bare;
  bare.ID = "a";
  bare.Name = "A";
  bare.Entry = "functions/a.ts";
  bare.Caps.Database.Mode = "none";
  const Case cases[] = {
      {reportDefinition(),
       R"({"id":"send-report","name":"Send <report> & \u2028\u0001\n\t\ufffd","entry":"functions/report.ts",)"
       R"("enabled":true,"triggers":[{"type":"http","methods":["GET"],"auth":"public"},{"type":"schedule",)"
       R"("schedule":"daily","jitterMinutes":5}],"capabilities":{"database":{"mode":"service","collections":[]},)"
       R"("secrets":null,"fetch":["api.example.com"],"email":false,"functions":null},"limits":{"timeoutSeconds":30}})",
       "2eaf19894e3064a07bc05bdbf28adc6e2457f3fd7e8aaf358d2811dc5b7f98a7"},
      {bare,
       R"({"id":"a","name":"A","entry":"functions/a.ts","enabled":false,"triggers":null,"capabilities":{"database":)"
       R"({"mode":"none","collections":null},"secrets":null,"fetch":null,"email":false,"functions":null},"limits":{}})",
       "92e6d661fafacac37d486740d13bedf5e80cc6220c39e78f9c7b90126ecdd7ae"},
  };
  for (const auto& c : cases) {
    // The text is compared as well as the hash, so a failure shows whether the input or the
    // hashing changed.
    EXPECT_EQ(specHashInput(c.def), c.input);
    EXPECT_EQ(functionSpecHash(c.def), c.hash);
  }
}

TEST(DefinitionJSON, RoundTripKeepsAbsentAndEmptyListsApart) {
  RuntimeDefinition d = reportDefinition();
  d.Name = "Report";
  const std::string text = definitionJSON(d);
  EXPECT_NE(text.find(R"("recordId":"abc")"), std::string::npos);
  EXPECT_NE(text.find(R"("generation":4)"), std::string::npos);
  auto parsed = qs::json::parse(text);
  ASSERT_TRUE(parsed);
  RuntimeDefinition back;
  // Reading strictly also proves that the reader knows every key definitionJSON wrote.
  ASSERT_TRUE(readDefinition(*parsed, back, {.strict = true}));
  EXPECT_EQ(back, d);
  // An assertion, because the next line dereferences the optional.
  ASSERT_TRUE(back.Caps.Database.Collections.has_value());
  EXPECT_TRUE(back.Caps.Database.Collections->empty());
  EXPECT_FALSE(back.Caps.Secrets.has_value());
}

TEST(DefinitionJSON, StrictReadRefusesUnknownKeysAtEveryLevel) {
  // One unknown key per level: the definition itself, a trigger, the database object and the
  // limits.
  const char* cases[] = {
      R"({"id":"a","extra":1})",
      R"({"id":"a","triggers":[{"type":"http","verb":"GET"}]})",
      R"({"capabilities":{"database":{"mode":"none","tables":[]}}})",
      R"({"limits":{"timeoutSeconds":1,"cpu":2}})",
  };
  for (const char* text : cases) {
    auto v = qs::json::parse(text);
    ASSERT_TRUE(v);
    RuntimeDefinition d;
    EXPECT_FALSE(readDefinition(*v, d, {.strict = true})) << text;
    // A new object, since the refused strict read may have filled part of d.
    RuntimeDefinition lenient;
    EXPECT_TRUE(readDefinition(*v, lenient, {})) << text;
  }
  // Keys match regardless of letter case.
  auto v = qs::json::parse(R"({"ID":"a","Limits":{"MEMORYMIB":16}})");
  RuntimeDefinition d;
  ASSERT_TRUE(readDefinition(*v, d, {.strict = true}));
  EXPECT_EQ(d.ID, "a");
  EXPECT_EQ(d.Lim.MemoryMiB, 16);
}

TEST(RuntimeQuota, RangesAndDefaults) {
  EXPECT_TRUE(validRuntimeQuota(defaultRuntimeQuota()));
  RuntimeQuota q = defaultRuntimeQuota();
  // One above the upper bound of 8.
  q.Concurrency = 9;
  EXPECT_FALSE(validRuntimeQuota(q));
  q = defaultRuntimeQuota();
  q.HistoryBytes = 2147483648LL;
  EXPECT_TRUE(validRuntimeQuota(q));
  // HistoryBytes has just passed at its upper bound, so the 0 here is the only cause of the
  // refusal.
  q.FunctionsPerApp = 0;
  EXPECT_FALSE(validRuntimeQuota(q));
  // Also pins the order of the default values, which are given by position.
  EXPECT_EQ(runtimeQuotaJSON(defaultRuntimeQuota()),
            R"({"functionsPerApp":50,"concurrency":1,"queueRows":1000,"queueBytes":33554432,)"
            R"("historyRows":2000,"historyBytes":67108864})");
}

}  // namespace
}  // namespace tavix::appfunction
