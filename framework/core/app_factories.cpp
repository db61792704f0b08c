// The objects an app makes from its current settings: storages, mail
// clients; and the shared realtime broker.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "framework/core/base_app.h"
#include "framework/core/base_app_state.h"
#include "framework/core/dev_mail_summary.h"
#include "framework/core/s3_storage.h"
#include "framework/core/settings.h"
#include "framework/tools/filesystem/system.h"
#include "framework/tools/mailer/sendmail.h"
#include "framework/tools/mailer/smtp_client.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// One opener serves the whole process, so an override reaches every app in it, not just the one
// that asked for it.
struct S3OpenerSeam {
  std::mutex mu;
  S3StorageOpener opener;  // guarded by mu; empty: the S3 driver
};

// The local static is built on first call, and C++ makes that thread-safe, so use during start-up
// needs no set order.
S3OpenerSeam& s3OpenerSeam() {
  static S3OpenerSeam seam;
  return seam;
}

// Owner-only modes for the backups: the archives hold the databases.
constexpr mode_t kBackupsDirMode = 0700;
constexpr mode_t kBackupsFileMode = 0600;

std::string addressText(const mailer::Address& a) { return "{" + a.Name + " " + a.Address + "}"; }

std::string addressListText(const std::vector<mailer::Address>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += addressText(list[i]);
  }
  return out + "]";
}

std::string attachmentNames(const mailer::AttachmentMap& attachments) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, content] : attachments) {
    if (!first) out += " ";
    out += name;
    first = false;
  }
  return out + "]";
}

// Trims the body as a whole, not line by line: inner blank lines and inner indentation survive.
// For "a\nb" the passes start at 0 and 2, and start then becomes 4, past the size of 3, which ends
// the loop.
std::string indentBody(std::string_view body) {
  std::string trimmed(textfmt::trimSpace(body));
  std::string out;
  size_t start = 0;
  // The comparison includes equality so that an empty body still yields one indented, blank line.
  while (start <= trimmed.size()) {
    size_t nl = trimmed.find('\n', start);
    if (nl == std::string::npos) nl = trimmed.size();
    out += "        ";
    out.append(trimmed, start, nl - start);
    out += "\n";
    start = nl + 1;
  }
  return out;
}

}  // namespace

// The development console's summary of a sent mail, in grey.
std::string devMailSummary(const mailer::Message& m, std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's struct, so mails sent from several threads do not share a
  // static buffer. The stamp is in the process's time zone.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string out = "\x1b[90m";
  out += stamp;
  out += " Mail sent\n";
  out += "├─ From: " + addressText(m.From) + "\n";
  out += "├─ To: " + addressListText(m.To) + "\n";
  out += "├─ Cc: " + addressListText(m.Cc) + "\n";
  out += "├─ Bcc: " + addressListText(m.Bcc) + "\n";
  out += "├─ Subject: " + m.Subject + "\n";
  if (!m.Attachments.empty()) out += "├─ Attachments: " + attachmentNames(m.Attachments) + "\n";
  if (!m.InlineAttachments.empty()) out += "├─ InlineAttachments: " + attachmentNames(m.InlineAttachments) + "\n";
  // Text wins when a message has both bodies; the HTML is shown only when the text is empty.
  if (!m.Text.empty()) {
    out += "└─ Text:\n" + indentBody(m.Text);
  } else {
    out += "└─ HTML:\n" + indentBody(m.HTML);
  }
  out += "\x1b[0m";
  return out;
}

Result<std::shared_ptr<filesystem::System>> openS3Storage(const S3Config& config) {
  S3StorageOpener opener;
  {
    auto& seam = s3OpenerSeam();
    std::lock_guard lock(seam.mu);
    // The opener is copied under the lock and called after it is released, so a slow opener blocks
    // nobody and one that calls setS3StorageOpener does not deadlock.
    opener = seam.opener;
  }
  if (opener) return opener(config);
  return filesystem::NewS3(config.Bucket, config.Region, config.Endpoint, config.AccessKey, config.Secret,
                           config.ForcePathStyle);
}

