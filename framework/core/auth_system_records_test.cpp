// The auth system records: the wrappers, the app's queries and bulk
// deletes over them, and the hooks that keep them in step with their
// owners.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/auth_origin.h"
#include "framework/core/core_test_support.h"
#include "framework/core/external_auth.h"
#include "framework/core/mfa.h"
#include "framework/core/otp.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/cron/cron.h"
#include "framework/tools/cron/job.h"
#include "framework/tools/validation/validation.h"

namespace qs::core::testing {
namespace {

using namespace std::chrono_literals;

// The code and message filed under `key` of a validation failure, or
// "<none>".
std::string ruleAt(const Status& st, std::string_view key) {
  // Every outcome becomes one string, so a table can compare it with a single EXPECT_EQ: success,
  // a failure that is not a validation error, an absent key, and a rule as its code, a space and
  // its text, for example "validation_required cannot be blank". An item that is not a rule error
  // gives its plain message.
  if (st) return "<ok>";
  const auto* errs = validation::asErrors(st.error());
  if (!errs) return "<not a validation error: " + st.error().message() + ">";
  const Error* item = errs->find(key);
  if (!item) return "<none>";
  const auto* rule = validation::asRuleError(*item);
  return rule ? rule->code() + " " + rule->text() : item->message();
}

// The number of fields a failure reports. Success and errors of other kinds both give 0, so an
// expected 1 also proves that the save failed, and failed in validation.
size_t validationKeys(const Status& st) {
  const auto* errs = st ? nullptr : validation::asErrors(st.error());
  return errs ? errs->size() : 0;
}

// A bootstrapped app with the system collections and two users.
class AuthSystemRecordsTest : public SchemaAppTest {
 protected:
  void SetUp() override {
    SchemaAppTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so its outcome has to
    // be asked for here before `app` is used.
    if (HasFatalFailure()) return;
    users = *app->FindCachedCollectionByNameOrId("users");
    alice = newUser("alice@example.com");
    bob = newUser("bob@example.com");
  }

