// The app's hooks of later subsystems, its mail clients, storages and
// realtime broker.

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/core/mail_test_support.h"

#include "framework/core/core_test_support.h"
#include "framework/core/dev_mail_summary.h"
#include "framework/core/request_events.h"
#include "framework/core/settings.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/mailer/sendmail.h"
#include "framework/tools/mailer/smtp_client.h"
#include "framework/tools/subscriptions/broker.h"
#include "framework/tools/subscriptions/default_client.h"

namespace qs::core {
namespace {

using testing::AppTest;
using testing::CapturingMailer;

// One recipient has no name and there is no plain text, so the summary's empty-name and HTML cases
// can both be tested from it.
mailer::Message sampleMessage() {
  mailer::Message m;
  m.From = {"Shop", "noreply@shop.test"};
  m.To = {{"", "ann@example.com"}, {"Bob", "bob@example.com"}};
  m.Subject = "Hello";
  m.HTML = "<p>Hi</p>";
  return m;
}

class AppServicesTest : public AppTest {};

// Tagged and untagged getters lead to the same underlying hook; tags only decide which events a
// bound handler sees.
TEST_F(AppServicesTest, TaggedRequestHooksFilterByCollection) {
  auto posts = std::make_shared<Collection>();
  posts->Id = "c1";
  posts->Name = "posts";
  auto users = std::make_shared<Collection>();
  users->Id = "c2";
  users->Name = "users";

  std::vector<std::string> seen;
  app->OnRecordViewRequest({"posts"}).BindFunc([&](RecordRequestEvent& e) {
    seen.push_back("byName:" + e.Collection->Name);
    return e.Next();
  });
  // This tag is the collection's id, where the handler above uses a name: either one matches.
  app->OnRecordViewRequest({"c2"}).BindFunc([&](RecordRequestEvent& e) {
    seen.push_back("byId:" + e.Collection->Name);
    return e.Next();
  });
  app->OnRecordViewRequest().BindFunc([&](RecordRequestEvent& e) {
    seen.push_back("all:" + e.Collection->Name);
    return e.Next();
  });
  for (const auto& c : {posts, users}) {
    RecordRequestEvent event;
    event.Collection = c;
    // Triggered without tags, so each handler's own tags have to do the filtering.
    ASSERT_TRUE(app->OnRecordViewRequest().Trigger(event));
  }
  // Each event runs its matching handlers in the order they were bound: "posts" matches by name,
  // "users" by the id "c2", and the untagged handler sees both.
  EXPECT_EQ(seen, (std::vector<std::string>{"byName:posts", "all:posts", "byId:users", "all:users"}));

  // Hooks sharing an event type are still distinct hooks.
  EXPECT_EQ(app->OnRecordCreateRequest().Length(), 0u);
  // The two tagged handlers and the untagged one are counted together.
  EXPECT_EQ(app->OnRecordViewRequest().Length(), 3u);
  // Plain getters hand out the one shared hook.
  EXPECT_EQ(&app->OnBatchRequest(), &app->OnBatchRequest());
  EXPECT_NE(static_cast<void*>(&app->OnBackupCreate()), static_cast<void*>(&app->OnBackupRestore()));
}

// The tags come from the record's collection rather than from a field of the event. The mail event
// and the enrich event add one hit each and the guest event none, which makes 2.
TEST_F(AppServicesTest, RecordTaggedEventsUseTheRecordsCollection) {
  auto users = std::make_shared<Collection>();
  users->Id = "c_users";
  users->Name = "users";
  int hits = 0;
  app->OnMailerRecordOTPSend({"users"}).BindFunc([&](MailerRecordEvent& e) {
    ++hits;
    return e.Next();
  });
  app->OnRecordEnrich({users->Id}).BindFunc([&](RecordEnrichEvent& e) {
    ++hits;
    return e.Next();
  });
  MailerRecordEvent mail;
  mail.Record = NewRecord(users);
  ASSERT_TRUE(app->OnMailerRecordOTPSend().Trigger(mail));
  RecordEnrichEvent enrich;
  enrich.Record = mail.Record;
  ASSERT_TRUE(app->OnRecordEnrich().Trigger(enrich));
  MailerRecordEvent guest;  // no record: no tags, tagged handlers skip it
  ASSERT_TRUE(app->OnMailerRecordOTPSend().Trigger(guest));
  EXPECT_EQ(hits, 2);
}

// The kind of client is chosen when it is made, so the test asks for a second one after switching
// SMTP on.
TEST_F(AppServicesTest, MailClientFollowsTheSmtpSetting) {
  auto client = app->NewMailClient();
  EXPECT_NE(dynamic_cast<mailer::Sendmail*>(client.get()), nullptr);

  app->Settings()->SMTP.Enabled = true;
  app->Settings()->SMTP.Host = "mail.test";
  app->Settings()->SMTP.Port = 2525;
  app->Settings()->SMTP.AuthMethod = "LOGIN";
  client = app->NewMailClient();
  // NewMailClient returns the base type, so the cast is what tells the two kinds apart and gives
  // access to the SMTP fields.
  auto* smtp = dynamic_cast<mailer::SMTPClient*>(client.get());
  ASSERT_NE(smtp, nullptr);
  EXPECT_EQ(smtp->Host, "mail.test");
  EXPECT_EQ(smtp->Port, 2525);
  EXPECT_EQ(smtp->AuthMethod, "LOGIN");
}

// The handler changes the subject and swaps the mailer, so delivery ends in the capturing mailer
// and no sendmail process is needed.
TEST_F(AppServicesTest, MailerSendHandlersMayReplaceMessageAndMailer) {
  auto capture = std::make_shared<CapturingMailer>();
  std::shared_ptr<mailer::Mailer> seenMailer;
  app->OnMailerSend().BindFunc([&](MailerEvent& e) {
    // Recorded before the swap two lines down, otherwise it would hold the substitute.
    seenMailer = e.Mailer;
    e.Message->Subject = "Changed";
    e.Mailer = capture;
    return e.Next();
  });
  auto client = app->NewMailClient();
  auto message = sampleMessage();
  ASSERT_TRUE(client->Send(message));
  EXPECT_EQ(seenMailer, client);  // the event carried the client it was sent through
  ASSERT_EQ(capture->sent.size(), 1u);
  EXPECT_EQ(capture->sent[0].Subject, "Changed");
  EXPECT_EQ(message.Subject, "Changed");  // the replaced message is what went out
}

// Stopping the chain is not an error: Send succeeds although nothing goes out.
TEST_F(AppServicesTest, MailerSendHandlerWithoutNextSendsNothing) {
  auto stopped = std::make_shared<CapturingMailer>();
  app->OnMailerSend().BindFunc([&](MailerEvent& e) {
    // If the final step did run, the mail would land here and be seen by the check below, not go
    // to a real mailer.
    e.Mailer = stopped;
    return Status(ok());
  });
  auto message = sampleMessage();
  ASSERT_TRUE(app->NewMailClient()->Send(message));
  EXPECT_TRUE(stopped->sent.empty());
}

// The summary prints local time, so the zone is pinned to UTC first; tzset makes the C library
// pick up the new value.
TEST(DevMailSummaryTest, Format) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto m = sampleMessage();
  // The outer spaces must vanish while the line break stays, giving two lines indented by eight
  // spaces each.
  m.Text = "  line one\nline two  ";
  m.Attachments["a.txt"] = mailer::BytesContent("x");
  // Midnight UTC on the day plus 8 h, 15 min and 2 s, hence "08:15:02" in the expected stamp.
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + std::chrono::hours(8) +
                    std::chrono::minutes(15) + std::chrono::seconds(2);
  EXPECT_EQ(devMailSummary(m, when),
            "\x1b[90m2026/03/14 08:15:02 Mail sent\n"
            "├─ From: {Shop noreply@shop.test}\n"
            "├─ To: [{ ann@example.com} {Bob bob@example.com}]\n"
            "├─ Cc: []\n"
            "├─ Bcc: []\n"
            "├─ Subject: Hello\n"
            "├─ Attachments: [a.txt]\n"
            "└─ Text:\n"
            "        line one\n"
            "        line two\n"
            "\x1b[0m");
  // With the text gone the same message falls through to its HTML body. Only that part is searched
  // for, since the layout above it was compared in full already.
  m.Text.clear();
  EXPECT_NE(devMailSummary(m, when).find("└─ HTML:\n        <p>Hi</p>\n"), std::string::npos);
}

// Walks both storages from local to S3, one group at a time, to show that neither flag affects the
// other storage.
TEST_F(AppServicesTest, StoragesOpenTheS3GroupWhenItIsEnabled) {
  auto local = app->NewFilesystem();
  ASSERT_TRUE(local);
  (void)(*local)->Close();
  auto backups = app->NewBackupsFilesystem();
  ASSERT_TRUE(backups);
  (void)(*backups)->Close();

  // An enabled group is S3, never the local directory: incomplete
  // settings fail instead of storing files elsewhere.
  app->Settings()->S3.Enabled = true;
  auto files = app->NewFilesystem();
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().message(), "s3blob.New: missing bucket name");
  // Only the main group is enabled at this point, so the backups still open locally.
  EXPECT_TRUE(app->NewBackupsFilesystem());
  app->Settings()->Backups.S3.Enabled = true;
  // With a bucket set, the check gets as far as the endpoint. The main group still has no bucket,
  // so this different error also proves that the backups group was the one used.
  app->Settings()->Backups.S3.Bucket = "b";
  auto archives = app->NewBackupsFilesystem();
  ASSERT_FALSE(archives);
  EXPECT_EQ(archives.error().message(), "s3blob.New: missing endpoint");
}

// The client is registered through the app and looked up through a copy, which works only if both
// refer to one broker.
TEST_F(AppServicesTest, BrokerIsSharedWithCopies) {
  auto client = subscriptions::NewDefaultClient();
  app->SubscriptionsBroker().Register(client);
  auto copy = app->UnsafeWithoutHooks();
  EXPECT_EQ(copy->SubscriptionsBroker().TotalClients(), 1u);
  // The count alone would not show that it is the same client, so it is looked up by id too.
  EXPECT_TRUE(copy->SubscriptionsBroker().ClientById(client->Id()));
}

}  // namespace
}  // namespace qs::core
