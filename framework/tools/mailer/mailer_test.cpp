/*
 * Tests the send path with a client that records subjects instead of sending, then the JSON form
 * of a message and the attachment content functions. The send tests bind handlers that replace the
 * message, stop the chain or watch its result, and compare what was recorded with what Send
 * returned.
 */
#include "framework/tools/mailer/mailer.h"

#include <gtest/gtest.h>

#include <vector>

#include "framework/tools/mailer/message.h"

namespace qs::mailer {
namespace {

// A client whose delivery records the subjects it was given.
class RecordingMailer : public InterceptedMailer {
 public:
  std::vector<std::string> delivered;
  // Returned by each delivery; a test sets it to an error to play a failing server.
  Status result = ok();

 protected:
  Status deliver(Message& m) override {
    // Recorded before the result is returned, so a failed delivery shows up in the list as well.
    delivered.push_back(m.Subject);
    return result;
  }
};

Message subject(std::string s) {
  Message m;
  m.Subject = std::move(s);
  return m;
}

TEST(MailerSendTest, WithoutHookDeliversAtOnce) {
  RecordingMailer client;
  Message m = subject("hi");
  ASSERT_TRUE(client.Send(m));
  EXPECT_EQ(client.delivered, std::vector<std::string>{"hi"});
}

TEST(MailerSendTest, HandlerReplacementIsDelivered) {
  RecordingMailer client;
  client.OnSend().BindFunc([](SendEvent& e) {
    e.message = subject("replaced");
    // Next() carries on to the delivery, which takes the message from the event and therefore sees
    // the replacement.
    return e.Next();
  });
  Message m = subject("original");
  ASSERT_TRUE(client.Send(m));
  EXPECT_EQ(client.delivered, std::vector<std::string>{"replaced"});
  EXPECT_EQ(m.Subject, "replaced");  // the caller sees what went out
}

TEST(MailerSendTest, HandlerThatStopsTheChainPreventsDelivery) {
  RecordingMailer client;
  client.OnSend().BindFunc([](SendEvent&) -> Status { return fail("refused by handler"); });
  Message m = subject("x");
  Status st = client.Send(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refused by handler");
  EXPECT_TRUE(client.delivered.empty());

  // This removes the handlers but not the hook, so the next Send still goes through the chain.
  client.OnSend().UnbindAll();
  client.OnSend().BindFunc([](SendEvent&) { return ok(); });  // no Next: nothing sent
  // A handler that returns success without Next() makes Send succeed although nothing was
  // delivered. The message can be used again because the failed Send above moved it back.
  ASSERT_TRUE(client.Send(m));
  EXPECT_TRUE(client.delivered.empty());
}

TEST(MailerSendTest, DeliveryErrorIsTheChainResult) {
  RecordingMailer client;
  client.result = fail("server said no");
  bool sawError = false;
  client.OnSend().BindFunc([&](SendEvent& e) {
    // The delivery runs inside Next(), so the handler sees its error and can pass it on.
    Status st = e.Next();
    sawError = !st;
    return st;
  });
  Message m = subject("x");
  Status st = client.Send(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server said no");
  EXPECT_TRUE(sawError);
}

TEST(MessageJSONTest, Shape) {
  Message m;
  m.From = {"Ann", "ann@example.com"};
  m.To = {{"", "bob@example.com"}};
  m.Subject = "Hi <there>";
  m.HTML = "<p>x</p>";
  // Given in reverse order to show that the output is sorted by name.
  m.Headers = {{"X-B", "2"}, {"X-A", "1"}};
  m.Attachments["a.txt"] = BytesContent("secret bytes");
  EXPECT_EQ(ToJSON(m),
            R"({"from":{"Name":"Ann","Address":"ann@example.com"},"to":[{"Name":"","Address":"bob@example.com"}],)"
            R"("bcc":[],"cc":[],"subject":"Hi \u003cthere\u003e","html":"\u003cp\u003ex\u003c/p\u003e","text":"",)"
            R"("headers":{"X-A":"1","X-B":"2"},"attachments":{"a.txt":{}},"inlineAttachments":{}})");
}

TEST(MessageContentTest, FileContentReadsEachTimeAndReportsMissingFiles) {
  // Making the function does not touch the file; the error appears only when it is called.
  AttachmentContent missing = FileContent("/nonexistent/dir/file.bin");
  Result<std::string> got = missing();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "read /nonexistent/dir/file.bin: no such file or directory");

  AttachmentContent bytes = BytesContent("abc");
  AttachmentContent copy = bytes;
  EXPECT_EQ(*bytes(), "abc");
  EXPECT_EQ(*copy(), "abc");
}

}  // namespace
}  // namespace qs::mailer