  // The email has to differ between calls, while the password is shared. Verification is off by
  // default, so that a test can switch it on later and watch what follows.
  RecordPtr newUser(const std::string& email, bool verified = false) {
    auto r = NewRecord(*app->FindCachedCollectionByNameOrId("users"));
    r->SetEmail(email);
    r->SetPassword("1234567890");
    r->SetVerified(verified);
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  // The record as stored now (with its loaded values to compare with).
  RecordPtr reload(const RecordPtr& r) {
    auto fresh = app->FindRecordById(r->Collection(), r->Id);
    // EXPECT and not ASSERT: the ASSERT macros return without a value and do not compile in a
    // function that has a result. After a failed lookup the test goes on with a null record.
    EXPECT_TRUE(fresh) << fresh.error().message();
    return fresh ? *fresh : nullptr;
  }

  // Saves the wrapper itself, not its record, and hands the same pointer back, so callers read the
  // id and creation time from the object that was saved. A failed save is reported, but the item
  // is still returned.
  template <class W>
  std::shared_ptr<W> saved(std::shared_ptr<W> item) {
    auto st = app->Save(item);
    EXPECT_TRUE(st) << st.error().message();
    return item;
  }

  // Sets the pair of references that the finders and countOf match on. The first is the
  // collection's id and not its name, because validation refuses a name there.
  template <class W>
  std::shared_ptr<W> owned(std::shared_ptr<W> item, const Record& owner) {
    item->SetCollectionRef(owner.Collection()->Id);
    item->SetRecordRef(owner.Id);
    return item;
  }

  // Two links with the same provider and provider id are refused within one collection, so tests
  // give each owner a provider id of its own.
  std::shared_ptr<ExternalAuth> link(const Record& owner, std::string provider, std::string providerId) {
    auto ea = owned(NewExternalAuth(*app), owner);
    ea->SetProvider(provider);
    ea->SetProviderId(providerId);
    return saved(ea);
  }

  std::shared_ptr<MFA> mfa(const Record& owner, std::optional<types::DateTime> created = std::nullopt) {
    auto m = owned(NewMFA(*app), owner);
    m->SetMethod("password");
    // The creation time is set on the wrapped record before the save, so the row is stored with
    // it. The expiry and ordering tests depend on this to get records of a known age without
    // waiting.
    if (created) m->ProxyRecord()->SetRaw("created", types::toAny(*created));
    return saved(m);
  }

  // Works like mfa(), including the chosen creation time. The plain code is fixed, so a test can
  // check the stored hash against it.
  std::shared_ptr<OTP> otp(const Record& owner, std::optional<types::DateTime> created = std::nullopt) {
    auto o = owned(NewOTP(*app), owner);
    o->SetPassword("123456");
    if (created) o->ProxyRecord()->SetRaw("created", types::toAny(*created));
    return saved(o);
  }

  std::shared_ptr<AuthOrigin> origin(const Record& owner, std::string fingerprint) {
    auto o = owned(NewAuthOrigin(*app), owner);
    o->SetFingerprint(fingerprint);
    return saved(o);
  }

  // Rows of a system collection that belong to `owner`.
  int64_t countOf(std::string_view collection, const Record& owner) {
    auto c = app->FindCachedCollectionByNameOrId(collection);
    auto n = app->CountRecords(
        *c, {sqldb::HashExp({{"collectionRef", owner.Collection()->Id}, {"recordRef", owner.Id}})});
    // A failed count gives -1, which can't be mistaken for "no rows": a test that expects 0 fails
    // when the query does.
    return n ? *n : -1;
  }

  // The four kinds of one owner, in a fixed order.
  std::vector<int64_t> countsOf(const Record& owner) {
    // The positions stand for links, MFAs, OTPs and auth origins. An owner after giveEverything
    // reads {1, 1, 1, 1}, and a single kind left behind shows up by its place.
    return {countOf("_externalAuths", owner), countOf("_mfas", owner), countOf("_otps", owner),
            countOf("_authOrigins", owner)};
  }

  // One item of each kind. Only the provider id has to differ between owners; the fingerprint is
  // the same for all of them, as an origin is looked up by owner and fingerprint together.
  void giveEverything(const Record& owner, const std::string& providerId) {
    link(owner, "github", providerId);
    mfa(owner);
    otp(owner);
    origin(owner, "0123456789abcdef0123456789abcdef");
  }

  CollectionConstPtr users;
  // Both are kept as made in SetUp, without loaded values to compare with. Tests of what a
  // password, token key or verification change sets off work on a reload() copy instead.
  RecordPtr alice;
  RecordPtr bob;
};

TEST_F(AuthSystemRecordsTest, WrapperOfAnotherCollectionIsRefusedBeforeAnyWrite) {
  struct Case {
    std::string name;
    // Building the wrapper is left to the case, so the loop can put both a foreign record and a
    // null one under each of the four types.
    std::function<ModelPtr(RecordPtr)> wrap;
    std::string message;
  };
  const std::vector<Case> cases{
      {"auth origin", [](RecordPtr r) { return std::make_shared<AuthOrigin>(r); },
       "missing or invalid AuthOrigin ProxyRecord"},
      {"external auth", [](RecordPtr r) { return std::make_shared<ExternalAuth>(r); },
       "missing or invalid ExternalAuth ProxyRecord"},
      {"mfa", [](RecordPtr r) { return std::make_shared<MFA>(r); }, "missing or invalid mfa ProxyRecord"},
      {"otp", [](RecordPtr r) { return std::make_shared<OTP>(r); }, "missing or invalid otp ProxyRecord"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A record of "users" under the wrapper, and no record at all.
    auto foreign = NewRecord(users);
    // The record is filled in as a proper user, so its own fields give no ground for refusal and
    // the wrapper's collection check is what has to stop it.
    foreign->SetEmail("carol@example.com");
    foreign->SetPassword("1234567890");
    auto st = app->Save(c.wrap(foreign));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // If the save had gone through to the wrapped record, this user would now exist in "users".
    EXPECT_FALSE(app->FindAuthRecordByEmail(users, "carol@example.com"));

    // Wrapping a null record is allowed. The refusal comes at the save, with the same text as for
    // a foreign record.
    auto empty = c.wrap(nullptr);
    st = app->Save(empty);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(AuthSystemRecordConstructors, MissingCollectionGivesARefusedPlaceholder) {
  // An app whose collections cache lacks the system collections.
  TempDir dir;
  BaseAppConfig config;
  config.DataDir = (std::filesystem::path(dir.path()) / "data").string();
  auto app = BaseApp::New(config);
  ASSERT_TRUE(app->Bootstrap());
  // Just the params and collections tables are created. Collections can be looked up, but the four
  // system collections are not among them, so the constructors have to fall back to the
  // placeholder.
  ASSERT_TRUE(app->RunInTransaction([](App& tx) -> Status {
    QS_TRY(migrations::createParamsTable(tx));
    return migrations::createCollectionsTable(tx);
  }));

  const std::vector<std::pair<ModelPtr, std::string>> cases{
      {NewAuthOrigin(*app), "missing or invalid AuthOrigin ProxyRecord"},
      {NewExternalAuth(*app), "missing or invalid ExternalAuth ProxyRecord"},
      {NewMFA(*app), "missing or invalid mfa ProxyRecord"},
      {NewOTP(*app), "missing or invalid otp ProxyRecord"},
  };
  for (const auto& [model, message] : cases) {
    // The cast goes sideways, from Model to RecordProxy. It works because the wrapper derives from
    // both and the object behind the pointer is the full wrapper.
    auto* proxy = dynamic_cast<RecordProxy*>(model.get());
    ASSERT_NE(proxy, nullptr);
    // The wrapper does hold a record here, so the refusal below is caused by that record's
    // collection and not by a missing record.
    ASSERT_NE(proxy->ProxyRecord(), nullptr);
    const std::string placeholder = proxy->ProxyRecord()->Collection()->Name;
    EXPECT_TRUE(placeholder != "_authOrigins" && placeholder != "_externalAuths" && placeholder != "_mfas" &&
                placeholder != "_otps")
        << placeholder;
    auto st = app->Save(model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
  }
  (void)app->ResetBootstrapState();
}

TEST_F(AuthSystemRecordsTest, WrapperSavesThroughTheRecordChain) {
  std::vector<std::string> fired;
  // Bound to the collection's name although a wrapper is saved: the wrapper's hook tags are those
  // of its record. Next() passes the event on, so the save goes through and the finder below can
  // read the row.
  app->OnRecordCreate({"_mfas"}).BindFunc([&](RecordEvent& e) -> Status {
    fired.push_back(e.Record->GetString("method"));
    return e.Next();
  });

  auto m = mfa(*alice);
  // Exactly one entry shows that the record hook fires once for a save, not once for the wrapper
  // and again for the record.
  EXPECT_EQ(fired, std::vector<std::string>{"password"});
  EXPECT_FALSE(m->IsNew());
  EXPECT_FALSE(m->Created().IsZero());

  auto found = app->FindMFAById(m->Id());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->Method(), "password");
  EXPECT_EQ((*found)->CollectionRef(), users->Id);
  EXPECT_EQ((*found)->RecordRef(), alice->Id);
  EXPECT_FALSE((*found)->HasExpired(1h));
  // With a negative limit even a record created this instant counts as expired, since an elapsed
  // time of 0s is already more than -1s. This tests the expired side without a wait.
  EXPECT_TRUE((*found)->HasExpired(-1s));

  // The code is stored as a hash, checked through the wrapper.
  auto o = otp(*alice);
  auto storedOTP = app->FindOTPById(o->Id());
  ASSERT_TRUE(storedOTP);
  EXPECT_TRUE((*storedOTP)->ValidatePassword("123456"));
  EXPECT_FALSE((*storedOTP)->ValidatePassword("654321"));

  // An absent id is an error of its own kind and not a null result. The claim functions rely on it
  // to tell "already taken" from a failed query.
  auto missing = app->FindMFAById("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), sqldb::ErrNoRows));
}

TEST_F(AuthSystemRecordsTest, ReferenceValidation) {
  auto base = NewBaseCollection("posts");
  ASSERT_TRUE(app->Save(base));
  struct Case {
    std::string name;
    std::function<std::string()> collectionRef;
    std::function<std::string()> recordRef;
    std::string key;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"empty collection", [] { return std::string(); }, [&] { return alice->Id; }, "collectionRef",
       "validation_required cannot be blank"},
      {"unknown collection", [] { return std::string("qsc_missing"); }, [&] { return alice->Id; }, "collectionRef",
       "validation_invalid_collection_id Missing or invalid collection."},
      {"collection name instead of id", [] { return std::string("users"); }, [&] { return alice->Id; },
       "collectionRef", "validation_invalid_collection_id Missing or invalid collection."},
      {"base collection", [&] { return base->Id; }, [&] { return alice->Id; }, "collectionRef",
       "validation_invalid_collection_type Invalid collection type - must be auth."},
      {"empty record", [&] { return users->Id; }, [] { return std::string(); }, "recordRef",
       "validation_required cannot be blank"},
      {"unknown record", [&] { return users->Id; }, [] { return std::string("missing"); }, "recordRef",
       "validation_invalid_record Missing or invalid record."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewMFA(*app);
    m->SetMethod("password");
    m->SetCollectionRef(c.collectionRef());
    m->SetRecordRef(c.recordRef());
    auto st = app->Save(m);
    EXPECT_EQ(ruleAt(st, c.key), c.expected);
    // One key only: where the collection is at fault, the record reference is not reported as a
    // second error, although it can't be resolved either.
    EXPECT_EQ(validationKeys(st), 1u);
  }
  // The query matches the collection reference, so it covers the cases that carried the id of
  // "users": the empty and the unknown record left no row.
  auto all = app->FindAllMFAsByCollection(*users);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

TEST_F(AuthSystemRecordsTest, ProviderMustBeRegistered) {
  struct Case {
    std::string provider;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"github", "<ok>"},
      {"unknown", "validation_in_invalid must be a valid value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    auto ea = owned(NewExternalAuth(*app), *alice);
    ea->SetProvider(c.provider);
    // A filled provider id leaves the provider as the only field that can fail.
    ea->SetProviderId("42");
    auto st = app->Save(ea);
    EXPECT_EQ(st ? "<ok>" : ruleAt(st, "provider"), c.expected);
  }
}

TEST_F(AuthSystemRecordsTest, DuplicateLinkIsRefusedByTheDatabase) {
  link(*alice, "github", "1");
  // The same provider account under another user of the same collection. The owner differs, so the
  // clash is in provider and provider id alone.
  auto again = owned(NewExternalAuth(*app), *bob);
  again->SetProvider("github");
  again->SetProviderId("1");
  EXPECT_FALSE(app->Save(again));
  EXPECT_EQ(countOf("_externalAuths", *bob), 0);
}

TEST_F(AuthSystemRecordsTest, DeletingAnAuthRecordDeletesItsItemsOnly) {
  giveEverything(*alice, "1");
  giveEverything(*bob, "2");

  ASSERT_TRUE(app->Delete(alice));
  EXPECT_EQ(countsOf(*alice), (std::vector<int64_t>{0, 0, 0, 0}));
  // Bob's items share the collection reference with Alice's, so they survive only if the clean-up
  // matches the record reference too.
  EXPECT_EQ(countsOf(*bob), (std::vector<int64_t>{1, 1, 1, 1}));
}

TEST_F(AuthSystemRecordsTest, FailingDependantDeleteKeepsOwnerAndAllItems) {
  giveEverything(*alice, "1");
  // Only OTP deletes are refused. The other three kinds can be deleted, so the counts below show
  // whether such deletes are undone with the failed one.
  app->OnRecordDelete({"_otps"}).BindFunc(
      [](RecordEvent&) -> Status { return fail("otp delete refused"); });

  auto st = app->Delete(alice);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("otp delete refused"), std::string::npos) << st.error().message();
  // The deletes that had run before the failure were rolled back with it.
  EXPECT_TRUE(app->FindRecordById(users, alice->Id));
  EXPECT_EQ(countsOf(*alice), (std::vector<int64_t>{1, 1, 1, 1}));
}

TEST_F(AuthSystemRecordsTest, DeletingCollections) {
  giveEverything(*alice, "1");

  // A base collection owns nothing here.
  auto posts = NewBaseCollection("posts");
  ASSERT_TRUE(app->Save(posts));
  ASSERT_TRUE(app->Delete(posts));
  EXPECT_EQ(countsOf(*alice), (std::vector<int64_t>{1, 1, 1, 1}));

  // Another auth collection takes its own items with it.
  auto members = NewAuthCollection("members");
  ASSERT_TRUE(app->Save(members));
  auto member = NewRecord(*app->FindCachedCollectionByNameOrId("members"));
  member->SetEmail("member@example.com");
  member->SetPassword("1234567890");
  ASSERT_TRUE(app->Save(member));
  // The member gets items with the same fingerprint and code as Alice's. What sets them apart is
  // the collection reference, which the clean-up has to go by.
  giveEverything(*member, "3");
  ASSERT_EQ(countsOf(*member), (std::vector<int64_t>{1, 1, 1, 1}));

  ASSERT_TRUE(app->Delete(members));
  EXPECT_EQ(countsOf(*member), (std::vector<int64_t>{0, 0, 0, 0}));
  EXPECT_EQ(countsOf(*alice), (std::vector<int64_t>{1, 1, 1, 1}));
}

TEST_F(AuthSystemRecordsTest, PasswordChangeDropsMFAsAndAuthOrigins) {
  mfa(*alice);
  origin(*alice, "0123456789abcdef0123456789abcdef");
  // A lambda, so each check counts the rows again after the save before it.
  auto counts = [&] {
    return std::vector<int64_t>{countOf("_mfas", *alice), countOf("_authOrigins", *alice)};
  };

  // An update that leaves the password alone keeps them.
  auto r = reload(alice);
  r->SetEmailVisibility(true);
  ASSERT_TRUE(app->Save(r));
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1}));

  // A failed update deletes nothing.
  r = reload(alice);
  r->SetPassword("0987654321");
  auto refusal = app->OnRecordUpdateExecute({"users"}).BindFunc(
      [](RecordEvent&) -> Status { return fail("write refused"); });
  // The refusal comes at the write itself, after the new password is set. The counts stay {1, 1}
  // only if the items are dropped on a successful update and not ahead of it.
  EXPECT_FALSE(app->Save(r));
  EXPECT_EQ(counts(), (std::vector<int64_t>{1, 1}));
  // Without this the last save would be refused as well.
  app->OnRecordUpdateExecute({"users"}).Unbind({refusal});

  // A fresh copy again, so that the change is measured against the stored password and not against
  // the state of the refused save.
  r = reload(alice);
  r->SetPassword("0987654321");
  ASSERT_TRUE(app->Save(r));
  EXPECT_EQ(counts(), (std::vector<int64_t>{0, 0}));
}

TEST_F(AuthSystemRecordsTest, VerifyingDropsLinksRenewsTokenKeyAndDropsOTPs) {
  link(*alice, "github", "1");
  otp(*alice);
  auto r = reload(alice);
  const std::string oldKey = r->TokenKey();
  auto oldToken = r->NewAuthToken();
  ASSERT_TRUE(oldToken);

  // One change sets off a chain: verifying a record that has links drops them and renews its token
  // key, and the new token key in turn drops the OTPs.
  r->SetVerified(true);
  ASSERT_TRUE(app->Save(r));
  EXPECT_EQ(countOf("_externalAuths", *alice), 0);
  EXPECT_EQ(countOf("_otps", *alice), 0);
  auto stored = reload(alice);
  EXPECT_NE(stored->TokenKey(), oldKey);
  EXPECT_TRUE(stored->Verified());
  // The token was issued under the old key, so it must no longer lead to the record.
  EXPECT_FALSE(app->FindAuthRecordByToken(*oldToken, {"auth"}));

  // Without links the same change keeps the token key (and the codes).
  otp(*bob);
  auto b = reload(bob);
  const std::string bobKey = b->TokenKey();
  b->SetVerified(true);
  ASSERT_TRUE(app->Save(b));
  // Bob has no links, so the chain stops at its first step: the same key, and therefore the OTP is
  // still there.
  EXPECT_EQ(reload(bob)->TokenKey(), bobKey);
  EXPECT_EQ(countOf("_otps", *bob), 1);
}

TEST_F(AuthSystemRecordsTest, NewVerifiedRecordTriggersNothing) {
  // A record made in this process has no loaded values: neither the
  // verification nor the token-key handler has anything to compare with.
  auto carol = NewRecord(users);
  carol->SetEmail("carol@example.com");
  carol->SetPassword("1234567890");
  ASSERT_TRUE(app->Save(carol));
  link(*carol, "github", "7");
  otp(*carol);
  carol->SetVerified(true);
  carol->SetTokenKey("another-key-another-key-another-key");
  ASSERT_TRUE(app->Save(carol));
  EXPECT_EQ(countOf("_externalAuths", *carol), 1);
  EXPECT_EQ(countOf("_otps", *carol), 1);
}

TEST_F(AuthSystemRecordsTest, TokenKeyChangeFailureFailsTheSave) {
  otp(*alice);
  app->OnRecordDelete({"_otps"}).BindFunc(
      [](RecordEvent&) -> Status { return fail("otp delete refused"); });
  auto r = reload(alice);
  r->RefreshTokenKey();
  auto st = app->Save(r);
  ASSERT_FALSE(st);
  // The text is compared whole: the collection in brackets, the record's id, then the hook's own
  // message. With a single failure the joined error adds nothing around that message.
  EXPECT_EQ(st.error().message(),
            "[users] failed to delete all previous OTPs for record \"" + alice->Id + "\": otp delete refused");
}

TEST_F(AuthSystemRecordsTest, ExpiredCleanupTakesOnlyRecordsOlderThanTheDuration) {
  const auto mfaTTL = std::chrono::seconds(users->MFA.Duration);
  const auto otpTTL = std::chrono::seconds(users->OTP.Duration);
  const auto now = types::NowDateTime();
  // For a duration of 600s the threshold is now minus 600s. A record created 605s ago lies before
  // it and goes; one created 570s ago lies after it and stays. The 30s margin also covers the time
  // the test itself takes, since the threshold is computed when the clean-up runs.
  auto oldMFA = mfa(*alice, now.Add(-mfaTTL - 5s));
  auto freshMFA = mfa(*alice, now.Add(-mfaTTL + 30s));
  auto oldOTP = otp(*alice, now.Add(-otpTTL - 5s));
  auto freshOTP = otp(*alice, now.Add(-otpTTL + 30s));
  // A record of the future never counts as expired.
  auto futureMFA = mfa(*bob, now.Add(24h));

  ASSERT_TRUE(app->DeleteExpiredMFAs());
  ASSERT_TRUE(app->DeleteExpiredOTPs());
  EXPECT_FALSE(app->FindMFAById(oldMFA->Id()));
  EXPECT_TRUE(app->FindMFAById(freshMFA->Id()));
  EXPECT_TRUE(app->FindMFAById(futureMFA->Id()));
  EXPECT_FALSE(app->FindOTPById(oldOTP->Id()));
  EXPECT_TRUE(app->FindOTPById(freshOTP->Id()));

  std::vector<std::string> jobs;
  // Other jobs may be registered too, so the list is filtered by id. The comparison below also
  // fixes their order, MFA before OTP; "0 * * * *" runs at minute 0 of every hour.
  for (const auto& job : app->Cron().Jobs()) {
    if (job->Id() == "__qsMFACleanup__" || job->Id() == "__qsOTPCleanup__") {
      jobs.push_back(job->Id() + " " + job->Expression());
    }
  }
  EXPECT_EQ(jobs, (std::vector<std::string>{"__qsMFACleanup__ 0 * * * *", "__qsOTPCleanup__ 0 * * * *"}));
}

TEST_F(AuthSystemRecordsTest, FindersSelectTheOwnerNewestFirst) {
  const auto now = types::NowDateTime();
  // The times are a minute apart, so the creation time decides the order and the rowid tie-break
  // is not needed.
  auto older = mfa(*alice, now.Add(-2min));
  auto newer = mfa(*alice, now.Add(-1min));
  mfa(*bob);
  auto list = app->FindAllMFAsByRecord(*alice);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]->Id(), newer->Id());
  EXPECT_EQ((*list)[1]->Id(), older->Id());
  auto all = app->FindAllMFAsByCollection(*users);
  ASSERT_TRUE(all);
  // Alice's two and Bob's one, as this finder leaves the owning record out of its condition.
  EXPECT_EQ(all->size(), 3u);

