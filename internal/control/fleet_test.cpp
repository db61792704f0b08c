// The fleet service API's own rules, apart from the database: the service
// guard and its order, the gateway's list query, the lease tokens and
// clocks, and the resolution of an account's per-tier app limit.

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_json.h"
#include "framework/core/field_number.h"
#include "framework/core/field_text.h"
#include "framework/core/record.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router_test_support.h"
#include "internal/control/app_slots.h"
#include "internal/control/gateway.h"
#include "internal/control/rfc3339.h"
#include "internal/control/tavixd_service.h"

namespace tavix::control {
namespace {

// Keeps a reply in memory. A status of 0 means that nothing was written, which is how the guard
// test recognises a request that was let through.
class RecordingWriter final : public qs::router::ResponseWriter {
 public:
  qs::router::Header& ResponseHeader() override { return header; }
  void WriteHeader(int s) override {
    // The first status stays and later ones are ignored, as an HTTP status line can be sent only
    // once.
    if (status == 0) status = s;
  }
  qs::Result<size_t> Write(std::string_view bytes) override {
    // A body written without a status implies 200, as is usual for HTTP writers.
    if (status == 0) status = 200;
    body += bytes;
    return bytes.size();
  }
  qs::router::Header header;
  int status = 0;
  std::string body;
};

// Builds a field that has only a name, with the other settings at the defaults of its type.
template <class F>
std::shared_ptr<F> field(std::string name) {
  auto f = std::make_shared<F>();
  f->Name = std::move(name);
  return f;
}

// The record exists in memory only. Its collection is built once and shared by all identities made
// here, so the guard can be tested without a store.
qs::core::RecordPtr serviceIdentity(bool verified, std::string scope, std::string boxId) {
  static const auto services = [] {
    auto c = qs::core::NewAuthCollection("tavixd_services");
    c->Fields.Add(field<qs::core::TextField>("scope"), field<qs::core::TextField>("boxId"));
    return c;
  }();
  auto r = qs::core::NewRecord(services);
  r->SetVerified(verified);
  r->Set("scope", scope);
  r->Set("boxId", boxId);
  return r;
}

// Answers the same whatever time it is asked about, so the outcome of a case depends on the flag
// alone.
class FixedGate final : public StripeReconciliationGate {
 public:
  explicit FixedGate(bool ready) : ready_(ready) {}
  bool reconciliationReady(std::chrono::system_clock::time_point) const override { return ready_; }

