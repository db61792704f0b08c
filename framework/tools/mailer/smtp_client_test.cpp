#include "framework/tools/mailer/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/tools/json/json.h"
#include "framework/tools/mailer/header_injection.h"
#include "framework/tools/mailer/mime_test_reader.h"
#include "framework/tools/osutils/node_peer_test_support.h"
#include "framework/tools/security/base64.h"

namespace qs::mailer {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// ---------------------------------------------------------------------------
// The composed mail, without a server.

TEST(SMTPMailTest, MessageIdRules) {
  const struct {
    std::string from;
    std::map<std::string, std::string> headers;
    std::string want;  // a pattern for the Message-ID, or "" for none added
  } cases[] = {
      {"ann@example.com", {}, R"(<[A-Za-z0-9]{15}@example\.com>)"},
      {"ann@", {}, R"(<[A-Za-z0-9]{15}@>)"},
      {"nobody", {}, ""},
      {"a@b@example.com", {}, ""},
      {"ann@example.com", {{"message-id", "<mine@x>"}}, "<mine@x>"},
      {"ann@example.com", {{"MESSAGE-ID", "<mine@x>"}}, "<mine@x>"},
  };
  for (const auto& c : cases) {
    Message m;
    m.From = {"", c.from};
    m.To = {{"", "to@example.com"}};
    m.Headers = c.headers;
    Result<std::string> text = ComposeSMTPMail(m, std::chrono::system_clock::now());
    ASSERT_TRUE(text) << c.from;
    testing::Part mail = testing::readMime(*text);
    ASSERT_EQ(mail.error, "") << c.from;  // also: never two Message-ID headers
    const std::string got = mail.header("message-id");
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.from;
    } else {
      EXPECT_TRUE(RE2::FullMatch(got, c.want)) << c.from << ": " << got;
    }
  }

  Message m;
  m.From = {"", "a@b.test"};
  std::string first = testing::readMime(*ComposeSMTPMail(m, {})).header("message-id");
  std::string second = testing::readMime(*ComposeSMTPMail(m, {})).header("message-id");
  EXPECT_NE(first, second);
}

TEST(SMTPMailTest, PlainTextFromHTMLWhenNoText) {
  Message m;
  m.From = {"", "a@b.test"};
  m.HTML = "<p>Hello</p><p>World <b>you</b></p><p><a href=\"/x\">go</a></p>";
  testing::Part mail = testing::readMime(*ComposeSMTPMail(m, {}));
  ASSERT_EQ(mail.parts.size(), 1u);
  ASSERT_EQ(mail.parts[0].parts.size(), 2u);
  EXPECT_EQ(mail.parts[0].parts[0].decoded(), "Hello\r\nWorld you\r\n[go](/x)");

  m.Text = "my own text";
  mail = testing::readMime(*ComposeSMTPMail(m, {}));
  EXPECT_EQ(mail.parts[0].parts[0].decoded(), "my own text");
}

TEST(SMTPServerAddressTest, Forms) {
  EXPECT_EQ(SMTPServerAddress("::1", 25), "[::1]:25");
  EXPECT_EQ(SMTPServerAddress("fe80::1", 587), "[fe80::1]:587");
  EXPECT_EQ(SMTPServerAddress("mail.example.com", 465), "mail.example.com:465");
  EXPECT_EQ(SMTPServerAddress("127.0.0.1", 2525), "127.0.0.1:2525");
}

Message simpleMessage() {
  Message m;
  m.From = {"", "from@example.com"};
  m.To = {{"", "to@example.com"}};
  m.Subject = "s";
  m.Text = "t";
  return m;
}

