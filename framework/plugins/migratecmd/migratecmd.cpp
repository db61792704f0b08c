/*
 * Fills in the plugin's defaults and serves the migrate command, which either writes a migration
 * file or hands its arguments to the migrations runner. Both writing commands end in
 * migrateCreateHandler: a snapshot first renders the collections to text and passes that in as the
 * template, while a blank file passes none. Register ties it together by attaching the command to
 * a root and binding the automigrate handler if configured. Streams and clock are replaceable
 * members, so prompts, output and file names all follow whatever was set last.
 */
#include "framework/plugins/migratecmd/migratecmd.h"

#include <filesystem>
#include <iostream>
#include <optional>

#include "framework/core/app.h"
#include "framework/core/migrations_list.h"
#include "framework/core/migrations_runner.h"
#include "framework/plugins/migratecmd/migration_file.h"
#include "framework/tools/color/color.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/osutils/clean_path.h"
#include "framework/tools/osutils/prompt.h"
#include "framework/tools/osutils/sys_error.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::plugins::migratecmd {

Plugin::Plugin(std::shared_ptr<core::App> app, Config config)
    : app_(std::move(app)), config_(std::move(config)), in_(&std::cin), out_(&std::cout), promptOut_(&std::cerr) {
  // Saved before the default is filled in, so a run with another --lang can work out that
  // language's own default directory.
  givenDir_ = config_.Dir;
  if (config_.TemplateLang.empty()) config_.TemplateLang = std::string(kTemplateLangCpp);
  if (config_.Dir.empty()) {
    const std::string sub = isJS() ? "../qs_migrations" : "../migrations";
    // With a data directory of /srv/app/qs_data, the C++ default is
    // /srv/app/qs_data/../migrations, cleaned to /srv/app/migrations.
    config_.Dir = osutils::CleanPath(app_->DataDir() + "/" + sub);
  }
  clock_ = [] { return std::chrono::system_clock::now(); };
}

// Only the addresses are kept, so the streams must outlive the plugin.
void Plugin::setIO(std::istream& in, std::ostream& out, std::ostream& promptOut) {
  in_ = &in;
  out_ = &out;
  promptOut_ = &promptOut;
}

bool Plugin::isJS() const { return config_.TemplateLang == kTemplateLangJS; }

// The language doubles as the extension: at 1700000000 seconds, "created_posts" in C++ gives
// 1700000000_created_posts.cpp.
std::string Plugin::fileName(std::string_view namePart) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  std::string name = std::to_string(seconds);
  name += '_';
  name += namePart;
  name += '.';
  name += config_.TemplateLang;
  return name;
}

bool Plugin::confirm(std::string_view question) const { return osutils::YesNoPrompt(question, false, *in_, *promptOut_); }

cmd::CommandPtr Plugin::createCommand() {
  auto c = std::make_shared<cmd::Command>();
  c->Use = "migrate";
  c->Short = "Executes app DB migration scripts";
  c->Long =
      "Supported arguments are:\n"
      "- up            - runs all available migrations\n"
      "- down [number] - reverts the last [number] applied migrations\n"
      "- create name   - creates new blank migration template file\n"
      "- collections   - creates new migration file with snapshot of the local collections configuration\n"
      "- history-sync  - ensures that the _migrations history table doesn't have references to deleted migration "
      "files\n";
  c->Args = cmd::ArbitraryArgs();
  c->SilenceUsage = true;
  c->Flags().StringVar(&langFlag_, "lang", "",
                       "the template language of the written files for this run: \"js\" or \"cpp\" "
                       "(default: the configured one)");
  // Captures the plugin by raw pointer, so the plugin must outlive the command; Register arranges
  // that by wrapping this function.
  c->RunE = [this](cmd::Command&, const std::vector<std::string>& args) -> Status {
    const std::string first = args.empty() ? std::string() : args[0];
    if (first == "create" || first == "collections") {
      // Another language for this run: its own defaults, the same streams.
      Plugin* writer = this;
      // Declared outside the if so that the temporary plugin lives as long as the writer pointer
      // that may refer to it.
      std::optional<Plugin> other;
      if (!langFlag_.empty() && langFlag_ != config_.TemplateLang) {
        // Passes the directory as given, not the completed one: with none configured, --lang js on
        // a C++ plugin writes to qs_migrations instead of migrations.
        other.emplace(app_, Config{givenDir_, config_.Automigrate, langFlag_});
        other->setIO(*in_, *out_, *promptOut_);
        other->setClock(clock_);
        writer = &*other;
      }
      // The first argument matched a command word, so args is not empty and begin() + 1 is valid.
      const std::vector<std::string> rest(args.begin() + 1, args.end());
      if (first == "create") {
        QS_TRY(writer->migrateCreateHandler("", rest, true));
      } else {
        QS_TRY(writer->migrateCollectionsHandler(rest, true));
      }
      return ok();
    }
    // Built on each run, so it includes whatever has been registered by then, system migrations
    // ahead of the app's.
    core::MigrationsList list;
    list.Copy(core::SystemMigrations());
    list.Copy(core::AppMigrations());
    auto runner = core::NewMigrationsRunner(*app_, std::move(list));
    runner.SetOutput(*out_);
    runner.SetConfirm([this](std::string_view q) { return confirm(q); });
    return runner.Run(args);
  };
  return c;
}

