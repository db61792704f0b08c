// The broker's e-mail: composed here and sent over the app's SMTP server,
// at most once per emission of an invocation across its attempts (the
// effects journal), within the app's managed budget per minute and day.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "framework/core/record.h"
#include "framework/core/settings.h"
#include "framework/tools/mailer/address.h"
#include "framework/tools/mailer/encoded_word.h"
#include "framework/tools/mailer/quoted_printable.h"
#include "framework/tools/mailer/smtp_client.h"
#include "framework/tools/security/random.h"
#include "framework/tools/types/date_time.h"
#include "internal/appfunction/broker.h"
#include "internal/appfunction/collections.h"
#include "internal/appfunction/queue.h"

namespace tavix::appfunction {

namespace core = qs::core;

namespace {

// Applies to the entries of one message and is also the upper bound that reserveEmailQuota accepts
// for a booking.
constexpr size_t kMaxRecipients = 10;
constexpr size_t kMaxSubjectBytes = 500;
constexpr size_t kMaxEmailBodyBytes = 1048576;
// Twice the SMTP deadline below, so an attempt that is still within its sending time keeps its
// key. A shorter lease would let another attempt take the key over and send the same message.
constexpr auto kEffectLease = std::chrono::seconds(120);
constexpr auto kSMTPDeadline = std::chrono::seconds(60);
constexpr qs::Sentinel ErrEmailQuota{"managed email quota exceeded"};

// Messages and recipients are limited separately, and whichever runs out first stops the sending:
// ten messages to 10 recipients each use up the 100 recipients of a minute while half of its 20
// messages are left.
struct EmailLimits {
  int64_t minuteMessages = 20, minuteRecipients = 100, dayMessages = 500, dayRecipients = 2000;
};

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Whether this call may send under the key: absent, or started under a
// lease that has passed.
qs::Result<bool> reserveEffect(core::App& app, const std::string& key) {
  // Set to true only on the two paths that write a lease. The other successful paths leave it
  // false, which the caller reads as already sent or being sent.
  bool reserved = false;
  QS_TRY(app.RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto effects, tx.FindCachedCollectionByNameOrId(kEffectsCollection));
    const auto now = qs::types::NowDateTime();
    auto found = tx.FindFirstRecordByData(effects, "key", qs::Any(key));
    if (!found) {
      // Only a definite absence counts as a first send. Any other read error fails the call, since
      // sending on it could repeat a message.
      if (!qs::is(found.error(), qs::sqldb::ErrNoRows)) return qs::fail(found.error());
      auto row = core::NewRecord(effects);
      row->Set("key", qs::Any(key));
      row->Set("kind", qs::Any("email"));
      row->Set("status", qs::Any("started"));
      row->Set("leaseExpiresAt", qs::Any(now.Add(kEffectLease).String()));
      if (auto st = tx.Save(row); !st) {
        // Another attempt stored the same key between the lookup and this save. It now holds the
        // key, so this one steps back without an error.
        if (uniqueViolation(st.error())) return qs::ok();
        return st;
      }
      reserved = true;
      return qs::ok();
    }
    auto& row = *found;
    // finishEffect moves the row on to sent, and from then on the key is refused whatever the
    // time.
    if (row->GetString("status") != "started") return qs::ok();
    // The lease is still running, so another attempt may be in the middle of sending. Once it has
    // passed, the lines below renew it and this attempt takes over.
    if (qs::types::DateTime::parse(row->GetString("leaseExpiresAt")).After(now)) return qs::ok();
    row->Set("leaseExpiresAt", qs::Any(now.Add(kEffectLease).String()));
    QS_TRY(tx.Save(row));
    reserved = true;
    return qs::ok();
  }));
  return reserved;
}

// Removes the row so that the next attempt finds the key absent and can send at once. If the
// removal fails, the row stays as started and can be taken over when its lease has passed.
void releaseEffect(core::App& app, const std::string& key) {
  auto effects = app.FindCachedCollectionByNameOrId(kEffectsCollection);
  if (!effects) return;
  if (auto row = app.FindFirstRecordByData(*effects, "key", qs::Any(key))) (void)app.Delete(*row);
}

// Called only after the server has accepted the message. Its errors are dropped because the send
// has succeeded and must not be reported as failed.
void finishEffect(core::App& app, const std::string& key) {
  auto effects = app.FindCachedCollectionByNameOrId(kEffectsCollection);
  if (!effects) return;
  if (auto row = app.FindFirstRecordByData(*effects, "key", qs::Any(key))) {
    (*row)->Set("status", qs::Any("sent"));
    (*row)->Set("leaseExpiresAt", qs::Any(""));
    (void)app.Save(*row);
  }
}

