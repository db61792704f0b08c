/*
 * Builds a command tree that manages superuser accounts, their one-time passwords and the IP
 * allow-list straight from the command line. NewSuperuserCommand assembles the subcommands, and
 * each one holds a shared pointer to the app in its run function. The account commands follow one
 * path: check the arguments, take the password where one is needed, fetch the cached superusers
 * collection, then look up or build a record and hand it to the app to save or delete. The ips
 * command works on the application settings instead of a record. Any failing step returns its
 * error at once, so a success message is printed only after the change went through.
 */
#include "framework/cmd/superuser.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "framework/core/otp.h"
#include "framework/core/settings.h"
#include "framework/core/superuser_hooks.h"
#include "framework/tools/color/color.h"
#include "framework/tools/security/random.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/validation/rules.h"

namespace qs::cmd {

namespace {

// Rejects an empty address itself, before the general email rule is asked.
bool validEmail(const std::string& email) { return !email.empty() && validation::isValidEmail(email); }

// A password argument of "-" is read from standard input (first line), so
// it need not appear in the process list; only when input is not a
// terminal, where nobody would see a prompt.
Result<std::string> passwordArgument(const std::string& arg) {
  // On a terminal, "-" is not special and is returned as the password itself.
  if (arg != "-" || ::isatty(STDIN_FILENO)) return arg;
  std::string line;
  if (!std::getline(std::cin, line)) return fail("failed to read the password from standard input");
  // getline drops the "\n" but leaves the "\r" of a Windows line ending, which would otherwise
  // become part of the password: "secret\r" becomes "secret". An empty first line is no read
  // failure and comes back as an empty password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The result points to a shared cached collection, hence const: callers read its options and build
// records from it, but must not change it.
Result<core::CollectionConstPtr> superusersCollection(core::App& app) {
  auto c = app.FindCachedCollectionByNameOrId(core::kSuperusersCollectionName);
  if (!c) {
    return fail(Error::wrap("failed to fetch " + textfmt::quote(core::kSuperusersCollectionName) + " collection",
                            c.error()));
  }
  return *c;
}

// Must pass before args[0] or args[1] is read. The password is not judged here, so "-" goes
// through to passwordArgument and its strength is left to Save.
Status checkEmailAndPassword(const std::vector<std::string>& args) {
  if (args.size() != 2) return fail("missing email and password arguments");
  if (!validEmail(args[0])) return fail("missing or invalid email address");
  return ok();
}

// Arguments after the first are ignored, unlike in checkEmailAndPassword, which wants exactly two.
Status checkEmailOnly(const std::vector<std::string>& args) {
  if (args.empty() || !validEmail(args[0])) return fail("invalid or missing email address");
  return ok();
}

CommandPtr newAccountCommand(std::string use, std::string shortText, std::string example, RunFunc run) {
  auto c = std::make_shared<Command>();
  c->Use = std::move(use);
  c->Short = std::move(shortText);
  c->Example = std::move(example);
  // Any number of arguments reaches run, so run has to check the count itself before it indexes
  // args.
  c->Args = ArbitraryArgs();
  c->RunE = std::move(run);
  return c;
}

CommandPtr newUpsertCommand(std::shared_ptr<core::App> app) {
  return newAccountCommand(
      "upsert", "Creates, or updates if email exists, a single superuser", "superuser upsert test@example.com 1234567890",
      [app](Command& cmd, const std::vector<std::string>& args) -> Status {
        // Runs before passwordArgument, so a bad email fails without waiting on or consuming
        // standard input.
        QS_TRY(checkEmailAndPassword(args));
        QS_ASSIGN_OR_RETURN(std::string password, passwordArgument(args[1]));
        QS_ASSIGN_OR_RETURN(auto collection, superusersCollection(*app));
        auto found = app->FindAuthRecordByEmail(collection, args[0]);
        // Both cases end in the same Save, which chooses between create and update by whether the
        // record is new.
        core::RecordPtr record = found ? *found : core::NewRecord(collection);
        // Set on a found record too, which then takes the address as typed.
        record->SetEmail(args[0]);
        record->SetPassword(password);
        if (auto st = app->Save(record); !st) return fail(Error::wrap("failed to upsert superuser account", st.error()));
        cmd.PrintOut(color::green("Successfully saved superuser " + textfmt::quote(record->Email()) + "!") + "\n");
        return ok();
      });
}

CommandPtr newCreateCommand(std::shared_ptr<core::App> app) {
  return newAccountCommand(
      "create", "Creates a new superuser", "superuser create test@example.com 1234567890",
      [app](Command& cmd, const std::vector<std::string>& args) -> Status {
        QS_TRY(checkEmailAndPassword(args));
        QS_ASSIGN_OR_RETURN(std::string password, passwordArgument(args[1]));
        QS_ASSIGN_OR_RETURN(auto collection, superusersCollection(*app));
        // No lookup comes first, so a refusal of an already used email has to come from Save.
        auto record = core::NewRecord(collection);
        record->SetEmail(args[0]);
        record->SetPassword(password);
        if (auto st = app->Save(record); !st) {
          return fail(Error::wrap("failed to create new superuser account", st.error()));
        }
        cmd.PrintOut(color::green("Successfully created new superuser " + textfmt::quote(record->Email()) + "!") + "\n");
        return ok();
      });
}

CommandPtr newUpdateCommand(std::shared_ptr<core::App> app) {
  return newAccountCommand(
      "update", "Changes the password of a single superuser", "superuser update test@example.com 1234567890",
      [app](Command& cmd, const std::vector<std::string>& args) -> Status {
        QS_TRY(checkEmailAndPassword(args));
        QS_ASSIGN_OR_RETURN(std::string password, passwordArgument(args[1]));
        QS_ASSIGN_OR_RETURN(auto collection, superusersCollection(*app));
        auto found = app->FindAuthRecordByEmail(collection, args[0]);
        if (!found) return fail("superuser with email " + textfmt::quote(args[0]) + " doesn't exist");
        auto record = *found;
        record->SetPassword(password);
        if (auto st = app->Save(record); !st) {
          return fail(Error::wrap("failed to change superuser " + textfmt::quote(record->Email()) + " password",
                                  st.error()));
        }
        cmd.PrintOut(color::green("Successfully changed superuser " + textfmt::quote(record->Email()) + " password!") +
                     "\n");
        return ok();
      });
}

CommandPtr newDeleteCommand(std::shared_ptr<core::App> app) {
  return newAccountCommand(
      "delete", "Deletes an existing superuser", "superuser delete test@example.com",
      [app](Command& cmd, const std::vector<std::string>& args) -> Status {
        QS_TRY(checkEmailOnly(args));
        QS_ASSIGN_OR_RETURN(auto collection, superusersCollection(*app));
        auto found = app->FindAuthRecordByEmail(collection, args[0]);
        if (!found) {
          // Only a lookup that found nothing means "already gone"; any
          // other failure is reported.
          if (!is(found.error(), sqldb::ErrNoRows)) return fail(found.error());
          cmd.PrintOut(color::yellow("superuser " + textfmt::quote(args[0]) + " is missing or already deleted") + "\n");
          // A missing account counts as success, so scripts can repeat the delete.
          return ok();
        }
        if (auto st = app->Delete(*found); !st) {
          return fail(Error::wrap("failed to delete superuser " + textfmt::quote((*found)->Email()), st.error()));
        }
        // The record in memory outlives its row, so its email can still be shown.
        cmd.PrintOut(color::green("Successfully deleted superuser " + textfmt::quote((*found)->Email()) + "!") + "\n");
        return ok();
      });
}

CommandPtr newOTPCommand(std::shared_ptr<core::App> app) {
  return newAccountCommand(
      "otp", "Creates a new OTP for the specified superuser", "superuser otp test@example.com",
      [app](Command& cmd, const std::vector<std::string>& args) -> Status {
        QS_TRY(checkEmailOnly(args));
        QS_ASSIGN_OR_RETURN(auto collection, superusersCollection(*app));
        auto found = app->FindAuthRecordByEmail(collection, args[0]);
        if (!found) return fail("superuser with email " + textfmt::quote(args[0]) + " doesn't exist");
        if (!collection->OTP.Enabled) return fail("OTP auth is not enabled for the _superusers collection");
        // The length is signed, and a negative one would wrap to a huge size_t; the clamp turns -1
        // into 0. A length of 8 gives eight decimal digits. The plain password stays in this local
        // because it is printed after the save.
        const std::string password = security::RandomStringWithAlphabet(
            static_cast<size_t>(std::max<int64_t>(collection->OTP.Length, 0)), "0123456789");
        auto otp = core::NewOTP(*app);
        // The collection and record ids together tie the code to this one account.
        otp->SetCollectionRef(collection->Id);
        otp->SetRecordRef((*found)->Id);
        otp->SetPassword(password);
        if (auto st = app->Save(otp); !st) return fail(Error::wrap("failed to create OTP", st.error()));
        std::string out = color::headline("Successfully created OTP for superuser " + textfmt::quote((*found)->Email()) + ":");
        out += color::green("\n├─ Id:    " + otp->Id()) + "\n";
        out += color::green("├─ Pass:  " + password) + "\n";
        // Shows the collection's configured lifetime, not an end time: a duration of 180 prints
        // "180s".
        out += color::green("└─ Valid: " + std::to_string(collection->OTP.Duration) + "s\n\n");
        cmd.PrintOut(out);
        return ok();
      });
}

CommandPtr newIPsCommand(std::shared_ptr<core::App> app) {
  auto c = std::make_shared<Command>();
  c->Use = "ips";
  c->Short =
      "Updates the superuser IPs whitelist setting (the IPs/subnets arguments must be space separated; leave empty "
      "to clear the whitelist restriction)";
  c->Example = "superuser ips 127.0.0.1 10.0.0.0/24";
  c->Args = ArbitraryArgs();
  c->RunE = [app](Command& cmd, const std::vector<std::string>& args) -> Status {
    // The app's settings object is live and shared, so the edit is made on a clone; if the save
    // fails, the running settings keep their old list.
    QS_ASSIGN_OR_RETURN(std::shared_ptr<core::Settings> settings, app->Settings()->Clone());
    // Replaces the whole list rather than adding to it, so addresses to keep must be given again.
    // No arguments means an empty list.
    settings->SuperuserIPs = args;
    QS_TRY(app->Save(settings));
    if (args.empty()) {
      cmd.PrintOut(color::green("Successfully cleared SuperuserIPs setting!") + "\n");
      return ok();
    }
    std::string out = color::headline("Successfully updated SuperuserIPs setting:") + "\n";
    // Prints what the live settings hold after the save, not the arguments as typed.
    const auto saved = app->Settings()->snapshot().SuperuserIPs;
    for (size_t i = 0; i < saved.size(); ++i) {
      // The last entry gets the closing branch: with two entries, i = 0 gives "├─ " and i = 1
      // gives "└─ ".
      out += color::green((i + 1 < saved.size() ? "├─ " : "└─ ") + saved[i]) + "\n";
    }
    cmd.PrintOut(out);
    return ok();
  };
  return c;
}

}  // namespace

CommandPtr NewSuperuserCommand(std::shared_ptr<core::App> app) {
  auto group = std::make_shared<Command>();
  group->Use = "superuser";
  group->Short = "Manage superusers";
  group->AddCommand(newUpsertCommand(app));
  group->AddCommand(newCreateCommand(app));
  group->AddCommand(newUpdateCommand(app));
  group->AddCommand(newDeleteCommand(app));
  group->AddCommand(newOTPCommand(app));
  // Moves the app pointer away, so this must stay the last use of app; a subcommand added below it
  // would capture a null pointer.
  group->AddCommand(newIPsCommand(std::move(app)));
  return group;
}

}  // namespace qs::cmd
