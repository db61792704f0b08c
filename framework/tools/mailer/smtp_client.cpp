#include "framework/tools/mailer/smtp_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "framework/tools/mailer/html2text.h"
#include "framework/tools/mailer/mime_composer.h"
#include "framework/tools/osutils/curl_global.h"
#include "framework/tools/security/random.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::mailer {
namespace {

constexpr size_t kMessageIdLength = 15;

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(char* s) const { curl_free(s); }
};
using EasyHandle = std::unique_ptr<CURL, CurlFree>;
using UrlHandle = std::unique_ptr<CURLU, CurlFree>;
using StringList = std::unique_ptr<curl_slist, CurlFree>;
using CurlString = std::unique_ptr<char, CurlFree>;

// The set-up also initialises OpenSSL, which registers its exit-time
// clean-up at that moment. Run at start-up, before any worker pool exists,
// that clean-up comes after the pools have joined their threads, so the
// per-thread OpenSSL state of a thread that sent a mail is freed; run
// lazily on a pool thread, OpenSSL dropped its thread-local key first and
// that state leaked at every exit.
[[maybe_unused]] const bool smtpCurlReadyAtStartup = (osutils::initCurlGlobal(), true);

// The names under which the server is this machine, where credentials may
// go over a plain connection.
bool isLocalServerName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool sameHost(std::string_view a, std::string_view b) {
  if (textfmt::equalFoldAscii(a, b)) return true;
  const std::string sa(a);
  const std::string sb(b);
  in6_addr x{};
  in6_addr y{};
  return inet_pton(AF_INET6, sa.c_str(), &x) == 1 && inet_pton(AF_INET6, sb.c_str(), &y) == 1 &&
         std::memcmp(&x, &y, sizeof x) == 0;
}

std::string withoutLineBreaks(std::string_view s) {
  std::string out(s);
  std::erase_if(out, [](char c) { return c == '\r' || c == '\n'; });
  return out;
}

// The URL libcurl is given: the scheme chooses TLS from the first byte, the
// authority is the server address, the path carries the greeting name.
// libcurl's URL parser decides which server it connects and authenticates
// to, so the URL is parsed back and its host must be Host itself: a host
// text holding userinfo, a path or a fragment would otherwise send the
// credentials meant for Host to another server.
Result<std::string> serverURL(const SMTPClient& c) {
  if (c.Port < 1 || c.Port > 65535) return fail(fmt::format("smtp: invalid port {}", c.Port));
  const std::string text = fmt::format("{}://{}/{}", c.TLS ? "smtps" : "smtp", SMTPServerAddress(c.Host, c.Port),
                                       textfmt::percentEncode(withoutLineBreaks(c.LocalName)));
  UrlHandle url(curl_url());
  if (!url) return fail("smtp: out of memory");
  char* rawHost = nullptr;
  char* rawPort = nullptr;
  if (c.Host.empty() || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) {
    return fail("smtp: invalid host " + textfmt::quote(c.Host));
  }
  CurlString host(rawHost);
  std::string_view seen = host.get();
  if (seen.size() >= 2 && seen.front() == '[' && seen.back() == ']') seen = seen.substr(1, seen.size() - 2);
  if (!sameHost(seen, c.Host)) return fail(ErrWrongHostName);
  if (curl_url_get(url.get(), CURLUPART_PORT, &rawPort, 0) != CURLUE_OK) return fail(ErrWrongHostName);
  CurlString port(rawPort);
  if (std::string_view(port.get()) != std::to_string(c.Port)) return fail(ErrWrongHostName);
  return text;
}

struct Upload {
  std::string_view data;
  size_t pos = 0;
};

size_t readUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

// libcurl's progress callback: a non-zero answer abandons the transfer.
int abandonWhenStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