// Books one message of `recipients` recipients; ErrEmailQuota when a limit
// would be passed, any other error when the booking itself failed.
qs::Status reserveEmailQuota(core::App& app, int64_t recipients) {
  if (recipients < 1 || recipients > static_cast<int64_t>(kMaxRecipients)) return qs::fail(ErrEmailQuota);
  // The windows are whole clock minutes and days, not the last 60 seconds or 24 hours: a new
  // minute begins with a fresh budget.
  const auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  const std::string minute = fmt::format("{:%Y%m%dT%H%M}", now);
  const std::string day = fmt::format("{:%Y%m%d}", now);
  return app.RunInTransaction([&](core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto counter, queueCounter(tx));
    const bool sameMinute = counter->GetString("emailMinuteBucket") == minute;
    const bool sameDay = counter->GetString("emailDayBucket") == day;
    // Counts stored under another bucket belong to a past window and are read as zero, so no
    // separate job has to reset them.
    const int64_t mm = sameMinute ? counter->GetInt("emailMinuteMessages") : 0;
    const int64_t mr = sameMinute ? counter->GetInt("emailMinuteRecipients") : 0;
    const int64_t dm = sameDay ? counter->GetInt("emailDayMessages") : 0;
    const int64_t dr = sameDay ? counter->GetInt("emailDayRecipients") : 0;
    const EmailLimits l;
    // Tests the totals as they would be with this message: at 95 recipients in the minute, 5 more
    // reach 100 and pass, while 6 more would make 101 and are refused. Nothing is stored unless
    // all four limits hold.
    if (mm + 1 > l.minuteMessages || mr + recipients > l.minuteRecipients || dm + 1 > l.dayMessages ||
        dr + recipients > l.dayRecipients) {
      return qs::fail(ErrEmailQuota);
    }
    // The buckets are stored together with their counts, so the next booking can tell which window
    // the counts belong to.
    counter->Set("emailMinuteBucket", qs::Any(minute));
    counter->Set("emailDayBucket", qs::Any(day));
    counter->Set("emailMinuteMessages", qs::Any(mm + 1));
    counter->Set("emailMinuteRecipients", qs::Any(mr + recipients));
    counter->Set("emailDayMessages", qs::Any(dm + 1));
    counter->Set("emailDayRecipients", qs::Any(dr + recipients));
    return tx.Save(counter);
  });
}

void header(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// Serves both as a section of a multipart message and as the tail of a simple one. In the second
// case its two headers join the message's own, and the empty line ends the header block.
void part(std::string& out, std::string_view type, std::string_view body) {
  header(out, "Content-Type", type);
  header(out, "Content-Transfer-Encoding", "quoted-printable");
  out += "\r\n";
  out += qs::mailer::QuotedPrintable(body);
}

// The message as sent: no Date and no Message-ID.
qs::Result<std::string> functionMailBytes(const qs::mailer::Address& from, const std::vector<qs::mailer::Address>& to,
                                          std::string_view subject, const std::string& replyTo, std::string_view text,
                                          std::string_view html) {
  std::vector<std::string> recipients;
  for (const auto& a : to) recipients.push_back(qs::mailer::FormatAddress(a));
  const std::string fromText = qs::mailer::FormatAddress(from);
  const std::string subjectText = qs::mailer::QEncodeWhereNeeded(subject);
  const std::string toText = fmt::format("{}", fmt::join(recipients, ", "));
  // Looks at the finished header texts, including the sender name from the settings. A line break
  // in one of them would end that header and let the rest pass for further headers or for the
  // body.
  for (std::string_view v : {std::string_view(fromText), std::string_view(toText), std::string_view(subjectText),
                             std::string_view(replyTo)}) {
    if (hasLineBreak(v)) return qs::fail("mail header contains a newline");
  }
  std::string out;
  header(out, "From", fromText);
  header(out, "To", toText);
  header(out, "Subject", subjectText);
  header(out, "MIME-Version", "1.0");
  if (!replyTo.empty()) header(out, "Reply-To", replyTo);
  if (!text.empty() && !html.empty()) {
    // A fresh random boundary for each message makes it very unlikely that the text contains the
    // line that separates the parts.
    const std::string boundary = qs::security::RandomString(40);
    header(out, "Content-Type", "multipart/alternative; boundary=\"" + boundary + "\"");
    out += "\r\n";
    out += "--" + boundary + "\r\n";
    // Plain text comes first because in multipart/alternative the later part is the preferred one,
    // so mail programs that can show HTML choose that.
    part(out, "text/plain; charset=utf-8", text);
    out += "\r\n--" + boundary + "\r\n";
    part(out, "text/html; charset=utf-8", html);
    out += "\r\n--" + boundary + "--\r\n";
  } else if (!text.empty()) {
    part(out, "text/plain; charset=utf-8", text);
  } else {
    // Also taken when both bodies are empty, which gives a message with an empty HTML body.
    part(out, "text/html; charset=utf-8", html);
  }
  return out;
}

}  // namespace