// Refusals that must come before any connection is tried (port 1 on the
// loopback has no server, so a connection attempt would give another error).
TEST(SMTPClientTest, RefusesBeforeConnecting) {
  SMTPClient client;
  client.Host = "127.0.0.1";
  client.Port = 1;

  Message injected = simpleMessage();
  injected.Subject = "x\r\nBcc: victim@example.com";
  Status st = client.Send(injected);
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), ErrHeaderInjection)) << st.error().message();

  Message none = simpleMessage();
  none.To.clear();
  st = client.Send(none);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: the message has no recipients");

  // A host text that a URL parser reads as credentials, a path or a
  // fragment would send the credentials to another server.
  const struct {
    std::string host;
    std::string want;
  } hosts[] = {
      {"user@evil.test", "wrong host name"},
      {"evil.test/x", "wrong host name"},
      {"evil.test#x", "wrong host name"},
      {"evil.test?x", "wrong host name"},
      {"a b", "smtp: invalid host \"a b\""},
      {"", "smtp: invalid host \"\""},
      {"evil.test:99", "smtp: invalid host \"evil.test:99\""},
  };
  for (const auto& c : hosts) {
    SMTPClient odd;
    odd.Host = c.host;
    odd.Port = 25;
    odd.Username = "u";
    odd.Password = "p";
    Message m = simpleMessage();
    st = odd.Send(m);
    ASSERT_FALSE(st) << c.host;
    EXPECT_EQ(st.error().message(), c.want) << c.host;
  }

  SMTPClient badPort;
  badPort.Host = "127.0.0.1";
  Message m = simpleMessage();
  st = badPort.Send(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "smtp: invalid port 0");
}

// ---------------------------------------------------------------------------
// Against a real SMTP server: the test peer under tests/peers.

// One running peer: its events are read from its standard output, one JSON
// object a line. It is stopped (and its standard input closed, which stops
// it too should this process die first) when the object goes.
class SmtpPeer {
 public:
  static constexpr std::string_view kNoNode = osutils::testing::NodePeer::kNoNode;

  // Why the peer cannot run here (then the test is skipped), or "".
  static std::string unavailable() {
    if (!fs::exists(fs::path(QS_TEST_PEERS_DIR) / "node_modules" / "smtp-server" / "package.json") ||
        !fs::exists(fs::path(QS_TEST_PEERS_DIR) / "node_modules" / "mailparser" / "package.json")) {
      return "the SMTP test peer is not installed: run scripts/install-deps";
    }
    return {};
  }

  // Starts the peer; "" once it listens, else what went wrong. A missing
  // node executable gives kNoNode.
  std::string start(const std::vector<std::string>& args) {
    std::vector<std::string> all{(fs::path(QS_TEST_PEERS_DIR) / "smtp_peer.mjs").string()};
    all.insert(all.end(), args.begin(), args.end());
    if (std::string failed = peer_.spawn(std::move(all)); !failed.empty()) return failed;
    std::optional<bj::object> listening = next("listening");
    if (!listening) return "the peer did not start listening";
    port_ = static_cast<int>(listening->at("port").as_int64());
    return {};
  }

  [[nodiscard]] int port() const { return port_; }

  // The next event of that kind (earlier ones of other kinds are kept in
  // seen()), or none when the peer ends or stays silent for 20 s.
  std::optional<bj::object> next(std::string_view event) {
    while (std::optional<std::string> line = peer_.nextLine(std::chrono::seconds(20))) {
      Result<bj::value> v = json::parse(*line);
      if (!v || !v->is_object()) continue;
      bj::object obj = v->as_object();
      if (obj.at("event").as_string() == event) return obj;
      seen_.push_back(std::move(obj));
    }
    return std::nullopt;
  }

  [[nodiscard]] bool sawEvent(std::string_view event) const {
    for (const bj::object& o : seen_) {
      if (o.at("event").as_string() == event) return true;
    }
    return false;
  }

 private:
  osutils::testing::NodePeer peer_;
  int port_ = 0;
  std::vector<bj::object> seen_;
};

#define START_PEER(peer, ...)                                              \
  do {                                                                     \
    if (std::string why = SmtpPeer::unavailable(); !why.empty()) {         \
      GTEST_SKIP() << why;                                                 \
    }                                                                      \
    std::string failed = (peer).start({__VA_ARGS__});                      \
    if (failed == SmtpPeer::kNoNode) GTEST_SKIP() << failed;               \
    ASSERT_EQ(failed, "");                                                 \
  } while (false)

std::string str(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : std::string("<null>"); }

