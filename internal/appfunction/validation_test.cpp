/*
 * Tests the declaration rules mostly through tables, where a case pairs one input with the exact
 * key or error text expected. Small builders make the triggers, and `declaration` from the test
 * support supplies a valid definition that a case then changes in one respect. Because the texts
 * are compared literally, rewording an error in the validator breaks these tests. The graph rules
 * are tested on small sets of definitions.
 */
#include "internal/appfunction/validation.h"

#include <gtest/gtest.h>

#include "internal/appfunction/appfunction_test_support.h"

namespace tavix::appfunction {
namespace {

using testing::declaration;

// Gives an empty string for success, so a table can write "" for a case that must pass.
std::string messageOf(const qs::Status& st) { return st ? "" : st.error().message(); }

Trigger http(std::vector<std::string> methods, std::string auth) {
  // Members not named here keep their defaults, so a case sets only what its trigger type reads.
  return Trigger{.Type = "http", .Methods = std::move(methods), .Auth = std::move(auth)};
}
Trigger record(std::string collection, std::vector<std::string> events) {
  return Trigger{.Type = "record", .Collection = std::move(collection), .Events = std::move(events)};
}
Trigger schedule(std::string s, int64_t jitter = 0) {
  return Trigger{.Type = "schedule", .Schedule = std::move(s), .JitterMinutes = jitter};
}

TEST(AllowedCollection, RefusesSystemAndOwnCollections) {
  for (const char* name : {"posts", "Posts_2", "a"}) EXPECT_TRUE(allowedCollection(name)) << name;
  // The upper-case QS_ and QSC_ names check that the reserved prefixes are matched without regard
  // to case; the last three break the identifier pattern by a leading digit, a hyphen and an empty
  // name.
  for (const char* name : {"_superusers", "qs_functions", "QS_crons", "QSC_123", "2posts", "po-sts", ""}) {
    EXPECT_FALSE(allowedCollection(name)) << name;
  }
}

TEST(ValidateTrigger, KeysAndRefusals) {
  struct Case {
    Trigger t;
    // Holds the key for a valid trigger and the error text for a refused one; the loop compares
    // whichever came back.
    std::string keyOrError;
  };
  // The list of six methods fails on its count before any name is looked at, hence "methods" and
  // not "method" in its text. Jitter 60 is the first value past the limit of 59. "webhook" is a
  // request trigger in the queue but cannot be declared.
  const Case cases[] = {
      {http({"GET", "POST"}, "public"), "http:GET,POST:public"},
      {http({"GET"}, "anyone"), "invalid HTTP auth"},
      {http({}, "public"), "invalid HTTP methods"},
      {http({"GET", "PUT", "POST", "PATCH", "DELETE", "GET"}, "public"), "invalid HTTP methods"},
      {http({"get"}, "public"), "invalid HTTP method"},
      {record("posts", {"create", "update"}), "record:posts:create,update"},
      {record("_superusers", {"create"}), "invalid record trigger"},
      {record("posts", {}), "invalid record trigger"},
      {record("posts", {"touch"}), "invalid record event"},
      {schedule("daily", 5), "schedule:daily:5"},
      {schedule("daily", 60), "invalid schedule jitter"},
      {schedule("yearly"), "invalid schedule"},
      {Trigger{.Type = "webhook"}, "invalid trigger type"},
  };
  for (const auto& c : cases) {
    auto key = validateTrigger(c.t);
    EXPECT_EQ(key ? *key : key.error().message(), c.keyOrError);
  }
}

TEST(ValidateDefinition, Table) {
  struct Case {
    const char* what;
    // May be null, as in the "valid" case, which takes the declaration unchanged.
    std::function<void(RuntimeDefinition&)> edit;
    std::string want;
  };
  // The cases rely on the defaults of `declaration`: database mode "none", since adding
  // collections alone is refused, and no background trigger, since "caller" alone is accepted. The
  // hash has to be set after the edit, or the edited cases that expect "" would fail on identity.
  // The memory values 15 and 129 and the timeout 61 lie just outside their ranges.
  const Case cases[] = {
      {"valid", nullptr, ""},
      {"no triggers", [](RuntimeDefinition& d) { d.Triggers.reset(); }, ""},
      {"bad id", [](RuntimeDefinition& d) { d.ID = "Send"; }, "invalid function identity"},
      {"long name", [](RuntimeDefinition& d) { d.Name = std::string(201, 'n'); }, "invalid function identity"},
      {"bad entry", [](RuntimeDefinition& d) { d.Entry = "src/a.js"; }, "invalid function identity"},
      {"bad bundle", [](RuntimeDefinition& d) { d.BundleHash = "ABC"; }, "invalid function identity"},
      {"duplicate schedule",
       [](RuntimeDefinition& d) { d.Triggers = std::vector<Trigger>{schedule("daily"), schedule("daily")}; },
       "invalid or duplicate trigger"},
      {"daily twice with other jitter",
       [](RuntimeDefinition& d) { d.Triggers = std::vector<Trigger>{schedule("daily"), schedule("daily", 3)}; }, ""},
      {"shared GET",
       [](RuntimeDefinition& d) {
         // The two triggers have different keys, so they pass the duplicate check; the refusal
         // comes from GET being in both.
         d.Triggers = std::vector<Trigger>{http({"GET"}, "public"), http({"GET", "POST"}, "required")};
       },
       "HTTP method has multiple auth policies"},
      {"repeated method", [](RuntimeDefinition& d) { d.Triggers = std::vector<Trigger>{http({"GET", "GET"}, "public")}; },
       "HTTP method has multiple auth policies"},
      {"empty mode", [](RuntimeDefinition& d) { d.Caps.Database.Mode = ""; }, "invalid database mode"},
      {"schedule with caller",
       [](RuntimeDefinition& d) {
         // Both edits are needed: the schedule makes the function a background one, and only then
         // is the mode "caller" refused.
         d.Triggers = std::vector<Trigger>{schedule("hourly")};
         d.Caps.Database.Mode = "caller";
       },
       "background function cannot use caller authority"},
      {"http with caller", [](RuntimeDefinition& d) { d.Caps.Database.Mode = "caller"; }, ""},
      {"collections without authority",
       [](RuntimeDefinition& d) { d.Caps.Database.Collections = std::vector<std::string>{"posts"}; },
       "database collections without authority"},
      {"fetch host ok", [](RuntimeDefinition& d) { d.Caps.Fetch = std::vector<std::string>{"api.example.com"}; }, ""},
      {"fetch upper case", [](RuntimeDefinition& d) { d.Caps.Fetch = std::vector<std::string>{"Api.example.com"}; },
       "invalid capability grant"},
      {"fetch ip", [](RuntimeDefinition& d) { d.Caps.Fetch = std::vector<std::string>{"10.0.0.1"}; },
       "invalid capability grant"},
      {"fetch one label", [](RuntimeDefinition& d) { d.Caps.Fetch = std::vector<std::string>{"intranet"}; },
       "invalid capability grant"},
      {"fetch localhost", [](RuntimeDefinition& d) { d.Caps.Fetch = std::vector<std::string>{"app.localhost"}; },
       "invalid capability grant"},
      {"secret name", [](RuntimeDefinition& d) { d.Caps.Secrets = std::vector<std::string>{"api_key"}; },
       "invalid capability grant"},
      {"repeated secret", [](RuntimeDefinition& d) { d.Caps.Secrets = std::vector<std::string>{"KEY", "KEY"}; },
       "invalid capability grant"},
      {"self grant", [](RuntimeDefinition& d) { d.Caps.Functions = std::vector<std::string>{d.ID}; },
       "invalid capability grant"},
      {"memory 15", [](RuntimeDefinition& d) { d.Lim.MemoryMiB = 15; }, "invalid function limits"},
      {"memory 129", [](RuntimeDefinition& d) { d.Lim.MemoryMiB = 129; }, "invalid function limits"},
      {"timeout 61", [](RuntimeDefinition& d) { d.Lim.TimeoutSeconds = 61; }, "invalid function limits"},
  };
  for (const auto& c : cases) {
    // All cases use the id "send-report", which "self grant" reads back through d.ID; `what` names
    // the failing case in the output.
    EXPECT_EQ(messageOf(validateDefinition(declaration("send-report", c.edit))), c.want) << c.what;
  }
}

TEST(ValidateDefinition, ChangedContentWithoutNewSpecHash) {
  RuntimeDefinition d = declaration("send-report");
  // The edit comes after the declaration was built, so SpecHash still covers the old name. The new
  // name is valid in itself, which leaves the hash comparison as the one check that can fail.
  d.Name = "Renamed";
  EXPECT_EQ(messageOf(validateDefinition(d)), "invalid function identity");
}

TEST(ValidateFunctionGraph, TargetsSecretsAndCycles) {
  auto grants = [](std::vector<std::string> targets) {
    // The targets are captured by value, because the returned lambda is used after the outer
    // call's parameter is gone.
    return [targets](RuntimeDefinition& d) { d.Caps.Functions = targets; };
  };
  EXPECT_TRUE(validateFunctionGraph({declaration("a", grants({"b"})), declaration("b")}));
  // This b is in the set but not enabled, which shows that being present is not enough for a
  // target.
  auto disabled = declaration("b", [](RuntimeDefinition& d) { d.Enabled = false; });
  EXPECT_EQ(messageOf(validateFunctionGraph({declaration("a", grants({"b"})), disabled})),
            R"(function "a" targets missing or disabled function "b")");
  const std::string cycle = messageOf(validateFunctionGraph({declaration("a", grants({"b"})), declaration("b", grants({"a"}))}));
  // Either function may be named, so the test does not depend on where the search starts.
  EXPECT_TRUE(cycle == R"(function call graph contains a cycle at "a")" ||
              cycle == R"(function call graph contains a cycle at "b")")
      << cycle;

  // Three functions with 34 secrets each make 102 distinct names, just over the limit of 100,
  // while each list stays below the 50 that a single grant list may hold.
  std::vector<RuntimeDefinition> many;
  for (int f = 0; f < 3; ++f) {
    many.push_back(declaration("f" + std::to_string(f), [f](RuntimeDefinition& d) {
      std::vector<std::string> names;
      // The offset f * 34 keeps the names apart: f = 0 gives S0 to S33, f = 1 starts at S34 and f
      // = 2 ends at S101. With repeated names the total would stay under the limit.
      for (int i = 0; i < 34; ++i) names.push_back("S" + std::to_string(f * 34 + i));
      d.Caps.Secrets = names;
    }));
  }
  EXPECT_EQ(messageOf(validateFunctionGraph(many)), "function secret count exceeds 100");
}

}  // namespace
}  // namespace tavix::appfunction