// Hands back the previous opener so that a caller can restore it later. Passing an empty one
// brings the S3 driver back.
S3StorageOpener setS3StorageOpener(S3StorageOpener opener) {
  auto& seam = s3OpenerSeam();
  std::lock_guard lock(seam.mu);
  return std::exchange(seam.opener, std::move(opener));
}

Result<std::shared_ptr<filesystem::System>> BaseApp::NewFilesystem() {
  // The flag and the S3 fields come from one snapshot, so a settings change in between cannot mix
  // old and new values.
  auto settings = Settings()->snapshot();
  if (settings.S3.Enabled) return openS3Storage(settings.S3);
  return filesystem::NewLocal(shared_->config.DataDir + "/storage");
}

// Follows its own S3 group, independent of the one NewFilesystem reads.
Result<std::shared_ptr<filesystem::System>> BaseApp::NewBackupsFilesystem() {
  auto settings = Settings()->snapshot();
  if (settings.Backups.S3.Enabled) return openS3Storage(settings.Backups.S3);
  return filesystem::NewLocal(shared_->config.DataDir + "/backups", kBackupsDirMode, kBackupsFileMode);
}

subscriptions::Broker& BaseApp::SubscriptionsBroker() { return shared_->broker; }

// The values are read once, here: a client already made keeps its settings, and a change takes
// effect with the next call.
std::shared_ptr<mailer::Mailer> BaseApp::NewMailClient() {
  auto settings = Settings()->snapshot();
  std::shared_ptr<mailer::InterceptedMailer> client;
  if (settings.SMTP.Enabled) {
    auto smtp = std::make_shared<mailer::SMTPClient>();
    smtp->Host = settings.SMTP.Host;
    smtp->Port = static_cast<int>(settings.SMTP.Port);
    smtp->Username = settings.SMTP.Username;
    smtp->Password = settings.SMTP.Password;
    smtp->TLS = settings.SMTP.TLS;
    smtp->AuthMethod = settings.SMTP.AuthMethod;
    smtp->LocalName = settings.SMTP.LocalName;
    client = smtp;
  } else {
    client = std::make_shared<mailer::Sendmail>();
  }

  // The handler holds the client weakly: the client owns its hook, and a
  // strong reference from inside it would keep the client alive forever.
  std::weak_ptr<mailer::InterceptedMailer> weakClient = client;
  // A strong reference, so the client keeps the app alive; the app must itself be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  client->OnSend().Bind(hook::Handler<mailer::SendEvent>{
      [self, weakClient](mailer::SendEvent& se) -> Status {
        auto built = weakClient.lock();
        MailerEvent event;
        event.App = self;
        event.Mailer = built;
        // Handlers work on a copy, which reaches the outgoing message only in the final step
        // below.
        event.Message = std::make_shared<mailer::Message>(se.message);
        // This callback is the end of the chain. A handler that returns without calling Next keeps
        // it from running, so nothing is sent even if the status is ok.
        return self->OnMailerSend().Trigger(event, [&](MailerEvent& e) -> Status {
          // Covers both edits in place and a new message object; a null one leaves the outgoing
          // message as it was.
          if (e.Message) se.message = *e.Message;
          if (self->IsDev()) {
            std::string summary = devMailSummary(se.message, std::chrono::system_clock::now());
            std::fwrite(summary.data(), 1, summary.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
          }
          // An unchanged mailer goes on with the send already under way. Calling its Send again
          // would fire this same hook again.
          if (e.Mailer == built) return se.Next();
          if (!e.Mailer) return fail("the mail event has no mailer");
          // A substitute delivers in place of the built client, whose own send is not continued.
          return e.Mailer->Send(se.message);
        });
      },
      "__qsMailerOnSend__", 0});
  return client;
}

}  // namespace qs::core
