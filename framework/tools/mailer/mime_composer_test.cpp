/*
 * Checks the pieces of a composed mail one by one (encoded-words, addresses, quoted-printable, the
 * date) and then the whole text from ComposeMIME. Composed texts are read back with readMime, so
 * the checks look at header values, part nesting and decoded content and do not depend on boundary
 * strings. fullMessage() is shared: the structure test pins its headers, parts and their order,
 * and the injection test spoils a fresh copy of it for each case. A change to that message
 * therefore has to keep both tests in step.
 */
#include "framework/tools/mailer/mime_composer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/tools/mailer/address.h"
#include "framework/tools/mailer/encoded_word.h"
#include "framework/tools/mailer/header_injection.h"
#include "framework/tools/mailer/mime_test_reader.h"
#include "framework/tools/mailer/quoted_printable.h"

namespace qs::mailer {
namespace {

using testing::Part;
using testing::readMime;

// Undoes QEncodeWhereNeeded for a text of encoded-words, each of which must
// hold whole UTF-8 characters.
std::string decodeWords(std::string_view text, size_t* words) {
  // Takes one encoded-word off the front per round and counts it, so a caller can check both the
  // joined text and how often it was split.
  std::string out;
  *words = 0;
  while (!text.empty()) {
    EXPECT_EQ(text.substr(0, 10), "=?utf-8?q?");
    // The search starts after the ten characters of the prefix, because a word that opens with an
    // escape, such as "=?utf-8?q?=C3", already holds "?=" at index 9. A question mark in the text
    // is written "=3F", so the next match is the real end.
    const size_t end = text.find("?=", 10);
    std::string_view word = text.substr(10, end - 10);
    // RFC 2047 allows an encoded-word at most 75 characters, delimiters included; end + 2 is that
    // full length.
    EXPECT_LE(end + 2, 75u);
    std::string bytes = testing::decodeQuotedPrintable(word);
    for (char& c : bytes) {
      if (c == '_') c = ' ';
    }
    // Whole characters only: no word starts with a continuation byte.
    if (!bytes.empty()) {
      EXPECT_NE(static_cast<unsigned char>(bytes[0]) & 0xC0, 0x80);
    }
    out += bytes;
    ++*words;
    text.remove_prefix(end + 2);
    // Successive words are separated by a folded line break, which is not part of the text and is
    // dropped before the next round.
    if (text.substr(0, 3) == "\r\n ") text.remove_prefix(3);
  }
  return out;
}

// A percent sign, a question mark or a tab does not trigger encoding, while a control character
// such as the bell does, although it is ASCII. Once one character needs it the whole text goes
// into the word, and then the characters with a meaning there are escaped too: "_" becomes "=5F",
// "=" becomes "=3D" and "?" becomes "=3F", while a blank becomes "_".
TEST(EncodedWordTest, OnlyWhereNeeded) {
  EXPECT_EQ(QEncodeWhereNeeded("Plain subject: 100% ok?"), "Plain subject: 100% ok?");
  EXPECT_EQ(QEncodeWhereNeeded("tab\tok"), "tab\tok");
  EXPECT_EQ(QEncodeWhereNeeded("Grüße a_b=c?"), "=?utf-8?q?Gr=C3=BC=C3=9Fe_a=5Fb=3Dc=3F?=");
  EXPECT_EQ(QEncodeWhereNeeded("bell\a"), "=?utf-8?q?bell=07?=");
}

TEST(EncodedWordTest, LongTextSplitsBetweenCharacters) {
  std::string text;
  // Each round adds characters of two, three, one and one bytes, which encode to 6 + 9 + 1 + 1 =
  // 17 characters. Forty rounds make 680, far beyond one word, and the mixed widths move the split
  // points to different places within the pattern.
  for (int i = 0; i < 40; ++i) text += "ä€x ";
  const std::string encoded = QEncodeWhereNeeded(text);
  size_t words = 0;
  EXPECT_EQ(decodeWords(encoded, &words), text);
  EXPECT_GT(words, 5u);
}

// A display name is a phrase, where quotes and angle brackets have a meaning of their own, so
// inside the word they are escaped as "=22", "=3C" and "=3E".
TEST(EncodedWordTest, PhraseEncodesSpecials) {
  EXPECT_EQ(QEncodePhrase("Jürgen \"J\" <x>"), "=?utf-8?q?J=C3=BCrgen_=22J=22_=3Cx=3E?=");
}

TEST(AddressTest, Format) {
  // Each row gives an address, its form from FormatAddress and its form from FormatRecipient. The
  // two differ just when there is no display name: the first keeps the angle brackets and quotes
  // an unusual local part, the second gives the address as it stands.
  const struct {
    Address in;
    std::string full;
    std::string recipient;
  } cases[] = {
      {{"", "ann@example.com"}, "<ann@example.com>", "ann@example.com"},
      {{"Ann Lee", "ann@example.com"}, "\"Ann Lee\" <ann@example.com>", "\"Ann Lee\" <ann@example.com>"},
      {{"A \"q\" \\ b", "a@x.test"}, "\"A \\\"q\\\" \\\\ b\" <a@x.test>", "\"A \\\"q\\\" \\\\ b\" <a@x.test>"},
      {{"Jürgen", "j@x.test"}, "=?utf-8?q?J=C3=BCrgen?= <j@x.test>", "=?utf-8?q?J=C3=BCrgen?= <j@x.test>"},
      {{"", "a b@x.test"}, "<\"a b\"@x.test>", "a b@x.test"},
      {{"", "a..b@x.test"}, "<\"a..b\"@x.test>", "a..b@x.test"},
      {{"", "first.last@x.test"}, "<first.last@x.test>", "first.last@x.test"},
      {{"", "nobody"}, "<nobody>", "nobody"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatAddress(c.in), c.full) << c.in.Address;
    EXPECT_EQ(FormatRecipient(c.in), c.recipient) << c.in.Address;
  }
  // Both joins use a comma without a blank. JoinRecipients keeps the display names,
  // JoinBareAddresses drops them.
  EXPECT_EQ(JoinRecipients({{"", "a@x"}, {"B", "b@x"}}), "a@x,\"B\" <b@x>");
  EXPECT_EQ(JoinBareAddresses({{"A", "a@x"}, {"B", "b@x"}}), "a@x,b@x");
}

TEST(QuotedPrintableTest, LinesAndEscapes) {
  // A blank or tab right before a line break is escaped, LF and CR LF both end as one CR LF, and
  // "ü" gives one escape per UTF-8 byte.
  EXPECT_EQ(QuotedPrintable("a=b\nc \nd\t\r\nü"), "a=3Db\r\nc=20\r\nd=09\r\n=C3=BC");
  EXPECT_EQ(QuotedPrintable("lone\rcr"), "lone=0Dcr");

  // The 205 characters need two soft breaks: two lines of 75 characters plus "=", then 50 "x", "
  // end" and the final blank as "=20", 57 in all. The blank is escaped because it ends the text.
  std::string text(200, 'x');
  text += " end ";
  const std::string encoded = QuotedPrintable(text);
  size_t start = 0;
  while (start < encoded.size()) {
    size_t eol = encoded.find("\r\n", start);
    // The last line has no line break after it, so it ends with the text.
    if (eol == std::string::npos) eol = encoded.size();
    EXPECT_LE(eol - start, 76u);
    start = eol + 2;
  }
  EXPECT_EQ(testing::decodeQuotedPrintable(encoded), text);
}

TEST(MimeDateTest, RFC1123WithNumericZone) {
  using namespace std::chrono;
  const sys_days day = year{2006} / January / 2;
  // The 999 ms are cut off, not rounded up to the next second, and the day keeps its leading zero.
  EXPECT_EQ(RFC1123Date(day + 15h + 4min + 5s + 999ms), "Mon, 02 Jan 2006 15:04:05 +0000");
  EXPECT_EQ(RFC1123Date(sys_days{year{2024} / December / 31}), "Tue, 31 Dec 2024 00:00:00 +0000");
}

// The length is given because the literal contains zero bytes, at which a construction from the
// pointer alone would stop. The 300 extra bytes make the base64 form longer than one line, which
// the line length check on the inline part needs.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, '\x07');

// The extra headers and the attachments are listed out of name order on purpose of the checks: the
// composed text must still have "X-Int" before "X-Tag" and "notes.txt" before "report.png".
Message fullMessage() {
  Message m;
  m.From = {"Støre", "from@example.com"};
  m.To = {{"", "to1@example.com"}, {"Two", "to2@example.com"}};
  m.Cc = {{"", "cc@example.com"}};
  m.Bcc = {{"", "hidden@example.com"}};
  m.Subject = "Héllo";
  m.Text = "plain body\nline two";
  m.HTML = "<p>html body</p>";
  m.Headers = {{"X-Tag", "value"}, {"X-Int", "ü"}};
  m.Attachments["report.png"] = BytesContent(kPng);
  m.Attachments["notes.txt"] = BytesContent("some notes");
  m.InlineAttachments["logo.png"] = BytesContent(kPng);
  return m;
}

TEST(ComposeMIMETest, Structure) {
  using namespace std::chrono;
  Result<std::string> text = ComposeMIME(fullMessage(), sys_days{year{2024} / March / 5} + 8h);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->find("hidden@example.com"), std::string::npos);  // Bcc is never written