std::vector<std::string> addressesOf(const bj::value& list) {
  std::vector<std::string> out;
  for (const bj::value& a : list.as_array()) {
    const std::string name = str(a.at("name"));
    out.push_back(name.empty() ? str(a.at("address")) : name + " <" + str(a.at("address")) + ">");
  }
  return out;
}

const std::string kAttachedPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(100, '\x01');

TEST(SMTPDeliveryTest, DeliversTheComposedMail) {
  SmtpPeer peer;
  START_PEER(peer);

  SMTPClient client;
  client.Host = "127.0.0.1";
  client.Port = peer.port();
  client.LocalName = "client.\r\nexample";  // line breaks are dropped
  Message m;
  m.From = {"Støre", "from@example.com"};
  m.To = {{"", "to1@example.com"}, {"Two", "to2@example.com"}};
  m.Cc = {{"", "cc@example.com"}};
  m.Bcc = {{"", "hidden@example.com"}};
  m.Subject = "Héllo there";
  m.HTML = "<p>Hello</p><p>World <b>you</b></p>\n<p>" + std::string(300, 'x') + "</p>\n.\n<p>.dot</p>";
  m.Headers = {{"X-Tag", "tagged"}};
  m.Attachments["report.png"] = BytesContent(kAttachedPng);
  m.InlineAttachments["logo.png"] = BytesContent(kAttachedPng);
  ASSERT_TRUE(client.Send(m));

  std::optional<bj::object> got = peer.next("message");
  ASSERT_TRUE(got);
  const bj::object& mail = *got;
  EXPECT_EQ(str(mail.at("envelope").at("mailFrom")), "from@example.com");
  std::vector<std::string> rcpt;
  for (const bj::value& r : mail.at("envelope").at("rcptTo").as_array()) rcpt.push_back(str(r));
  EXPECT_EQ(rcpt, (std::vector<std::string>{"to1@example.com", "to2@example.com", "cc@example.com",
                                            "hidden@example.com"}));
  EXPECT_EQ(str(mail.at("clientHostname")), "client.example");
  EXPECT_EQ(addressesOf(mail.at("from")), std::vector<std::string>{"Støre <from@example.com>"});
  EXPECT_EQ(addressesOf(mail.at("to")), (std::vector<std::string>{"to1@example.com", "Two <to2@example.com>"}));
  EXPECT_EQ(addressesOf(mail.at("cc")), std::vector<std::string>{"cc@example.com"});
  EXPECT_EQ(str(mail.at("subject")), "Héllo there");
  EXPECT_TRUE(RE2::FullMatch(str(mail.at("messageId")), R"(<[A-Za-z0-9]{15}@example\.com>)"))
      << str(mail.at("messageId"));
  EXPECT_EQ(str(mail.at("html")), m.HTML);
  EXPECT_EQ(str(mail.at("text")).substr(0, 18), "Hello\nWorld you \nx");
  EXPECT_EQ(str(mail.at("headers").at("x-tag")), "X-Tag: tagged");
  EXPECT_EQ(str(mail.at("raw")).find("hidden@example.com"), std::string::npos);

  const bj::array& files = mail.at("attachments").as_array();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(str(files[0].at("filename")), "report.png");
  EXPECT_EQ(str(files[0].at("contentType")), "image/png");
  EXPECT_EQ(str(files[0].at("contentDisposition")), "attachment");
  EXPECT_EQ(*security::base64Decode(str(files[0].at("content")), security::Base64::Std), kAttachedPng);
  EXPECT_EQ(str(files[1].at("filename")), "logo.png");
  EXPECT_EQ(str(files[1].at("contentDisposition")), "inline");
  EXPECT_EQ(str(files[1].at("contentId")), "<logo.png>");
}