 private:
  bool ready_;
};

// The order is shown by requests with more than one fault: the code that comes back tells which
// check ran first.
TEST(TavixdServiceGuard, RefusesInOrderDisabledScopeThenBilling) {
  const FixedGate pending(false), ready(true);
  struct Case {
    const char* what;
    qs::core::RecordPtr auth;
    const StripeReconciliationGate* gate;
    int status;
    std::string code;
  };
  // The unverified identity also has a bad scope and pending billing, yet it is reported as
  // disabled. The worker without a box is refused for its scope before the pending billing is
  // looked at. A null gate stands for no billing check, as the last case passes with it.
  const std::vector<Case> cases{
      {"no identity", nullptr, nullptr, 403, "tavixd-service-disabled"},
      {"unverified with a bad scope", serviceIdentity(false, "nobody", ""), &pending, 403, "tavixd-service-disabled"},
      {"scope case matters", serviceIdentity(true, "Router", ""), nullptr, 403, "tavixd-service-scope"},
      {"plural scope", serviceIdentity(true, "workers", "box-1"), nullptr, 403, "tavixd-service-scope"},
      {"worker without a box, billing pending", serviceIdentity(true, "worker", ""), &pending, 403,
       "tavixd-service-scope"},
      {"router while billing is pending", serviceIdentity(true, "router", ""), &pending, 503,
       "billing-reconciliation-pending"},
      {"router, billing ready", serviceIdentity(true, "router", ""), &ready, 0, ""},
      {"worker, no billing", serviceIdentity(true, "worker", "box-1"), nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    auto request = qs::router::testing::newRequest("GET", "/api/tavix/tavixd/ready");
    RecordingWriter writer;
    // The app is null, so the guard has to decide from the identity and the gate alone.
    qs::core::RequestEvent e(nullptr, &writer, &request);
    e.Auth = c.auth;
    qs::Status written;
    const bool passed = requireTavixdService(e, c.gate, written);
    // Status 0 in the table means "let through": the guard must return true and must have left the
    // writer untouched.
    EXPECT_EQ(passed, c.status == 0) << c.what;
    EXPECT_EQ(writer.status, c.status) << c.what;
    if (c.status) {
      // Only the code is looked for, so the wording of the messages may change without breaking
      // this test.
      EXPECT_NE(writer.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.what << writer.body;
    }
  }
}

// Each key has a list of values, which is what allows a case to send the same parameter twice.
qs::router::Values query(std::initializer_list<std::pair<std::string, std::vector<std::string>>> pairs) {
  qs::router::Values v;
  for (const auto& [k, values] : pairs) v[k] = values;
  return v;
}

// Each refused query breaks one rule of its collection's policy and must give the exact message.
// The accepted queries below show what the parser produces.
TEST(TavixdListQuery, PolicyRules) {
  // The policies are dereferenced without a check, so all four names must be known to
  // tavixdCollectionPolicy.
  const auto& boxes = *tavixdCollectionPolicy("boxes");
  const auto& audit = *tavixdCollectionPolicy("audit");
  const auto& placements = *tavixdCollectionPolicy("placements");
  const auto& domains = *tavixdCollectionPolicy("custom_domains");
  struct Case {
    const char* what;
    const TavixdCollectionPolicy* policy;
    qs::router::Values q;
    std::string error;
  };
  // The perPage cases sit just outside both ends of 1 to 500. The filter cases tell three failures
  // apart: a term the policy does not allow, more terms than it allows, and a value that cannot be
  // read or is too long. The operator depends on the field, so the equals sign on at is refused
  // here while >= is accepted further down.
  const std::vector<Case> cases{
      {"page refused", &boxes, query({{"page", {"2"}}}), "query parameter \"page\" is not allowed"},
      {"fields refused", &boxes, query({{"fields", {"id"}}}), "query parameter \"fields\" is not allowed"},
      {"sort twice", &boxes, query({{"sort", {"name", "name"}}}), "query parameter \"sort\" must appear once"},
      {"perPage 0", &boxes, query({{"perPage", {"0"}}}), "perPage must be between 1 and 500"},
      {"perPage 501", &boxes, query({{"perPage", {"501"}}}), "perPage must be between 1 and 500"},
      {"perPage text", &boxes, query({{"perPage", {"ten"}}}), "perPage must be between 1 and 500"},
      {"sort not allowed", &placements, query({{"sort", {"created"}}}), "sort \"created\" is not allowed"},
      {"filter on boxes", &boxes, query({{"filter", {"name = \"box-1\""}}}), "filter term is not allowed"},
      {"wrong operator", &audit, query({{"filter", {"at = \"2024-01-01\""}}}), "filter term is not allowed"},
      {"field twice", &placements, query({{"filter", {"slug = \"a\" && slug = \"b\""}}}), "filter term is not allowed"},
      {"no blanks around &&", &domains, query({{"filter", {"slug = \"a\"&&owner = \"b\""}}}),
       "filter term is not allowed"},
      {"three terms", &domains, query({{"filter", {"slug = \"a\" && owner = \"b\" && domain = \"c\""}}}),
       "too many filter terms"},
      {"bad escape", &domains, query({{"filter", {"slug = \"a\\q\""}}}), "filter value is invalid"},
      {"value too long", &domains, query({{"filter", {"slug = \"" + std::string(513, 'a') + "\""}}}),
       "filter value is invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parseTavixdListQuery(c.q, *c.policy);
    // This has to be an ASSERT, because the next line reads the error, which exists only in a
    // failed result.
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().message(), c.error) << c.what;
  }

  auto empty = parseTavixdListQuery(query({{"perPage", {""}}}), boxes);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->perPage, 500) << "an empty perPage is the policy's maximum";
  EXPECT_EQ(empty->filter, "");

  // The filter sent is slug = "a\"b" && owner="". Blanks around the equals sign are optional,
  // unlike those around &&, and the escaped quote is part of the value.
  auto two = parseTavixdListQuery(query({{"filter", {"slug = \"a\\\"b\" && owner=\"\""}}}), domains);
  ASSERT_TRUE(two) << two.error().message();
  // Values are replaced by v0, v1 and so on in the order of the terms, so no text of the caller
  // ends up in the filter itself.
  EXPECT_EQ(two->filter, "slug = {:v0} && owner = {:v1}");
  // The same terms once more in SQL form, with bracketed column names and AND, sharing the
  // parameters of the filter.
  EXPECT_EQ(two->countWhere, "[[slug]] = {:v0} AND [[owner]] = {:v1}");
  EXPECT_EQ(two->params.at("v0").toText(), "a\"b");
  EXPECT_EQ(tavixdQueryFilterValue(*two, "slug"), "a\"b");
  EXPECT_EQ(tavixdQueryFilterValue(*two, "owner"), "") << "an empty value is no slug for a worker";

  auto since = parseTavixdListQuery(query({{"filter", {"at >= \"2024-01-01\""}}, {"sort", {"-at"}}}), audit);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->filter, "at >= {:v0}");
}

// An escape must decode to the right bytes, and a literal with a malformed one must give no value
// at all instead of a partial one.
TEST(TavixdListQuery, UnquotesLikeStringLiterals) {
  // The inputs are raw strings, so their backslashes reach the parser. Octal 101 is 65, the letter
  // A, and hex 42 is B, while the two Unicode escapes become two and four bytes of UTF-8. Octal
  // 400 is 256 and does not fit a byte, D800 is half of a surrogate pair, and the last input has
  // its closing quote escaped.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\tb\\c\"d")", "a\tb\\c\"d"},
      {R"("\101\x42\u00e9\U0001F600")", "AB\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\q")", std::nullopt},
      {R"("\'")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\uD800")", std::nullopt},
      {"\"line\nbreak\"", std::nullopt},
      {R"("trailing\")", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unquoteFilterValue(in), out) << in;
}

TEST(AppSlotLeases, TokensExpiriesAndConstantTimeMatch) {
  auto a = newLeaseToken();
  auto b = newLeaseToken();
  // Both results are checked before they are dereferenced below.
  ASSERT_TRUE(a && b);
  // 32 characters from a 64-letter alphabet hold 192 bits. The letters are those of URL-safe
  // base64, so a token needs no escaping in a URL or in JSON.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_TRUE(leaseTokenMatches(*a, "  " + *a + "\n")) << "the caller's token is trimmed";
  EXPECT_FALSE(leaseTokenMatches(*a, *b));
  // Two empty texts are equal, so this needs a rule of its own: without it a slot that has no
  // lease would accept an empty token.
  EXPECT_FALSE(leaseTokenMatches("", "")) << "an empty lease never matches";

  // Midnight plus 10,999 ms is 00:00:10.999. The expiry lies ten minutes later at 00:10:10, where
  // rounding would have given 00:10:11.
  const auto now = Clock::time_point(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1)) +
                   std::chrono::milliseconds(10'999);
  EXPECT_EQ(leaseExpiry(now), "2026-03-01T00:10:10Z") << "the fraction is dropped, not rounded";

  auto fixed = now;
  // The replacement clock outlasts this statement and refers to a local variable, so it must be
  // reset before the test ends. Passing null brings the real clock back.
  setAppSlotClock([&] { return fixed; });
  EXPECT_EQ(appSlotNow(), now);
  setAppSlotClock(nullptr);
  EXPECT_NE(appSlotNow(), now);
}

// An account collection in memory with the plan and quota fields that the limit cases fill in. It
// is built once and shared by their records.
qs::core::CollectionConstPtr accounts() {
  static const auto users = [] {
    auto c = qs::core::NewAuthCollection("users");
    auto quota = field<qs::core::NumberField>("quotaApps");
    quota->OnlyInt = true;
    c->Fields.Add(quota, field<qs::core::TextField>("planTier"), field<qs::core::TextField>("planBillingState"),
                  field<qs::core::JSONField>("appTierCapacity"), field<qs::core::JSONField>("builderTierBilling"),
                  field<qs::core::TextField>("planLastStripeSyncAt"));
    return c;
  }();
  return users;
}

// The arguments left out are empty texts, which means that no tier change is pending.
qs::core::RecordPtr slot(std::string status, std::string expires, std::string changeToken = "",
                         std::string pendingTier = "", std::string changeExpires = "") {
  static const auto placements = [] {
    auto c = qs::core::NewBaseCollection("placements");
    for (const char* name : {"status", "reservationExpiresAt", "tierChangeToken", "pendingTier", "tierChangeExpiresAt"}) {
      c->Fields.Add(field<qs::core::TextField>(name));
    }
    return c;
  }();
  auto r = qs::core::NewRecord(placements);
  r->Set("status", status);
  r->Set("reservationExpiresAt", expires);
  r->Set("tierChangeToken", changeToken);
  r->Set("pendingTier", pendingTier);
  r->Set("tierChangeExpiresAt", changeExpires);
  return r;
}

// Covers the edges of both leases: the exact second of expiry, times that cannot be read and
// tokens of blanks.
TEST(AppSlotLeases, ReservationAndTierChangeTests) {
  const auto now = Clock::time_point(parseRfc3339("2026-03-01T12:00:00Z")->seconds);
  // One second before its expiry a reservation still holds. At the expiry itself, in the next
  // line, it no longer does.
  EXPECT_TRUE(activeAppSlotReservation(*slot("reserved", "2026-03-01T12:00:01Z"), now));
  EXPECT_FALSE(activeAppSlotReservation(*slot("reserved", "2026-03-01T12:00:00Z"), now));
  EXPECT_TRUE(activeAppSlotReservation(*slot("reserved", "garbage"), now)) << "an unparsable expiry still counts";
  // The status decides first: an active slot is not a reservation, even with an expiry in the
  // future.
  EXPECT_FALSE(activeAppSlotReservation(*slot("active", "2026-03-01T13:00:00Z"), now));
  // This test takes no clock, so it only says that a change is recorded, and a token of blanks
  // counts as none. Whether its lease still runs is asked separately below.
  EXPECT_TRUE(activeAppTierChange(*slot("active", "", "tok", "grow")));
  EXPECT_FALSE(activeAppTierChange(*slot("active", "", " ", "grow")));
  EXPECT_FALSE(appTierChangeLeaseValid(*slot("active", "", "tok", "grow", "2026-03-01T11:59:59Z"), now));
  EXPECT_TRUE(appTierChangeLeaseValid(*slot("active", "", "tok", "grow", "2026-03-01T12:10:00Z"), now));
  auto changed = slot("active", "", "tok", "grow", "2026-03-01T12:10:00Z");
  // Clearing works on the record in memory, and nothing is saved here.
  clearAppTierChange(*changed);
  EXPECT_FALSE(activeAppTierChange(*changed));
}

// An account with only a quota has a single plan, where perTier is false. A tier capacity or a
// billing state switches it to limits per tier.
TEST(AppSlotTierLimits, SinglePlanAndPerTierResolution) {
  const auto now = Clock::now();
  // Each case starts from a fresh record and sets only the fields it is about, so the others keep
  // their empty defaults.
  auto account = [](std::function<void(qs::core::Record&)> fill) {
    auto r = qs::core::NewRecord(accounts());
    fill(*r);
    return r;
  };
  struct Case {
    const char* what;
    qs::core::RecordPtr account;
    std::string tier;
    int64_t fallback;
    int64_t limit;
    bool perTier;
    std::string error;
  };
  // With a single plan the quota of 3 beats the fallback of 9, a quota of 0 takes the fallback of
  // 4, and a fallback of -1 lifts the limit in spite of the quota. Per tier, " Launch " is trimmed
  // and lowercased and finds its capacity of 2, while -1 again means unlimited.
  const std::vector<Case> cases{
      {"single plan defaults to launch", account([](auto& r) { r.Set("quotaApps", 3); }), "", 9, 3, false, ""},
      {"single plan, another tier", account([](auto& r) { r.Set("quotaApps", 3); }), "grow", 9, 0, false,
       "tier \"grow\" is not available to this account"},
      {"quota 0 takes the fallback", account([](auto&) {}), "launch", 4, 4, false, ""},
      {"negative fallback is unlimited", account([](auto& r) { r.Set("quotaApps", 3); }), "launch", -1, -1, false, ""},
      {"per tier with access", account([](auto& r) { r.Set("appTierCapacity", qs::Any(qs::Any::Map{{"launch", qs::Any(int64_t{2})}})); }),
       " Launch ", 0, 2, true, ""},
      {"unlimited tier", account([](auto& r) { r.Set("appTierCapacity", qs::Any(qs::Any::Map{{"grow", qs::Any(int64_t{-1})}})); }),
       "grow", 0, -1, true, ""},
      {"absent tier with plan access", account([](auto& r) { r.Set("appTierCapacity", qs::Any(qs::Any::Map{{"launch", qs::Any(int64_t{2})}})); }),
       "grow", 0, 0, true, "tier \"grow\" is not available to this account"},
      {"billing state, no capacity", account([](auto& r) { r.Set("planBillingState", "ended"); }), "grow", 0, 0, true, ""},
      {"per tier needs a tier", account([](auto& r) { r.Set("planBillingState", "ended"); }), "", 0, 0, true,
       "a Builder tier must be selected for this app"},
      {"no tier access", account([](auto& r) {
         r.Set("appTierCapacity", qs::Any(qs::Any::Map{{"launch", qs::Any(int64_t{2})}}));
         // The conflict state overrides the capacity of 2. The result is a limit of 0 without an
         // error, unlike a tier that is missing from the capacity map.
         r.Set("planBillingState", "conflict");
       }), "launch", 0, 0, true, ""},
  };
  for (const auto& c : cases) {
    auto resolved = resolveAppSlotTierLimit(*c.account, c.tier, c.fallback, now);
    // An expected error ends the case here, as there is no limit to read from a failed result.
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved) << c.what;
      EXPECT_EQ(resolved.error().message(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(resolved) << c.what << ": " << resolved.error().message();
    EXPECT_EQ(resolved->limit, c.limit) << c.what;
    EXPECT_EQ(resolved->perTier, c.perTier) << c.what;
  }
}

}  // namespace
}  // namespace tavix::control