  Part mail = readMime(*text);
  // An error is kept on the part where it arose and is not passed up, so this covers the outer
  // headers and the split into parts. Trouble inside a part shows in the checks on that part.
  ASSERT_EQ(mail.error, "");
  EXPECT_EQ(mail.headerOrder, (std::vector<std::string>{"From", "MIME-Version", "Date", "Subject", "To", "CC", "X-Int",
                                                        "X-Tag", "Content-Type"}));
  EXPECT_EQ(mail.header("from"), "=?utf-8?q?St=C3=B8re?= <from@example.com>");
  EXPECT_EQ(mail.header("mime-version"), "1.0");
  EXPECT_EQ(mail.header("date"), "Tue, 05 Mar 2024 08:00:00 +0000");
  EXPECT_EQ(mail.header("subject"), "=?utf-8?q?H=C3=A9llo?=");
  EXPECT_EQ(mail.header("to"), "to1@example.com,\"Two\" <to2@example.com>");
  EXPECT_EQ(mail.header("cc"), "cc@example.com");
  EXPECT_EQ(mail.header("x-int"), "=?utf-8?q?=C3=BC?=");
  // Only the start of the value is compared, so the boundary itself is left open.
  EXPECT_EQ(mail.header("content-type").rfind("multipart/mixed; boundary=", 0), 0u);