// The order matters: input is checked before the emission is counted, the journal is reserved
// before the budget is booked, and both come before the send. A repeated call therefore books
// nothing, and a message over budget never reaches the server.
CapabilityOutcome CapabilityBroker::emailSend(const ExecContext& ctx, const qs::Any::Map& in) {
  if (!inv_.CapturedCapabilities.Email) {
    return capabilityFailure("capability-denied", "Email is not declared for this function.", true);
  }
  std::vector<std::string> texts;
  // Takes a single string or a list. Entries of a list that are not strings are skipped, and the
  // limit counts only those that remain.
  if (const qs::Any* to = member(in, "to")) {
    if (to->isString()) texts.push_back(to->asString());
    if (to->isList()) {
      for (const auto& v : to->asList()) {
        if (v.isString()) texts.push_back(v.asString());
      }
    }
  }
  if (texts.empty() || texts.size() > kMaxRecipients) return invalidInput();
  std::vector<qs::mailer::Address> recipients;
  for (const auto& t : texts) {
    auto a = qs::mailer::ParseAddress(t);
    // One address that cannot be parsed refuses the whole message, so it is never sent to just
    // some of its recipients.
    if (!a) return invalidInput();
    recipients.push_back(std::move(*a));
  }
  const std::string subject = textMember(in, "subject");
  const std::string text = textMember(in, "text");
  const std::string html = textMember(in, "html");
  // The body limit covers text and HTML together. A line break in the subject is caught here as
  // invalid input, before it uses up an emission or a journal key.
  if (subject.empty() || subject.size() > kMaxSubjectBytes || hasLineBreak(subject) ||
      text.size() + html.size() > kMaxEmailBodyBytes) {
    return invalidInput();
  }
  std::string replyTo;
  if (const std::string r = textMember(in, "replyTo"); !r.empty()) {
    auto a = qs::mailer::ParseAddress(r);
    if (!a) return invalidInput();
    // The header is written from the parsed address, not from the text the function passed in.
    replyTo = qs::mailer::FormatAddress(*a);
  }

  // Built before the counter moves, so the first emission of invocation abc gets abc:email:0.
  const std::string key = fmt::format("{}:email:{}", inv_.InvocationID, inv_.Lineage.Emitted);
  // Every send counts, even one that then fails or is deduplicated: the key
  // of each emission is fixed by its place in the run.
  if (++inv_.Lineage.Emitted > kMaxEmissions) {
    return capabilityFailure("emission-limit", "Function emission limit reached.", true);
  }
  auto reserved = reserveEffect(app_, key);
  if (!reserved) return capabilityFailure("email-journal-failed", "Email idempotency journal is unavailable.", false);
  if (!*reserved) {
    // Answers as a success with the same id as the first send; the extra flag is the only
    // difference.
    return CapabilityOutcome{qs::Any(qs::Any::Map{{"id", qs::Any(key)}, {"deduplicated", qs::Any(true)}}), std::nullopt};
  }
  if (auto booked = reserveEmailQuota(app_, static_cast<int64_t>(recipients.size())); !booked) {
    // Nothing has been sent yet, so the key is given back; otherwise a later attempt would be
    // taken for a duplicate until the lease passes.
    releaseEffect(app_, key);
    if (qs::is(booked.error(), ErrEmailQuota)) {
      return capabilityFailure("email-rate-limited", "This app's managed email budget has been reached.", true);
    }
    // A booking that failed is no verdict on the budget: a later attempt
    // may send.
    return capabilityFailure("email-failed", "Email could not be sent.", false);
  }

  const auto settings = app_.Settings()->snapshot();
  // Starts out as a failure, so with SMTP disabled the code below releases the key and reports
  // that the message could not be sent.
  qs::Status sent = qs::fail("SMTP is not configured");
  if (settings.SMTP.Enabled) {
    const qs::mailer::Address from{settings.Meta.SenderName, settings.Meta.SenderAddress};
    auto bytes = functionMailBytes(from, recipients, subject, replyTo, text, html);
    if (!bytes) {
      sent = qs::fail(bytes.error());
    } else {
      qs::mailer::SMTPClient smtp;
      smtp.Host = settings.SMTP.Host;
      smtp.Port = static_cast<int>(settings.SMTP.Port);
      smtp.Username = settings.SMTP.Username;
      smtp.Password = settings.SMTP.Password;
      smtp.TLS = settings.SMTP.TLS;
      smtp.AuthMethod = settings.SMTP.AuthMethod;
      smtp.LocalName = settings.SMTP.LocalName;
      std::vector<std::string> envelope;
      // The envelope takes the bare addresses, while the To header built above also carries the
      // display names.
      for (const auto& a : recipients) envelope.push_back(a.Address);
      // The send gets what is left of the execution's time, at most 60 seconds: 10 seconds left
      // give 10, 90 give 60. If the deadline has already passed, the difference is negative and is
      // raised to one millisecond.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
      sent = smtp.SendComposed(from.Address, envelope, *bytes,
                               std::min<std::chrono::milliseconds>(kSMTPDeadline, std::max(left, std::chrono::milliseconds(1))),
                               ctx.stop);
    }
  }
  if (!sent) {
    // Frees the key for another attempt. The budget booked above is not given back, so each
    // attempt that gets this far counts against the limits.
    releaseEffect(app_, key);
    return capabilityFailure("email-failed", "Email could not be sent.", false);
  }
  finishEffect(app_, key);
  return CapabilityOutcome{qs::Any(qs::Any::Map{{"id", qs::Any(key)}}), std::nullopt};
}

}  // namespace tavix::appfunction