// Only args[0] is used, in snake case, as the name part. Nothing touches the disk until the
// question is answered.
Result<std::string> Plugin::migrateCreateHandler(std::string_view tmpl, const std::vector<std::string>& args,
                                                 bool interactive) {
  if (args.empty()) return fail("missing migration file name");
  const std::string name = fileName(inflector::Snakecase(args[0]));
  const std::string path = osutils::JoinPath(config_.Dir, name);

  if (interactive && !confirm("Do you really want to create migration " + textfmt::quote(path) + "?")) {
    *out_ << "The command has been cancelled\n";
    // Declining is a success with an empty name, not an error.
    return std::string();
  }

  // The blank templates never fail.
  const std::string content = tmpl.empty() ? blankTemplate() : std::string(tmpl);

  std::error_code ec;
  std::filesystem::create_directories(config_.Dir, ec);
  if (ec) return fail(osutils::detail::sysError("mkdir", config_.Dir, ec.value()));

  if (auto st = writeMigrationFile(path, content); !st) {
    return fail("failed to save migration file " + textfmt::quote(path) + ": " + st.error().message());
  }

  if (interactive) *out_ << "Successfully created file " + textfmt::quote(path) + "\n";
  return name;
}

// Puts "collections_snapshot" first, so it becomes the file name and the caller's own arguments
// have no effect on it.
Result<std::string> Plugin::migrateCollectionsHandler(const std::vector<std::string>& args, bool interactive) {
  std::vector<std::string> createArgs{"collections_snapshot"};
  createArgs.insert(createArgs.end(), args.begin(), args.end());

  std::vector<core::CollectionPtr> collections;
  {
    auto query = app_->CollectionQuery();
    if (!query) return fail("failed to fetch migrations list: " + query.error().message());
    // Oldest collections come first in the snapshot.
    query->OrderBy({"created ASC"});
    auto rows = query->All();
    if (!rows) return fail("failed to fetch migrations list: " + rows.error().message());
    for (const auto& row : *rows) {
      auto c = std::make_shared<core::Collection>();
      // One unreadable row ends the whole snapshot before any file is written.
      if (auto st = c->ScanRow(row); !st) return fail("failed to fetch migrations list: " + st.error().message());
      collections.push_back(std::move(c));
    }
  }

  auto text = snapshotTemplate(collections);
  if (!text) return fail("failed to resolve template: " + text.error().message());
  return migrateCreateHandler(*text, createArgs, interactive);
}

Result<std::shared_ptr<Plugin>> Register(std::shared_ptr<core::App> app, cmd::Command* root, Config config) {
  auto p = std::make_shared<Plugin>(std::move(app), std::move(config));
  if (root) {
    // The command holds the plugin for the life of the process.
    auto command = p->createCommand();
    // The inner function holds only a raw pointer; this shared copy keeps the plugin alive even if
    // the caller drops the returned one.
    auto keep = p;
    auto run = command->RunE;
    command->RunE = [keep, run](cmd::Command& c, const std::vector<std::string>& args) { return run(c, args); };
    root->AddCommand(command);
  }
  // The plugin is passed to itself as a shared pointer because the bound handlers keep a copy of
  // it.
  if (p->config().Automigrate) p->bindAutomigrate(p);
  return p;
}

}  // namespace qs::plugins::migratecmd
