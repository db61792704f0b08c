#pragma once

// The `migrate` command: applies and reverts the app's migrations, syncs
// their journal, and writes new migration files (blank, or a snapshot of
// every collection) in C++ or JavaScript. With Automigrate on, every
// collection change made through the collections admin API also leaves a
// migration file describing it, recorded as applied.
//
// A C++ file written here registers itself in core::AppMigrations() once it
// is built into the program (the project's top-level migrations/ folder is
// compiled into the executable); the JavaScript files are written, never
// run.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/cmd/command.h"
#include "framework/core/collection.h"
#include "framework/tools/any/any.h"
#include "framework/tools/errors/error.h"

namespace qs::core {
class App;
struct CollectionRequestEvent;
}  // namespace qs::core

namespace qs::plugins::migratecmd {

inline constexpr std::string_view kTemplateLangJS = "js";
inline constexpr std::string_view kTemplateLangCpp = "cpp";

struct Config {
  // Where migration files are written. Empty: "migrations" beside the data
  // directory ("qs_migrations" for JavaScript).
  std::string Dir;
  // Write a migration file after each collection change of the admin API.
  bool Automigrate = false;
  // "js" for JavaScript files; anything else writes C++. Empty: "cpp".
  std::string TemplateLang;
};

// What a diff template returns when the two states give no statement.
inline constexpr Sentinel ErrEmptyTemplate{"empty template"};

class Plugin {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Completes the configuration's defaults against the app's data
  // directory.
  Plugin(std::shared_ptr<core::App> app, Config config);

  [[nodiscard]] const Config& config() const { return config_; }

  // The command, ready to be added to a root command.
  [[nodiscard]] cmd::CommandPtr createCommand();

  // Writes one migration file holding `tmpl` (the blank template when
  // empty); returns its file name, "" when the question was declined.
  [[nodiscard]] Result<std::string> migrateCreateHandler(std::string_view tmpl, const std::vector<std::string>& args,
                                                         bool interactive);
  // Writes one file with the snapshot of every collection.
  [[nodiscard]] Result<std::string> migrateCollectionsHandler(const std::vector<std::string>& args, bool interactive);
  // The handler bound to the collection create, update and delete requests
  // when Automigrate is on.
  [[nodiscard]] Status automigrateOnCollectionChange(core::CollectionRequestEvent& e);
  // Binds that handler, without id at priority 0, holding `self`.
  void bindAutomigrate(const std::shared_ptr<Plugin>& self);

  // The templates of the configured language.
  [[nodiscard]] std::string blankTemplate() const;
  [[nodiscard]] Result<std::string> snapshotTemplate(const std::vector<core::CollectionPtr>& collections) const;
  [[nodiscard]] Result<std::string> createTemplate(const core::Collection& collection) const;
  [[nodiscard]] Result<std::string> deleteTemplate(const core::Collection& collection) const;
  // Either state may be null, not both; ErrEmptyTemplate when nothing that
  // the template tracks differs.
  [[nodiscard]] Result<std::string> diffTemplate(const core::Collection* newState,
                                                 const core::Collection* oldState) const;

  // Seams for tests: the prompts' input and output, the command's output
  // and the clock that names files.
  void setIO(std::istream& in, std::ostream& out, std::ostream& promptOut);
  void setClock(Clock clock) { clock_ = std::move(clock); }

 private:
  [[nodiscard]] bool isJS() const;
  [[nodiscard]] std::string fileName(std::string_view namePart) const;
  [[nodiscard]] bool confirm(std::string_view question) const;

  std::shared_ptr<core::App> app_;
  Config config_;
  // The Dir as given (empty: the default of the language).
  std::string givenDir_;
  // The command's --lang flag: another template language for one run.
  std::string langFlag_;
  std::istream* in_;
  std::ostream* out_;
  std::ostream* promptOut_;
  Clock clock_;
};

// Builds the plugin, adds the `migrate` command to `root` (when given) and,
// with Automigrate on, binds the automigrate handler to the collection
// create, update and delete request hooks. Never fails today.
[[nodiscard]] Result<std::shared_ptr<Plugin>> Register(std::shared_ptr<core::App> app, cmd::Command* root,
                                                       Config config);

// Template helpers, exposed for their tests.
namespace templates_detail {

// The collection's public JSON read back as a dynamic map (numbers as
// doubles).
[[nodiscard]] Result<Any::Map> toMap(const core::Collection& c);
// The JSON text of `v` with sorted keys, one member per line, `prefix`
// before every line after the first and `indent` per level, with the
// writer's \u escapes of printable characters turned back into them.
[[nodiscard]] Result<std::string> marhshalWithoutEscape(const Any& v, std::string_view prefix,
                                                        std::string_view indent);
// The members of `newMap` that differ from `oldMap` (nested maps by their
// own difference), and null for members that only `oldMap` has.
[[nodiscard]] Any::Map diffMaps(const Any::Map& oldMap, const Any::Map& newMap,
                                const std::vector<std::string>& excludeKeys);
void deleteNestedMapKey(Any::Map& m, const std::vector<std::string>& path);
// `text` as a C++ raw string literal, whatever it holds.
[[nodiscard]] std::string cppRawLiteral(std::string_view text);
// `text` as a C++ string literal with escapes.
[[nodiscard]] std::string cppQuote(std::string_view text);

}  // namespace templates_detail

}  // namespace qs::plugins::migratecmd