  // One multipart/alternative, two attachments and one inline attachment.
  ASSERT_EQ(mail.parts.size(), 4u);
  const Part& alt = mail.parts[0];
  EXPECT_EQ(alt.header("content-type").rfind("multipart/alternative; boundary=", 0), 0u);
  ASSERT_EQ(alt.parts.size(), 2u);
  EXPECT_EQ(alt.parts[0].header("content-type"), "text/plain; charset=UTF-8");
  // The LF of the message text comes back as CR LF, since text parts are written with mail line
  // breaks.
  EXPECT_EQ(alt.parts[0].decoded(), "plain body\r\nline two");
  EXPECT_EQ(alt.parts[1].header("content-type"), "text/html; charset=UTF-8");
  EXPECT_EQ(alt.parts[1].decoded(), "<p>html body</p>");

  // Attachments in name order, then the inline ones.
  const Part& notes = mail.parts[1];
  // The sniffer's own charset guess stands before the name.
  EXPECT_TRUE(notes.header("content-type").starts_with("text/plain; charset=")) << notes.header("content-type");
  EXPECT_TRUE(notes.header("content-type").ends_with("; name=\"notes.txt\"")) << notes.header("content-type");
  EXPECT_EQ(notes.header("content-disposition"), "attachment; filename=\"notes.txt\"");
  EXPECT_EQ(notes.decoded(), "some notes");
  const Part& report = mail.parts[2];
  EXPECT_EQ(report.header("content-type"), "image/png; name=\"report.png\"");
  EXPECT_EQ(report.header("content-transfer-encoding"), "base64");
  // header() gives an empty string for a header that is absent; a Content-ID belongs to inline
  // attachments.
  EXPECT_EQ(report.header("content-id"), "");
  EXPECT_EQ(report.decoded(), kPng);
  const Part& logo = mail.parts[3];
  EXPECT_EQ(logo.header("content-disposition"), "inline; filename=\"logo.png\"");
  EXPECT_EQ(logo.header("content-id"), "<logo.png>");
  EXPECT_EQ(logo.decoded(), kPng);
  // Walks the raw body, not the decoded one, to hold each base64 line to 76 characters without its
  // CR LF.
  for (size_t start = 0; start < logo.body.size();) {
    size_t eol = logo.body.find("\r\n", start);
    if (eol == std::string::npos) eol = logo.body.size();
    EXPECT_LE(eol - start, 76u);
    start = eol + 2;
  }
}

// Covers a message with HTML but no plain text, a file name that cannot stand in plain quotes, and
// a message with nothing in it.
TEST(ComposeMIMETest, BodiesAndNames) {
  Message m;
  m.From = {"", "from@example.com"};
  m.HTML = "<b>only html</b>";
  m.Attachments["résumé \"final\".pdf"] = BytesContent("%PDF-1.4 body");
  Result<std::string> text = ComposeMIME(m, std::chrono::system_clock::now());
  ASSERT_TRUE(text);
  Part mail = readMime(*text);
  ASSERT_EQ(mail.error, "");
  EXPECT_EQ(mail.header("from"), "from@example.com");
  EXPECT_EQ(mail.header("to"), "");
  ASSERT_EQ(mail.parts.size(), 2u);
  ASSERT_EQ(mail.parts[0].parts.size(), 1u);  // no empty plain part
  EXPECT_EQ(mail.parts[0].parts[0].header("content-type"), "text/html; charset=UTF-8");
  const std::string pdfType = mail.parts[1].header("content-type");
  EXPECT_TRUE(pdfType.starts_with("application/pdf")) << pdfType;
  // A name with non-ASCII characters takes the extended parameter form "name*=", with UTF-8 bytes
  // percent-encoded: "é" is "%C3%A9", a blank "%20" and a quote "%22".
  EXPECT_TRUE(pdfType.ends_with("; name*=utf-8''r%C3%A9sum%C3%A9%20%22final%22.pdf")) << pdfType;
  EXPECT_EQ(mail.parts[1].header("content-disposition"),
            "attachment; filename*=utf-8''r%C3%A9sum%C3%A9%20%22final%22.pdf");

  // Even without sender, recipients or bodies the result is a readable mail: the alternative part
  // then holds one empty plain text, so it is never without a part.
  Message empty;
  text = ComposeMIME(empty, std::chrono::system_clock::now());
  ASSERT_TRUE(text);
  mail = readMime(*text);
  ASSERT_EQ(mail.error, "");
  ASSERT_EQ(mail.parts.size(), 1u);
  ASSERT_EQ(mail.parts[0].parts.size(), 1u);
  EXPECT_EQ(mail.parts[0].parts[0].header("content-type"), "text/plain; charset=UTF-8");
}

TEST(ComposeMIMETest, AttachmentErrorsAbort) {
  Message m;
  // Attachment content is a callable that may fail while the mail is composed. One failure gives
  // up the whole mail, and the error names the attachment.
  m.Attachments["broken.bin"] = []() -> Result<std::string> { return fail("disk gone"); };
  Result<std::string> text = ComposeMIME(m, std::chrono::system_clock::now());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "attachment \"broken.bin\": disk gone");

