#pragma once

// The mail client that hands messages to the local sendmail program.

#include <string>
#include <vector>

#include "framework/tools/errors/error.h"
#include "framework/tools/mailer/mailer.h"

namespace qs::mailer {

inline constexpr Sentinel ErrNoSendmail{"failed to locate a sendmail executable path"};

// Runs the program with "-i" and "-t" (recipients from the headers; a line
// with a single dot does not end the input), writes the message to its
// standard input and waits for it. The message is the headers Bcc and Cc
// (only when not empty), Content-Type "text/html; charset=UTF-8", From,
// Subject and To, in that (alphabetical) order, then the HTML body or, when
// that is empty, the text body. Extra headers and attachments are not sent.
// A program that cannot be started, is killed or exits with a non-zero
// status fails the delivery; what it wrote to its standard error is kept in
// the error.
class Sendmail : public InterceptedMailer {
 public:
  // Where the program is looked for, in order: "/usr/sbin/sendmail",
  // "/usr/bin/sendmail", then "sendmail" on the executable path.
  [[nodiscard]] static std::vector<std::string> DefaultPrograms();

  // The first of `programs` that is an executable file is run; a name
  // without a slash is searched on PATH. None: ErrNoSendmail.
  explicit Sendmail(std::vector<std::string> programs = DefaultPrograms());

 protected:
  [[nodiscard]] Status deliver(Message& message) override;

 private:
  std::vector<std::string> programs_;
};

}  // namespace qs::mailer