  auto o = origin(*alice, "0123456789abcdef0123456789abcdef");
  auto byFingerprint = app->FindAuthOriginByRecordAndFingerprint(*alice, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(byFingerprint);
  EXPECT_EQ((*byFingerprint)->Id(), o->Id());
  // Owner and fingerprint must both match, so a fingerprint known for Alice finds nothing for Bob.
  auto otherOwner = app->FindAuthOriginByRecordAndFingerprint(*bob, "0123456789abcdef0123456789abcdef");
  ASSERT_FALSE(otherOwner);
  EXPECT_TRUE(is(otherOwner.error(), sqldb::ErrNoRows));
}

TEST_F(AuthSystemRecordsTest, FirstExternalAuthByExprSkipsEmptyProviderIds) {
  // A link without a provider id cannot be saved through the chain; write
  // it directly.
  auto db = app->NonconcurrentDB();
  // The date in 2030 puts this row ahead of a link created earlier. As the finder takes the newest
  // match, it would return this row in place of the real one if the provider id condition were
  // lost.
  ASSERT_TRUE((*db)->NewQuery("INSERT INTO _externalAuths (id, collectionRef, recordRef, provider, providerId, "
                              "created, updated) VALUES ('emptyprovider01', {:c}, {:r}, 'gitlab', '', "
                              "'2030-01-01 00:00:00.000Z', '2030-01-01 00:00:00.000Z')")
                  .Bind({{"c", users->Id}, {"r", alice->Id}})
                  .Execute());
  // An expression that alone would match every row.
  auto everything = sqldb::NewExp("provider = 'gitlab' OR 1 = 1");
  // The caller's OR has to stay grouped: providerId != '' AND (provider = 'gitlab' OR 1 = 1).
  // Ungrouped, AND would bind first and the trailing 1 = 1 would let the empty link through.
  auto none = app->FindFirstExternalAuthByExpr(everything);
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), sqldb::ErrNoRows));

