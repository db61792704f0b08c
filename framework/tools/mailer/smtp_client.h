#pragma once

// The mail client that delivers to an SMTP server.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>
#include <string>
#include <string_view>

#include "framework/tools/errors/error.h"
#include "framework/tools/mailer/mailer.h"

namespace qs::mailer {

// Credentials would travel in the clear: the connection is not encrypted
// and the server is not this machine.
inline constexpr Sentinel ErrUnencryptedConnection{"unencrypted connection"};
// The server the credentials would go to is not the configured Host.
inline constexpr Sentinel ErrWrongHostName{"wrong host name"};

// Delivers each message over its own connection:
// - TLS on: TLS from the first byte; off: plain TCP, upgraded with STARTTLS
//   whenever the server announces it. Server certificates are verified
//   against Host.
// - With a Username or Password the client authenticates: "LOGIN" (exactly
//   so) selects the LOGIN mechanism, anything else PLAIN. Credentials are
//   sent only over an encrypted connection or to "localhost", "127.0.0.1"
//   or "::1"; otherwise, when the server offers no STARTTLS, the delivery
//   fails with ErrUnencryptedConnection before any credential is sent.
//   A Host text that would reach another server (one holding userinfo, a
//   path or a fragment) fails with ErrWrongHostName before any connection.
// - The envelope sender is the From address; the recipients every To, Cc
//   and Bcc address.
// A delivery fails when its connection cannot be made within
// ConnectTimeout, when the server takes longer than StepTimeout to answer
// one step (or the upload moves no data for that long), or when the whole
// mail takes longer than MailTimeout.
class SMTPClient : public InterceptedMailer {
 public:
  std::chrono::seconds ConnectTimeout{10};
  std::chrono::seconds StepTimeout{30};
  std::chrono::seconds MailTimeout{120};
  bool TLS = false;
  int Port = 0;
  std::string Host;
  std::string Username;
  std::string Password;
  std::string AuthMethod;
  // The name the client greets the server with; empty: the client's
  // default (the machine's host name).
  std::string LocalName;

  // Sends a mail text composed elsewhere, with `from` and `to` as the
  // envelope, under the same rules; the whole dialogue ends within
  // `timeout` when one is given (else MailTimeout), and is abandoned once
  // `stop` is requested.
  [[nodiscard]] Status SendComposed(const std::string& from, const std::vector<std::string>& to,
                                    const std::string& mail,
                                    std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                    std::stop_token stop = {}) const;

 protected:
  [[nodiscard]] Status deliver(Message& message) override;
};

// The mail text an SMTPClient sends for the message: its text body, or,
// when that is empty, the plain text of its HTML (none when the conversion
// fails), and a "Message-ID" header "<15 pseudorandom letters and
// digits@domain>" when the From address holds exactly one "@" and no extra
// header is named Message-ID in any case; composed by ComposeMIME with the
// given date.
[[nodiscard]] Result<std::string> ComposeSMTPMail(const Message& m, std::chrono::system_clock::time_point date);

// "host:port", with an IPv6 host (one holding a colon) in square brackets.
[[nodiscard]] std::string SMTPServerAddress(std::string_view host, int port);

}  // namespace qs::mailer