Status appendList(StringList& list, const std::string& item) {
  curl_slist* grown = curl_slist_append(list.get(), item.c_str());
  if (!grown) return fail("smtp: out of memory");
  static_cast<void>(list.release());
  list.reset(grown);
  return ok();
}

}  // namespace

std::string SMTPServerAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::string> ComposeSMTPMail(const Message& m, std::chrono::system_clock::time_point date) {
  Message mail = m;
  if (mail.Text.empty()) {
    if (Result<std::string> text = html2Text(mail.HTML)) mail.Text = std::move(*text);
  }
  const bool hasMessageId = std::any_of(mail.Headers.begin(), mail.Headers.end(), [](const auto& h) {
    return textfmt::equalFoldAscii(h.first, "Message-ID");
  });
  const std::string_view from = mail.From.Address;
  if (!hasMessageId && std::count(from.begin(), from.end(), '@') == 1) {
    const std::string_view domain = from.substr(from.find('@') + 1);
    mail.Headers["Message-ID"] = fmt::format(
        "<{}@{}>", security::PseudorandomStringWithAlphabet(kMessageIdLength, security::kDefaultAlphabet), domain);
  }
  return ComposeMIME(mail, date);
}

Status SMTPClient::deliver(Message& message) {
  QS_ASSIGN_OR_RETURN(const std::string mail, ComposeSMTPMail(message, std::chrono::system_clock::now()));
  std::vector<std::string> recipients;
  for (const auto* list : {&message.To, &message.Cc, &message.Bcc}) {
    for (const Address& a : *list) recipients.push_back(a.Address);
  }
  return SendComposed(message.From.Address, recipients, mail);
}

Status SMTPClient::SendComposed(const std::string& from, const std::vector<std::string>& to, const std::string& mail,
                                std::optional<std::chrono::milliseconds> timeout, std::stop_token stop) const {
  QS_ASSIGN_OR_RETURN(const std::string url, serverURL(*this));
  StringList recipients;
  for (const std::string& address : to) QS_TRY(appendList(recipients, "<" + address + ">"));
  if (to.empty()) return fail("smtp: the message has no recipients");

  osutils::initCurlGlobal();
  EasyHandle curl(curl_easy_init());
  if (!curl) return fail("smtp: cannot start a libcurl session");
  CURL* h = curl.get();

  const bool authenticate = !Username.empty() || !Password.empty();
  // libcurl would send credentials over a plain connection when the server
  // offers no STARTTLS; demanding the upgrade stops it before AUTH instead.
  const bool mustEncrypt = authenticate && !TLS && !isLocalServerName(Host);
  const std::string sender = "<" + from + ">";
  const std::string loginOptions = AuthMethod == "LOGIN" ? "AUTH=LOGIN" : "AUTH=PLAIN";
  Upload upload{mail};
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // A stalled server must not hold the sender for ever.
  const long stepSeconds = std::max<long>(1, static_cast<long>(StepTimeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::max<long>(1, static_cast<long>(ConnectTimeout.count())));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, stepSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stepSeconds);
  if (!TLS) curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(mustEncrypt ? CURLUSESSL_ALL : CURLUSESSL_TRY));
  if (authenticate) {
    curl_easy_setopt(h, CURLOPT_USERNAME, Username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, loginOptions.c_str());
  }
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, sender.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &readUpload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(mail.size()));
  const std::chrono::milliseconds whole = timeout.value_or(std::chrono::milliseconds(MailTimeout));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(whole.count(), 1)));
  if (stop.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abandonWhenStopped);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  }

  // The QUIT after an accepted DATA is sent when the handle closes and its
  // outcome is not reported: the mail is delivered by then.
  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return ok();
  if (rc == CURLE_USE_SSL_FAILED && mustEncrypt) return fail(ErrUnencryptedConnection);
  std::string detail = errorText[0] ? std::string(textfmt::trimSpace(errorText)) : curl_easy_strerror(rc);
  return fail("smtp: " + detail);
}

}  // namespace qs::mailer