TEST(SMTPDeliveryTest, AuthMechanisms) {
  const struct {
    std::string authMethod;
    std::string host;
    std::string wantMechanism;
  } cases[] = {
      {"LOGIN", "127.0.0.1", "LOGIN"},
      {"login", "127.0.0.1", "PLAIN"},  // only the exact upper-case name selects LOGIN
      {"", "127.0.0.1", "PLAIN"},
      {"PLAIN", "localhost", "PLAIN"},  // a local name may authenticate in the clear
  };
  SmtpPeer peer;
  START_PEER(peer, "--user", "mailer", "--pass", "s3cret");
  for (const auto& c : cases) {
    SMTPClient client;
    client.Host = c.host;
    client.Port = peer.port();
    client.Username = "mailer";
    client.Password = "s3cret";
    client.AuthMethod = c.authMethod;
    Message m = simpleMessage();
    Status st = client.Send(m);
    ASSERT_TRUE(st) << c.authMethod << ": " << st.error().message();
    std::optional<bj::object> auth = peer.next("auth");
    ASSERT_TRUE(auth);
    EXPECT_EQ(str(auth->at("method")), c.wantMechanism) << c.authMethod;
    std::optional<bj::object> mail = peer.next("message");
    ASSERT_TRUE(mail);
    EXPECT_EQ(str(mail->at("user")), "mailer");
  }

  SMTPClient wrong;
  wrong.Host = "127.0.0.1";
  wrong.Port = peer.port();
  wrong.Username = "mailer";
  wrong.Password = "wrong";
  Message m = simpleMessage();
  Status st = wrong.Send(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("smtp: ", 0), 0u) << st.error().message();
}

// "::1" is dialled in square brackets and counts as this machine, so the
// credentials may go in the clear.
TEST(SMTPDeliveryTest, IPv6LoopbackServer) {
  if (std::string why = SmtpPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  SmtpPeer peer;
  std::string failed = peer.start({"--host", "::1", "--user", "mailer", "--pass", "s3cret"});
  if (failed == SmtpPeer::kNoNode) GTEST_SKIP() << failed;
  if (!failed.empty()) GTEST_SKIP() << "no IPv6 loopback here: " << failed;
  SMTPClient client;
  client.Host = "::1";
  client.Port = peer.port();
  client.Username = "mailer";
  client.Password = "s3cret";
  client.AuthMethod = "LOGIN";
  Message m = simpleMessage();
  Status st = client.Send(m);
  ASSERT_TRUE(st) << st.error().message();
  std::optional<bj::object> mail = peer.next("message");
  ASSERT_TRUE(mail);
  EXPECT_EQ(str(mail->at("user")), "mailer");
}

// A server that is not this machine by name, reached over a plain
// connection without STARTTLS: the credentials must never be sent.
TEST(SMTPDeliveryTest, NoCredentialsOverAnUnencryptedConnection) {
  SmtpPeer peer;
  START_PEER(peer, "--host", "127.0.0.2", "--user", "mailer", "--pass", "s3cret");
  for (std::string method : {"LOGIN", "PLAIN"}) {
    SMTPClient client;
    client.Host = "127.0.0.2";
    client.Port = peer.port();
    client.Username = "mailer";
    client.Password = "s3cret";
    client.AuthMethod = method;
    Message m = simpleMessage();
    Status st = client.Send(m);
    ASSERT_FALSE(st) << method;
    EXPECT_TRUE(is(st.error(), ErrUnencryptedConnection));
    EXPECT_EQ(st.error().message(), "unencrypted connection");
    ASSERT_TRUE(peer.next("close"));
    EXPECT_FALSE(peer.sawEvent("auth"));
    EXPECT_FALSE(peer.sawEvent("message"));
  }
}

// A plain connection is upgraded whenever the server announces STARTTLS:
// the peer's self-signed certificate then fails verification, and nothing
// is sent in the clear.
TEST(SMTPDeliveryTest, UpgradesWhenStartTLSIsAnnounced) {
  SmtpPeer peer;
  START_PEER(peer, "--starttls");
  SMTPClient client;
  client.Host = "127.0.0.1";
  client.Port = peer.port();
  Message m = simpleMessage();
  Status st = client.Send(m);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("smtp: ", 0), 0u);
  ASSERT_TRUE(peer.next("close"));
  EXPECT_FALSE(peer.sawEvent("message"));
}

