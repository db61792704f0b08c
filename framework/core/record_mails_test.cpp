// The record mails: what each kind builds from its template and the
// settings, the hook each passes, and the OTP recipient bookkeeping; the
// test e-mail form.

#include "framework/core/record_mails.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/mail_test_support.h"

#include "framework/core/collection.h"
#include "framework/core/core_test_support.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_text.h"
#include "framework/core/otp.h"
#include "framework/core/record.h"
#include "framework/core/superuser_hooks.h"
#include "framework/migrations/initial_schema.h"
#include "framework/tools/mailer/mailer.h"
#include "framework/tools/validation/validation.h"

namespace qs::core::testing {
namespace {

// An absent key and a value that is not a string both come back as an empty text, so a test that
// needs the entry has to check for a non-empty result too.
std::string metaText(const Any::Map& meta, const std::string& key) {
  auto it = meta.find(key);
  const std::string* text = it == meta.end() ? nullptr : it->second.ifString();
  return text ? *text : "";
}

// Every placeholder a template may hold, in the subject and in the body.
constexpr std::string_view kAllPlaceholders =
    "{APP_NAME}|{APP_URL}|{TOKEN}|{OTP_ID}|{OTP}|{ALERT_INFO}|{RECORD:bio}|{RECORD:flag}|{RECORD:password}|"
    "{RECORD:tokenKey}";

// The five mail templates of the stored "members" collection all hold the same text, so a
// difference between two mails comes from the send function and not from the template. Each test
// starts with one saved member and with a mailer hook that puts a capturing client in place of the
// real one.
class RecordMailsTest : public SchemaAppTest {
 protected:
  void SetUp() override {
    SchemaAppTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function. Without this check the lines
    // below would go on with an app that may not have been set up.
    if (HasFatalFailure()) return;

    // The two extra fields cover a text that needs escaping in HTML and a bool that has to be
    // turned into text.
    auto members = NewAuthCollection("members");
    auto bio = std::make_shared<TextField>();
    bio->Name = "bio";
    members->Fields.Add(bio);
    auto flag = std::make_shared<BoolField>();
    flag->Name = "flag";
    members->Fields.Add(flag);
    // The body is the subject's text inside one paragraph, so the two can be compared placeholder
    // by placeholder and differ only where a value is escaped.
    const EmailTemplate all{std::string(kAllPlaceholders), "<p>" + std::string(kAllPlaceholders) + "</p>"};
    members->VerificationTemplate = all;
    members->ResetPasswordTemplate = all;
    members->ConfirmEmailChangeTemplate = all;
    members->OTP.EmailTemplate = all;
    members->AuthAlert.EmailTemplate = all;
    auto st = app->Save(members);
    ASSERT_TRUE(st) << st.error().message();

    member = NewRecord(*app->FindCollectionByNameOrId("members"));
    member->SetEmail("ann@example.com");
    member->SetPassword("1234567890");
    // The angle brackets and the ampersand show whether a value was escaped: the subject has to
    // keep them as they are, the HTML body has to hold entities.
    member->Set("bio", Any("<b>Ann</b> & co"));
    member->Set("flag", Any(true));
    st = app->Save(member);
    ASSERT_TRUE(st) << st.error().message();

    // The client is replaced before Next, so the later steps of the chain, including the one that
    // sends, work with the capturing one.
    app->OnMailerSend().BindFunc([this](MailerEvent& e) {
      e.Mailer = capture;
      return e.Next();
    });
  }

  // Stores an OTP for the owner. The recipient is set only when one is given, so the default
  // leaves the OTP as it is before its first send. The save is checked with EXPECT because ASSERT
  // cannot be used in a function that returns a value; the OTP is returned either way.
  std::shared_ptr<OTP> savedOTP(const Record& owner, std::string sentTo = "") {
    auto otp = NewOTP(*app);
    otp->SetCollectionRef(owner.Collection()->Id);
    otp->SetRecordRef(owner.Id);
    otp->SetPassword("654321");
    if (!sentTo.empty()) otp->SetSentTo(sentTo);
    auto st = app->Save(otp);
    EXPECT_TRUE(st) << st.error().message();
    return otp;
  }

