// The control-plane migrations of the people-facing collections: the
// waitlist, the audit trail and the feedback board.

#include "migrations/control_steps.h"

namespace tavix::migrations {
namespace {

// Creates the sign-up list with an address and a creation time; the invitation fields come later,
// from waitlistInvitedUp.
qs::Status waitlistUp(App& app) {
  return createIfAbsent(app, "waitlist", {{"email", R"("type":"email","required":true)"}, {"created", kCreated}},
                        [](Collection& c) {
                          // NOCASE compares ASCII letters without regard to case, so "Ann" and
                          // "ann" at the same domain count as one address and the second sign-up
                          // is refused.
                          c.AddIndex("idx_waitlist_email", true, "email COLLATE NOCASE", "");
                          c.ListRule = std::string(control::kAdminRule);
                          c.ViewRule = std::string(control::kAdminRule);
                          // The assignment gives the optional a value, which is different from
                          // leaving it unset. waitlistInviteGuardUp relies on this: it skips the
                          // collection when no create rule is present.
                          c.CreateRule = std::string();
                        });
}

// The event time is kept in at, which uses the same field options as created does elsewhere. There
// is no updated field. Only action is required, so an entry can be stored without an actor or a
// target.
qs::Status auditUp(App& app) {
  return createIfAbsent(app, "audit",
                        {{"at", kCreated},
                         {"actor", kText},
                         {"actorEmail", kText},
                         {"action", kTextReq},
                         {"target", kText},
                         {"detail", kJSON},
                         {"source", kText}},
                        [](Collection& c) {
                          c.AddIndex("idx_audit_at", false, "at", "");
                          // Only the list and view rules are set here. The create, update and
                          // delete rules keep whatever a new collection starts with.
                          c.ListRule = std::string(control::kAdminRule);
                          c.ViewRule = std::string(control::kAdminRule);
                        });
}

// Adds the invitation fields to the waitlist that waitlistUp made. A missing collection is an
// error here, whereas the down step accepts it. The fields are changed on the collection object
// first and reach the database with the save.
qs::Status waitlistInvitedUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr waitlist, mustFind(app, "waitlist"));
  QS_TRY(ensureFields(*waitlist, {{"invited", kBool}, {"invitedAt", kDate}}));
  return app.Save(waitlist);
}

qs::Status waitlistInvitedDown(App& app) {
  auto waitlist = control::findCollectionOrNull(app, "waitlist");
  // With no collection there are no fields to take away, so the down step counts as done.
  if (!waitlist) return qs::ok();
  control::removeFields(*waitlist, {"invited", "invitedAt"});
  return app.Save(waitlist);
}

// Extends the waitlist's create rule with guards on the two fields added by waitlistInvitedUp, so
// it has to come after that step.
qs::Status waitlistInviteGuardUp(App& app) {
  QS_ASSIGN_OR_RETURN(CollectionPtr waitlist, mustFind(app, "waitlist"));
  // Without a create rule there is nothing to append to, and the dereference below needs a value.
  if (!waitlist->CreateRule) return qs::ok();
  auto [rule, changed] = control::appendSignupFieldGuards(*waitlist->CreateRule, {"invited", "invitedAt"});
  // The helper reports whether it altered the rule. An unchanged rule needs no save, which makes a
  // second run harmless to the stored text.
  if (!changed) return qs::ok();
  waitlist->CreateRule = std::move(rule);
  return app.Save(waitlist);
}

// Builds the board as three collections: the requests, one row per vote, and one row per notice to
// a user. Votes and notices refer to a request by a plain text requestId, so the database does not
// remove them along with it.
qs::Status feedbackUp(App& app) {
  QS_TRY(createIfAbsent(
      app, "feature_requests",
      {{"title", R"("type":"text","required":true,"max":120)"},
       {"normalizedTitle", R"("type":"text","required":true,"max":120,"hidden":true)"},
       {"description", R"("type":"text","required":true,"max":4000)"},
       {"area", R"("type":"select","values":["cloud","builder","morvane"],"maxSelect":1,"required":true)"},
       {"status",
        R"("type":"select","values":["under_review","planned","in_progress","shipped","declined"],"maxSelect":1,"required":true)"},
       {"author", R"("type":"text","required":true,"hidden":true)"},
       {"created", kCreated},
       {"updated", kUpdated}},
      [](Collection& c) {
        // Duplicates are caught on the normalised title, not the displayed one. If the writer
        // reduces "Dark Mode" and "dark mode" to the same text, the second request is refused. The
        // normalising itself is left to the code that writes the row.
        c.AddIndex("idx_feature_requests_normalized_title", true, "normalizedTitle", "");
        // The column order suits a list of one status sorted by creation time.
        c.AddIndex("idx_feature_requests_status_created", false, "status, created", "");
      }));
  QS_TRY(createIfAbsent(app, "feature_request_votes",
                        {{"requestId", kTextReq},
                         {"voter", R"("type":"text","required":true,"hidden":true)"},
                         {"created", kCreated}},
                        [](Collection& c) {
                          // A voter counts once per request: (r1, u1) can be stored once, while
                          // (r1, u2) and (r2, u1) are still free. Two simultaneous votes by the
                          // same voter are settled here as well.
                          c.AddIndex("idx_feature_request_votes_edge", true, "requestId, voter", "");
                          c.AddIndex("idx_feature_request_votes_request", false, "requestId", "");
                          // The unique index starts with requestId, so it cannot serve a search
                          // for all votes of one voter.
                          c.AddIndex("idx_feature_request_votes_voter", false, "voter", "");
                        }));
  return createIfAbsent(app, "feature_notifications",
                        {{"recipient", R"("type":"text","required":true,"hidden":true)"},
                         {"requestId", kTextReq},
                         {"kind", R"("type":"select","values":["shipped"],"maxSelect":1,"required":true)"},
                         {"title", R"("type":"text","required":true,"max":120)"},
                         {"read", kBool},
                         {"created", kCreated}},
                        [](Collection& c) {
                          // Makes delivery repeatable: a recipient gets at most one notice of a
                          // kind per request, even if the sender runs again or the request is
                          // marked shipped a second time.
                          c.AddIndex("idx_feature_notifications_delivery", true, "recipient, requestId, kind", "");
                          // Recipient and read state are matched first, and created then gives the
                          // order within them.
                          c.AddIndex("idx_feature_notifications_inbox", false, "recipient, read, created", "");
                        });
}

// Registration happens at static initialisation, in the order written, and stops at the first call
// that returns false.
[[maybe_unused]] const bool registered =
    registerControlMigration("1700000200_control_waitlist", waitlistUp,
                             [](App& app) { return deleteWhenFound(app, {"waitlist"}); }) &&
    registerControlMigration("1700000700_control_audit", auditUp,
                             [](App& app) { return deleteWhenFound(app, {"audit"}); }) &&
    registerControlMigration("1700002000_control_waitlist_invited", waitlistInvitedUp, waitlistInvitedDown) &&
    registerControlMigration("1700002800_control_waitlist_invite_guard", waitlistInviteGuardUp) &&
    registerControlMigration("1700004600_control_feedback", feedbackUp, [](App& app) {
      // Notices and votes go before the requests they refer to, the reverse of the order in which
      // feedbackUp creates them.
      return deleteWhenFound(app, {"feature_notifications", "feature_request_votes", "feature_requests"});
    });

}  // namespace
}  // namespace tavix::migrations