  auto real = link(*bob, "gitlab", "99");
  auto found = app->FindFirstExternalAuthByExpr(everything);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->Id(), real->Id());
}

TEST_F(AuthSystemRecordsTest, BulkDeleteGoesOnAfterFailuresAndJoinsThem) {
  auto first = otp(*alice);
  auto second = otp(*alice);
  auto third = otp(*alice);
  // The list comes newest first, so the third OTP is deleted, then the second is refused, then the
  // first. Its refusal being reported too shows that the loop went on after an error.
  app->OnRecordDelete({"_otps"}).BindFunc([&](RecordEvent& e) -> Status {
    if (e.Record->Id == third->Id()) return e.Next();
    return fail("refused " + e.Record->Id);
  });

  auto st = app->DeleteAllOTPsByRecord(*alice);
  ASSERT_FALSE(st);
  const auto joined = st.error().joined();
  // Two refusals, two errors; the successful delete adds none.
  ASSERT_EQ(joined.size(), 2u) << st.error().message();
  EXPECT_NE(st.error().message().find("refused " + first->Id()), std::string::npos);
  EXPECT_NE(st.error().message().find("refused " + second->Id()), std::string::npos);
  // The deletes don't share a transaction: the third OTP stays deleted although the call as a
  // whole failed.
  EXPECT_FALSE(app->FindOTPById(third->Id()));
  EXPECT_TRUE(app->FindOTPById(first->Id()));
  EXPECT_TRUE(app->FindOTPById(second->Id()));
}

}  // namespace
}  // namespace qs::core::testing