  // One client serves the whole test and its list grows with each mail, so the loops that send
  // clear it at the start of each case before they count.
  std::shared_ptr<CapturingMailer> capture = std::make_shared<CapturingMailer>();
  RecordPtr member;
};

using HookOf = hook::TaggedHook<MailerRecordEvent> (App::*)(std::vector<std::string>);

// The test below binds a counter to each hook listed here. A new kind of mail needs an entry, or a
// mail passing its hook by mistake would go unnoticed.
constexpr HookOf kRecordMailHooks[] = {&App::OnMailerRecordVerificationSend, &App::OnMailerRecordPasswordResetSend,
                                       &App::OnMailerRecordEmailChangeSend, &App::OnMailerRecordOTPSend,
                                       &App::OnMailerRecordAuthAlertSend};

// Sends each kind once while all the hooks are watched. The expected hook bound for "members"
// counts in calls; the same hook bound for "users" and the hooks of the other kinds count in
// otherKinds. One call and no others therefore proves both the choice of the hook and its filter
// by collection.
TEST_F(RecordMailsTest, EachKindFillsItsTemplateAndPassesItsHook) {
  struct Case {
    std::string name;
    HookOf hook;
    std::function<Status(App&, const RecordPtr&)> send;
    std::string to;
    // In the order in which the meta map yields its keys, because whole vectors are compared:
    // "newEmail" comes before "token".
    std::vector<std::string> metaKeys;
    // The mail's own placeholders as the subject shows them; "<token>"
    // stands for the token the event's meta carries.
    std::string own;
    // The same in the HTML body.
    std::string ownInBody;
  } cases[] = {
      {"verification", &App::OnMailerRecordVerificationSend, SendRecordVerification, "ann@example.com", {"token"},
       "<token>|{OTP_ID}|{OTP}|{ALERT_INFO}", "<token>|{OTP_ID}|{OTP}|{ALERT_INFO}"},
      {"password reset", &App::OnMailerRecordPasswordResetSend, SendRecordPasswordReset, "ann@example.com",
       {"token"}, "<token>|{OTP_ID}|{OTP}|{ALERT_INFO}", "<token>|{OTP_ID}|{OTP}|{ALERT_INFO}"},
      {"e-mail change goes to the new address", &App::OnMailerRecordEmailChangeSend,
       [](App& a, const RecordPtr& r) { return SendRecordChangeEmail(a, r, "new@example.com"); }, "new@example.com",
       {"newEmail", "token"}, "<token>|{OTP_ID}|{OTP}|{ALERT_INFO}", "<token>|{OTP_ID}|{OTP}|{ALERT_INFO}"},
      {"otp", &App::OnMailerRecordOTPSend,
       [](App& a, const RecordPtr& r) { return SendRecordOTP(a, r, "otp-id-1", "778899"); }, "ann@example.com",
       {"otpId", "password"}, "{TOKEN}|otp-id-1|778899|{ALERT_INFO}", "{TOKEN}|otp-id-1|778899|{ALERT_INFO}"},
      {"auth alert", &App::OnMailerRecordAuthAlertSend,
       [](App& a, const RecordPtr& r) { return SendRecordAuthAlert(a, r, "Firefox <on> Linux"); },
       "ann@example.com", {"info"}, "{TOKEN}|{OTP_ID}|{OTP}|Firefox <on> Linux",
       "{TOKEN}|{OTP_ID}|{OTP}|Firefox &lt;on&gt; Linux"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    capture->sent.clear();
    RecordPtr seenRecord;
    Any::Map seenMeta;
    int calls = 0, otherKinds = 0;
    std::vector<std::pair<HookOf, std::string>> bound;
    for (HookOf h : kRecordMailHooks) {
      if (h == tc.hook) {
        // Bound for the record's collection only.
        bound.emplace_back(h, std::invoke(h, *app, std::vector<std::string>{"members"})
                                  .BindFunc([&](MailerRecordEvent& e) {
                                    ++calls;
                                    seenRecord = e.Record;
                                    seenMeta = e.Meta;
                                    return e.Next();
                                  }));
        // The member belongs to "members", so this handler must stay silent although it sits on
        // the right hook.
        bound.emplace_back(h, std::invoke(h, *app, std::vector<std::string>{"users"})
                                  .BindFunc([&](MailerRecordEvent& e) {
                                    ++otherKinds;
                                    return e.Next();
                                  }));
      } else {
        bound.emplace_back(h, std::invoke(h, *app, std::vector<std::string>{}).BindFunc([&](MailerRecordEvent& e) {
          ++otherKinds;
          return e.Next();
        }));
      }
    }
    auto st = tc.send(*app, member);
    // Unbinding comes before the first ASSERT that could leave the test, since the handlers refer
    // to locals of this pass. Left bound, they would also run in the next case with dangling
    // references. The ids are removed through the hook without tags, including those bound for one
    // collection.
    for (const auto& [h, id] : bound) std::invoke(h, *app, std::vector<std::string>{}).Unbind({id});
    ASSERT_TRUE(st) << st.error().message();

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(otherKinds, 0) << "only the mail's own hook, for the record's collection";
    // This compares pointers, so the event must carry the very record that was passed in and not a
    // copy or a reloaded one.
    EXPECT_EQ(seenRecord, member);
    std::vector<std::string> metaKeys;
    for (const auto& [k, v] : seenMeta) metaKeys.push_back(k);
    EXPECT_EQ(metaKeys, tc.metaKeys);

    // An ASSERT, because the next line reads the first mail and would run past the end of an empty
    // list.
    ASSERT_EQ(capture->sent.size(), 1u);
    const auto& m = capture->sent[0];
    EXPECT_EQ(m.From, (mailer::Address{"Support", "support@example.com"}));
    EXPECT_EQ(m.To, (std::vector<mailer::Address>{{"", tc.to}}));
    EXPECT_TRUE(m.Cc.empty() && m.Bcc.empty() && m.Text.empty() && m.Headers.empty() && m.Attachments.empty());

    std::string own = tc.own, ownInBody = tc.ownInBody;
    // The token cannot be known beforehand, so it is read from the event's meta and put in place
    // of the seven characters of the marker. With the token "abc" the expected text starts
    // "abc|{OTP_ID}|{OTP}". Testing own alone is enough, as both texts of a case start alike.
    // Placeholders the mail does not provide are expected to stay in the text unreplaced.
    if (own.starts_with("<token>")) {
      const std::string token = metaText(seenMeta, "token");
      ASSERT_FALSE(token.empty());
      own.replace(0, 7, token);
      ownInBody.replace(0, 7, token);
    }
    // Field values and the alert land escaped in the HTML body and plain
    // in the subject; hidden fields are never offered.
    EXPECT_EQ(m.Subject, "Dava|http://localhost:8090|" + own +
                             "|<b>Ann</b> & co|true|{RECORD:password}|{RECORD:tokenKey}");
    const std::string body = "<p>Dava|http://localhost:8090|" + ownInBody +
                             "|&lt;b&gt;Ann&lt;/b&gt; &amp; co|true|{RECORD:password}|{RECORD:tokenKey}</p>";
    // The newlines and body tags are part of the search, so anything the layout put between them
    // and the template's own text would fail the test.
    EXPECT_NE(m.HTML.find("<body>\n" + body + "\n</body>"), std::string::npos) << m.HTML;
    EXPECT_TRUE(m.HTML.starts_with("<!DOCTYPE html"));
  }
}

// Both handlers write to one vector and stay bound until the test ends, so the entries follow the
// order of the two sends: the alert first, then the change mail.
TEST_F(RecordMailsTest, TheEventMetaOfTheAlertAndTheChangeMail) {
  std::vector<Any::Map> metas;
  for (HookOf h : {&App::OnMailerRecordAuthAlertSend, &App::OnMailerRecordEmailChangeSend}) {
    (void)std::invoke(h, *app, std::vector<std::string>{}).BindFunc([&](MailerRecordEvent& e) {
      metas.push_back(e.Meta);
      return e.Next();
    });
  }
  ASSERT_TRUE(SendRecordAuthAlert(*app, member, "a<b \"c\" 'd' &"));
  ASSERT_TRUE(SendRecordChangeEmail(*app, member, "new@example.com"));
  ASSERT_EQ(metas.size(), 2u);
  // The meta carries the alert already escaped for HTML, quotes included, while the subject in the
  // test above shows such a text plain.
  EXPECT_EQ(metaText(metas[0], "info"), "a&lt;b &#34;c&#34; &#39;d&#39; &amp;");
  EXPECT_EQ(metaText(metas[1], "newEmail"), "new@example.com");
}

// The e-mail is the one placeholder the caller leaves out, so it still gets the record's value;
// the other three must keep the given texts in spite of the settings and the field.
TEST_F(RecordMailsTest, CallerPlaceholdersWinOverSettingsAndFields) {
  auto resolved = resolveEmailTemplate(*app, *member, "{APP_NAME} {APP_URL} {RECORD:bio} {RECORD:email}",
                                       "<p>{RECORD:bio}</p>",
                                       {{"{APP_NAME}", Any("Mine")}, {"{APP_URL}", Any("u")},
                                        {"{RECORD:bio}", Any("given")}});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->first, "Mine u given ann@example.com");
  EXPECT_NE(resolved->second.find("<p>given</p>"), std::string::npos);
}

// A handler controls the send through Next: returning without it ends the chain before the sending
// step, and the handler's own result becomes the result of the send.
TEST_F(RecordMailsTest, HookHandlersDecideWhetherTheMailGoesOut) {
  struct Case {
    std::string name;
    std::function<Status(MailerRecordEvent&)> handler;
    bool wantOk;
    // Counts only the mails that reach the fixture's client. The case with its own client expects
    // 0 here and checks its one mail inside the handler.
    size_t wantSent;
    std::string wantSubject;
  } cases[] = {
      {"no Next: nothing sent, no error", [](MailerRecordEvent&) -> Status { return ok(); }, true, 0, ""},
      {"an error is returned, nothing sent", [](MailerRecordEvent&) -> Status { return fail("refused"); }, false, 0,
       ""},
      {"a changed message is what goes out",
       [](MailerRecordEvent& e) {
         e.Message->Subject = "changed";
         return e.Next();
       },
       true, 1, "changed"},
      {"a replaced client sends instead", [](MailerRecordEvent& e) -> Status {
         // The mail must arrive in this client and not in the fixture's, so it must not pass the
         // fixture's mailer hook, which would put the capturing client back.
         auto own = std::make_shared<CapturingMailer>();
         e.Mailer = own;
         QS_TRY(e.Next());
         if (own->sent.size() != 1) return fail("own client not used");
         return ok();
       },
       true, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    capture->sent.clear();
    auto id = app->OnMailerRecordPasswordResetSend().BindFunc(tc.handler);
    auto st = SendRecordPasswordReset(*app, member);
    // Without this the handlers of earlier cases would stay in the chain, and the first one, which
    // never calls Next, would stop the later mails.
    app->OnMailerRecordPasswordResetSend().Unbind({id});
    EXPECT_EQ(bool(st), tc.wantOk) << (st ? "" : st.error().message());
    if (!tc.wantOk && !st) {
      EXPECT_EQ(st.error().message(), "refused");
    }
    ASSERT_EQ(capture->sent.size(), tc.wantSent);
    if (tc.wantSent) {
      EXPECT_EQ(capture->sent[0].Subject, tc.wantSubject);
    }
  }
}

TEST_F(RecordMailsTest, FailuresBeforeSendingSendNothing) {
  // No token can be signed without a key.
  auto keyless = NewAuthCollection("keyless");
  // Both parts of the key have to be empty. Tokens are checked with the record's token key
  // followed by the collection's secret, so one part left over would still make a key. Neither the
  // collection nor the record is stored.
  keyless->VerificationToken.Secret.clear();
  auto record = NewRecord(keyless);
  record->SetEmail("k@example.com");
  record->SetTokenKey("");
  EXPECT_FALSE(SendRecordVerification(*app, record));
  EXPECT_FALSE(SendRecordVerification(*app, nullptr));

  // A delivery failure is the send's result.
  app->OnMailerSend().BindFunc([](MailerEvent&) -> Status { return fail("smtp down"); });
  auto st = SendRecordAuthAlert(*app, member, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp down");
  EXPECT_TRUE(capture->sent.empty());
}

// The three cases share one member and differ only in the stored OTP: without a recipient, with an
// earlier one, and not stored at all.
TEST_F(RecordMailsTest, OTPRemembersItsFirstRecipient) {
  auto fresh = savedOTP(*member);
  auto already = savedOTP(*member, "earlier@example.com");
  struct Case {
    std::string name;
    std::string otpId;
    std::string wantSentTo;  // of the stored OTP afterwards ("" when none)
  } cases[] = {
      {"fresh OTP gets the recipient", fresh->Id(), "ann@example.com"},
      {"an existing recipient stays", already->Id(), "earlier@example.com"},
      {"a missing OTP does not fail the mail", "missing", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    capture->sent.clear();
    ASSERT_TRUE(SendRecordOTP(*app, member, tc.otpId, "123123"));
    EXPECT_EQ(capture->sent.size(), 1u);
    // With no stored OTP there is nothing to look up; the case has already shown that the send
    // succeeds and the mail goes out.
    if (tc.wantSentTo.empty()) continue;
    // Read again by id, because the send is given only the id and the objects made above need not
    // show what it stored.
    auto stored = app->FindOTPById(tc.otpId);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)->SentTo(), tc.wantSentTo);
  }

}

// The record is not saved here and is still refused, so the refusal must work from the record that
// is passed in.
TEST_F(RecordMailsTest, TheInstallerGetsNoResetMail) {
  auto installer = NewRecord(*app->FindCollectionByNameOrId("_superusers"));
  installer->SetEmail(kDefaultInstallerEmail);
  installer->SetPassword("1234567890");
  auto st = SendRecordPasswordReset(*app, installer);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot reset the password for the installer superuser");
  EXPECT_TRUE(capture->sent.empty());
}

// --- the test e-mail form ------------------------------------------------------------------

std::string ruleCodeAt(const Status& st, std::string_view key) {
  if (st) return "<ok>";
  const auto* errs = validation::asErrors(st.error());
  if (!errs) return "<not a validation error: " + st.error().message() + ">";
  const Error* item = errs->find(key);
  if (!item) return "<none>";
  const auto* rule = validation::asRuleError(*item);
  return rule ? rule->code() : item->message();
}

TEST_F(RecordMailsTest, TestEmailFormValidation) {
  // This collection has to be stored, so that its case fails because of the type and not because
  // the name is unknown; both give the same code.
  ASSERT_TRUE(app->Save(NewBaseCollection("posts")));
  struct Case {
    std::string name;
    // Filled in the order of the struct's fields: app, address, template, collection. The last
    // three are all strings, so reordering the fields would swap them without a compile error.
    TestEmailSend form;
    std::string key, want;
  } cases[] = {
      {"unknown collection", {app, "a@example.com", "otp", "nope"}, "collection", "validation_invalid_auth_collection"},
      {"a base collection", {app, "a@example.com", "otp", "posts"}, "collection", "validation_invalid_auth_collection"},
      {"too long a collection", {app, "a@example.com", "otp", std::string(256, 'c')}, "collection",
       "validation_length_out_of_range"},
      {"bad address", {app, "not-an-address", "otp", ""}, "email", "validation_is_email"},
      {"missing address", {app, "", "otp", ""}, "email", "validation_required"},
      {"missing template", {app, "a@example.com", "", ""}, "template", "validation_required"},
      {"unknown template", {app, "a@example.com", "welcome", ""}, "template", "validation_in_invalid"},
      {"auth collection by name", {app, "a@example.com", "otp", "members"}, "", "<ok>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ruleCodeAt(tc.form.Validate(), tc.key), tc.want);
    // Submit has to refuse by itself, without a call to Validate before it. The valid form is not
    // submitted, so the captured list stays empty through all cases and needs no clearing.
    if (tc.want != "<ok>") {
      EXPECT_FALSE(tc.form.Submit());
      EXPECT_TRUE(capture->sent.empty());
    }
  }
}

TEST_F(RecordMailsTest, TestEmailFormSendsEachKindWithDummyData) {
  for (std::string kind : {"verification", "password-reset", "email-change", "otp", "login-alert"}) {
    SCOPED_TRACE(kind);
    capture->sent.clear();
    // The empty collection selects the superusers, so these mails come from that collection's
    // templates and not from the ones the fixture sets.
    TestEmailSend form{app, "to@example.com", kind, ""};
    auto st = form.Submit();
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(capture->sent.size(), 1u);
    EXPECT_EQ(capture->sent[0].To, (std::vector<mailer::Address>{{"", "to@example.com"}}));
  }

  // With a collection of our own, its fields carry the dummy values.
  capture->sent.clear();
  TestEmailSend form{app, "to@example.com", "login-alert", "members"};
  ASSERT_TRUE(form.Submit());
  ASSERT_EQ(capture->sent.size(), 1u);
  const auto& html = capture->sent[0].HTML;
  // The bars on both sides tie the dummy value to the place of the bio field in the fixture's
  // template.
  EXPECT_NE(html.find("|__qs_test_bio__|"), std::string::npos) << html;
  // Only the end of the alert text is compared; what stands before the dash is left open.
  EXPECT_NE(html.find(" - TEST_IP TEST_USER_AGENT|"), std::string::npos) << html;
}

}  // namespace
}  // namespace qs::core::testing
