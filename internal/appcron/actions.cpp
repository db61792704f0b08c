/*
 * Carries out one run of a cron job and fills the templates its mails use. execute checks the
 * fence, filter, names, actions and limit, then queries the records and passes them one at a time
 * to applyToRecord. That function sends each action but retention through runAction and deletes
 * last. An error inside one record stops that record only, while an error before the loop ends the
 * run. writeLastRun is separate: execute does not call it, so the caller has to pass the count on.
 */
#include "internal/appcron/actions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "framework/core/settings.h"
#include "framework/tools/mailer/address.h"
#include "framework/tools/mailer/mailer.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/sqldb/value.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/appcron/fence.h"

namespace tavix::appcron {

namespace {

using qs::textfmt::quote;
using qs::textfmt::trimSpace;

bool blank(std::string_view s) { return trimSpace(s).empty(); }
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A collection no automation may touch, whatever name it was found by.
bool disallowedTarget(const qs::core::Collection& c) {
  // Works on the resolved collection rather than the configured text, because lookups accept a
  // name or an id and an id says nothing about the name behind it.
  return c.System || c.Name.starts_with('_') || c.Name == kCronsCollection;
}

// Adds to `retentions` without resetting it, so the caller must pass zero. execute later reads the
// count to decide whether matched records are deleted.
qs::Status checkActions(const cronJob& job, int& retentions) {
  const auto& actions = job.Action.actions;
  if (actions.empty()) return qs::fail("job has no actions");
  if (actions.size() > static_cast<size_t>(kMaxActions)) {
    return qs::fail(fmt::format("job exceeds the {}-action limit", kMaxActions));
  }
  for (const auto& a : actions) {
    if (a.type == "insert") {
      if (!allowedCollectionName(a.collection)) {
        return qs::fail(fmt::format("insert into disallowed collection {}", quote(a.collection)));
      }
      if (a.values.empty()) return qs::fail("insert needs at least one value");
    } else if (a.type == "notify") {
      if (blank(a.to)) return qs::fail("notify missing recipient");
      if (blank(a.subject)) return qs::fail("notify missing subject");
      if (blank(a.body)) return qs::fail("notify missing body");
    } else if (a.type == "retention") {
      ++retentions;
    } else if (a.type == "transition") {
      if (!a.set || a.set->field.empty()) return qs::fail("transition missing set.field");
    } else {
      return qs::fail(fmt::format("disallowed action type {}", quote(a.type)));
    }
  }
  if (retentions > 1) return qs::fail("at most one retention (delete) action per job");
  return qs::ok();
}

qs::Status runInsert(qs::core::App& app, const actionItem& a, const qs::core::Record& source) {
  auto target = app.FindCachedCollectionByNameOrId(a.collection);
  if (!target) {
    return qs::fail(qs::Error::wrapWithText(
        fmt::format("insert: unknown collection {}: {}", quote(a.collection), target.error().message()),
        target.error()));
  }
  if (disallowedTarget(**target)) {
    return qs::fail(fmt::format("insert: disallowed target collection {}", quote(a.collection)));
  }
  auto record = qs::core::NewRecord(*target);
  // A non-empty `from` wins over `value`: the field is then copied from the matched record, and
  // the literal is used only when `from` is empty.
  for (const auto& v : a.values) record->Set(v.field, v.from.empty() ? v.value : source.Get(v.from));
  if (auto st = app.Save(record); !st) return qs::fail(qs::Error::wrap("insert save", st.error()));
  return qs::ok();
}

qs::Status runNotify(qs::core::App& app, const actionItem& a, const qs::core::Record& record) {
  const std::string to(trimSpace(interpolate(a.to, record, false)));
  if (hasLineBreak(to)) return qs::fail("notify: recipient contains a line break");
  auto recipient = qs::mailer::ParseAddress(to);
  if (!recipient || recipient->Address.empty()) {
    return qs::fail(fmt::format("notify: {} did not resolve to an email address", quote(to)));
  }
  // Record values never reach a header with a line break in them, and
  // reach the HTML body only escaped.
  std::string subject = interpolate(a.subject, record, false);
  if (hasLineBreak(subject)) return qs::fail("notify: subject contains a line break");

  const auto settings = app.Settings()->snapshot();
  qs::mailer::Message message;
  message.From = {settings.Meta.SenderName, settings.Meta.SenderAddress};
  message.To = {std::move(*recipient)};
  message.Subject = std::move(subject);
  // The body template itself is kept as HTML; only the values put into it are escaped, so a title
  // "<b>" inside "<p>{{title}}</p>" gives "<p>&lt;b&gt;</p>".
  message.HTML = interpolate(a.body, record, true);
  auto client = app.NewMailClient();
  if (!client) return qs::fail("notify send: no mail client");
  if (auto st = client->Send(message); !st) return qs::fail(qs::Error::wrap("notify send", st.error()));
  return qs::ok();
}

qs::Status runAction(qs::core::App& app, const actionItem& a, const qs::core::RecordPtr& record) {
  if (a.type == "transition") {
    // Checked again here because applyToRecord can be called without checkActions having run, and
    // the next line dereferences `set`.
    if (!a.set) return qs::fail("transition missing set.field");
    // Changes the record object that the following actions also receive, so a notify listed after
    // a transition prints the new field value.
    record->Set(a.set->field, a.set->value);
    if (auto st = app.Save(record); !st) {
      return qs::fail(qs::Error::wrap(fmt::format("transition save {}", record->Id), st.error()));
    }
    return qs::ok();
  }
  if (a.type == "insert") return runInsert(app, a, *record);
  if (a.type == "notify") return runNotify(app, a, *record);
  return qs::fail(fmt::format("disallowed action type {}", quote(a.type)));
}

qs::sqldb::Params filterParams(const cronJob& job) {
  qs::sqldb::Params params;
  for (const auto& [name, value] : job.Compiled.params) params[name] = qs::sqldb::fromAny(value);
  // The cutoff is worked out anew for each run as the current time minus olderThanDays: with 30
  // days, a run on 31 March uses 1 March at the same time of day. It is written after the stored
  // parameters and so replaces one of the same name.
  if (!job.Compiled.cutoffParam.empty()) {
    params[job.Compiled.cutoffParam] =
        qs::types::NowDateTime().AddDate(0, 0, -static_cast<int>(job.Action.olderThanDays)).String();
  }
  return params;
}

}  // namespace

std::string interpolate(std::string_view text, const qs::core::Record& record, bool escapeHTML) {
  // Static, so the pattern is compiled once. A name starts with a letter or underscore; "{{1x}}"
  // does not match and stays in the text.
  static const RE2 placeholder(R"(\{\{\s*([a-zA-Z_][a-zA-Z0-9_]*)\s*\}\})");
  std::string out;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match[2];
  while (placeholder.Match(rest, 0, rest.size(), RE2::UNANCHORED, match, 2)) {
    // `match` points into the same buffer as `rest`, so the difference of the two pointers is the
    // length of the plain text before the placeholder.
    out.append(rest.data(), static_cast<size_t>(match[0].data() - rest.data()));
    const std::string value = record.GetString(std::string_view(match[1].data(), match[1].size()));
    if (escapeHTML) {
      qs::textfmt::appendEscapedHTML(out, value);
    } else {
      out += value;
    }
    // Moves past the whole placeholder. The inserted value went to `out` only, so braces inside a
    // record's value are not interpolated in turn.
    rest.remove_prefix(static_cast<size_t>(match[0].data() + match[0].size() - rest.data()));
  }
  out.append(rest.data(), rest.size());
  return out;
}

qs::Result<int64_t> execute(qs::core::App& app, const cronJob& job) {
  // Comes first, so a fenced run returns ErrFenced without looking up collections or records.
  if (migrationFenced(app.DataDir())) return qs::fail(ErrFenced);
  // Blanks are no filter either: a job never works on a whole collection.
  if (blank(job.Compiled.filter)) {
    return qs::fail(
        fmt::format("empty filter \u2014 refusing to operate on the whole {} collection", quote(job.Collection)));
  }
  if (!allowedCollectionName(job.Collection)) {
    return qs::fail(fmt::format("disallowed target collection {}", quote(job.Collection)));
  }
  int retentions = 0;
  QS_TRY(checkActions(job, retentions));
  // Zero or a negative maxPerRun means the full limit, while a value above it is an error and is
  // not cut down: with a limit of 1000, 0 becomes 1000 and 1001 fails.
  int64_t limit = job.Action.maxPerRun <= 0 ? kMaxPerRun : job.Action.maxPerRun;
  if (limit > kMaxPerRun) return qs::fail(fmt::format("maxPerRun exceeds the {}-record limit", kMaxPerRun));

  const qs::sqldb::Params params = filterParams(job);
  auto collection = app.FindCachedCollectionByNameOrId(job.Collection);
  if (!collection) {
    return qs::fail(qs::Error::wrapWithText(
        fmt::format("unknown target collection {}: {}", quote(job.Collection), collection.error().message()),
        collection.error()));
  }
  // The earlier check saw only the configured text. This one sees the collection it resolved to,
  // which matters when the job names its target by id.
  if (disallowedTarget(**collection)) {
    return qs::fail(fmt::format("disallowed target collection {}", quote(job.Collection)));
  }

  auto records = app.FindRecordsByFilter(*collection, job.Compiled.filter, job.Compiled.sort, limit, 0, {params});
  if (!records) return qs::fail(qs::Error::wrap("query", records.error()));

  int64_t affected = 0;
  std::optional<qs::Error> lastError;
  for (const auto& record : *records) {
    // A record counts only when all its actions and the deletion, if asked for, succeeded. Writes
    // made before the failing action are not undone here.
    if (auto st = applyToRecord(app, job.Action.actions, retentions > 0, record); !st) {
      app.Logger().Warn("appcron: record failed; skipping",
                        {{"job", job.JobID}, {"record", record->Id}, {"err", st.error()}});
      lastError = st.error();
      continue;
    }
    ++affected;
  }
  // Of three matched records, one failure still returns 2, and three failures return an error with
  // the last cause. No match at all is a success with 0.
  if (!records->empty() && affected == 0 && lastError) {
    return qs::fail(qs::Error::wrapWithText(
        fmt::format("all {} matched records failed; last error: {}", records->size(), lastError->message()),
        *lastError));
  }
  return affected;
}

qs::Status applyToRecord(qs::core::App& app, const std::vector<actionItem>& actions, bool deleteRecord,
                         const qs::core::RecordPtr& record) {
  for (const auto& a : actions) {
    // Deletion waits until after the loop wherever retention is listed, so the other actions still
    // have the record, and a failed mail or insert returns before it is deleted.
    if (a.type == "retention") continue;
    QS_TRY(runAction(app, a, record));
  }
  if (deleteRecord) {
    if (auto st = app.Delete(record); !st) {
      return qs::fail(qs::Error::wrap(fmt::format("delete {}", record->Id), st.error()));
    }
  }
  return qs::ok();
}

void writeLastRun(qs::core::App& app, const std::string& recordId, int64_t affected) {
  auto row = app.FindRecordById(kCronsCollection, recordId);
  if (!row) {
    // A row that no longer exists is passed over without a log line; any other lookup error is
    // logged.
    if (!qs::is(row.error(), qs::sqldb::ErrNoRows)) {
      app.Logger().Warn("appcron: last-run write failed", {{"job", recordId}, {"err", row.error()}});
    }
    return;
  }
  (*row)->Set("lastRunAt", qs::types::toAny(qs::types::NowDateTime()));
  (*row)->Set("lastRunAffected", affected);
  if (auto st = app.Save(*row); !st) {
    app.Logger().Warn("appcron: last-run write failed", {{"job", recordId}, {"err", st.error()}});
  }
}

}  // namespace tavix::appcron