  // An empty callable is reported as an error in the same wrapping.
  m.Attachments["broken.bin"] = nullptr;
  text = ComposeMIME(m, std::chrono::system_clock::now());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "attachment \"broken.bin\": no content");
}

TEST(HeaderInjectionTest, LineBreaksAreRefused) {
  // Each row has a function that spoils one field of a good message, and the exact refusal
  // expected. Names and addresses appear in the errors quoted and with line breaks escaped, so the
  // error text stays on one line.
  const struct {
    void (*inject)(Message&);
    std::string message;
  } cases[] = {
      {[](Message& m) { m.Subject = "Hi\r\nBcc: victim@example.com"; }, "refused mail: line break in the subject"},
      {[](Message& m) { m.To = {{"", "a@x.test\nBcc: v@x.test"}}; },
       "refused mail: line break in the To address \"a@x.test\\nBcc: v@x.test\""},
      {[](Message& m) { m.Cc = {{"Eve\r", "e@x.test"}}; }, "refused mail: line break in the Cc name \"Eve\\r\""},
      {[](Message& m) { m.Bcc = {{"", "b@x.test\r\n"}}; },
       "refused mail: line break in the Bcc address \"b@x.test\\r\\n\""},
      {[](Message& m) { m.From = {"A\nB", "f@x.test"}; }, "refused mail: line break in the From name \"A\\nB\""},
      {[](Message& m) { m.Headers["X-A"] = "1\r\nX-B: 2"; },
       "refused mail: line break in the value of the header \"X-A\""},
      {[](Message& m) { m.Headers["X-A: 1\r\nX-B"] = "2"; },
       "refused mail: invalid header name \"X-A: 1\\r\\nX-B\""},
      {[](Message& m) { m.Headers[""] = "2"; }, "refused mail: invalid header name \"\""},
      {[](Message& m) { m.Headers["Two Words"] = "2"; }, "refused mail: invalid header name \"Two Words\""},
      {[](Message& m) { m.Attachments["a\r\nb.txt"] = BytesContent("x"); },
       "refused mail: line break in the attachment name \"a\\r\\nb.txt\""},
      {[](Message& m) { m.InlineAttachments["logo\n.png"] = BytesContent("x"); },
       "refused mail: line break in the attachment name \"logo\\n.png\""},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one spoiled field from hiding the next.
    Message m = fullMessage();
    c.inject(m);
    Status st = CheckHeaderInjection(m);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_TRUE(is(st.error(), ErrHeaderInjection));
    // The composer has to refuse the same message with the same sentinel, so callers need not run
    // the check themselves first.
    Result<std::string> text = ComposeMIME(m, std::chrono::system_clock::now());
    ASSERT_FALSE(text) << c.message;
    EXPECT_TRUE(is(text.error(), ErrHeaderInjection));
  }
  // The unspoiled message passes, which shows that each refusal above comes from the field its row
  // changed.
  EXPECT_TRUE(CheckHeaderInjection(fullMessage()));
}

}  // namespace
}  // namespace qs::mailer