// A listening socket on a free loopback port; `port` stays 0 on failure.
int listenOnLoopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return fd;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// A server that follows a script: it accepts one connection, greets,
// accepts EHLO, MAIL, RCPT and DATA, and then answers the end of the data
// with `dataReply`; a QUIT afterwards gets `quitReply` ("" closes the
// connection without a word). What it read is kept.
class ScriptedSmtpServer {
 public:
  ScriptedSmtpServer(std::string dataReply, std::string quitReply)
      : dataReply_(std::move(dataReply)), quitReply_(std::move(quitReply)) {
    fd_ = listenOnLoopback(port_);
    if (port_ == 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSmtpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] int port() const { return port_; }
  // Every command line the client sent, in order (the data lines left out).
  [[nodiscard]] std::vector<std::string> commands() {
    if (thread_.joinable()) thread_.join();
    return commands_;
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return;
    const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    say(conn, "220 scripted ready\r\n");
    std::string line;
    bool inData = false;
    while (readLine(conn, line)) {
      if (inData) {
        if (line != ".") continue;
        inData = false;
        say(conn, dataReply_);
        continue;
      }
      commands_.push_back(line);
      const std::string verb = line.substr(0, 4);
      if (verb == "EHLO") {
        say(conn, "250-scripted\r\n250 8BITMIME\r\n");
      } else if (verb == "DATA") {
        inData = true;
        say(conn, "354 go ahead\r\n");
      } else if (verb == "QUIT") {
        if (!quitReply_.empty()) say(conn, quitReply_);
        break;
      } else {
        say(conn, "250 ok\r\n");
      }
    }
    ::close(conn);
  }

  static void say(int conn, std::string_view text) { (void)!::send(conn, text.data(), text.size(), MSG_NOSIGNAL); }

  bool readLine(int conn, std::string& line) {
    for (;;) {
      const size_t eol = buffer_.find("\r\n");
      if (eol != std::string::npos) {
        line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 2);
        return true;
      }
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      char chunk[4096];
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::string dataReply_;
  std::string quitReply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string buffer_;
  std::vector<std::string> commands_;  // written by the server thread until it ends
};

// Once the server took the data the mail is delivered: how the QUIT that
// follows goes (refused, or the connection dropped) changes nothing, or a
// caller would retry and deliver it twice.
TEST(SMTPDeliveryTest, AcceptedDataIsASendWhateverTheQuit) {
  struct Case {
    const char* name;
    std::string dataReply;
    std::string quitReply;
    bool delivered;
  } cases[] = {
      {"quit refused", "250 queued\r\n", "554 no goodbye for you\r\n", true},
      {"connection dropped at quit", "250 queued\r\n", "", true},
      {"data refused", "554 rejected\r\n", "221 bye\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.dataReply, c.quitReply);
    ASSERT_GT(server.port(), 0);
    SMTPClient client;
    client.Host = "127.0.0.1";
    client.Port = server.port();
    Message m = simpleMessage();
    Status st = client.Send(m);
    EXPECT_EQ(static_cast<bool>(st), c.delivered) << (st ? "" : st.error().message());
    const auto commands = server.commands();
    EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const std::string& l) { return l == "DATA"; }));
    if (c.delivered) {
      EXPECT_EQ(commands.back(), "QUIT") << "the QUIT did go out";
    }
  }
}

// A server that takes the connection and then, from some point on, says
// nothing more: the delivery fails at the step's deadline rather than
// holding its sender.
class SilentSmtpServer {
 public:
  explicit SilentSmtpServer(bool greets) : greets_(greets) {
    fd_ = listenOnLoopback(port_);
    if (port_ == 0) return;
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn_ >= 0 && greets_) (void)!::send(conn_, "220 hello\r\n", 11, MSG_NOSIGNAL);
    });
  }
  ~SilentSmtpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  bool greets_;
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(SMTPDeliveryTest, AServerThatStopsAnsweringFailsTheDeliveryAtTheStepDeadline) {
  for (bool greets : {false, true}) {
    SCOPED_TRACE(greets ? "silent after the greeting" : "no greeting");
    SilentSmtpServer server(greets);
    ASSERT_GT(server.port(), 0);
    SMTPClient client;
    client.Host = "127.0.0.1";
    client.Port = server.port();
    client.StepTimeout = std::chrono::seconds(1);
    Message m = simpleMessage();
    Status st = client.Send(m);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("smtp:"), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace qs::mailer
