/*
 * Checks the migrate command plugin against an app bootstrapped in a temporary directory: the
 * texts its templates return, the files its handlers write and the journal rows left by its
 * collection hooks. The base fixture owns the app and three string streams, and plugin() ties a
 * newly registered plugin to them and to a fixed clock, so file names, answers and messages are
 * known in advance. C++ output is also handed to a compiler, because matching text doesn't show
 * that a file builds. A derived fixture fires the collection request hooks, whose file and row
 * follow the saved change.
 */
#include "framework/plugins/migratecmd/migratecmd.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/core/base_app.h"
#include "framework/core/core_test_models.h"
#include "framework/core/migrations_list.h"
#include "framework/core/request_events.h"
#include "framework/migrations/migrations.h"
#include "framework/tools/sqldb/query.h"

namespace qs::plugins::migratecmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixed clock in seconds. It becomes the prefix of generated file names, such as
// 1700000000_add_users.cpp, and journalRows() filters on its first four digits, so both must
// change together.
constexpr int64_t kNow = 1700000000;

// Empty strings are left for the plugin to replace with its defaults.
Config cfg(std::string dir = "", std::string lang = "", bool automigrate = false) {
  Config c;
  c.Dir = std::move(dir);
  c.TemplateLang = std::move(lang);
  c.Automigrate = automigrate;
  return c;
}

// A file that can't be opened gives an empty string, so a missing file shows up as a content
// mismatch in the caller.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compiles a generated C++ file against the project's headers; returns the
// compiler's output when it fails.
std::string compileErrors(const std::string& dir, const std::string& name, const std::string& source) {
  const auto path = std::filesystem::path(dir) / name;
  {
    // The inner block ends the stream's life, so the source is flushed and closed before the
    // compiler opens it.
    std::ofstream out(path, std::ios::binary);
    out << source;
  }
  const auto log = std::filesystem::path(dir) / (name + ".log");
  // -fsyntax-only checks the source without producing an object file, and -Werror turns a mere
  // warning, such as an unused parameter in a generated lambda, into a failure. The quotes keep
  // paths with blanks in one piece.
  const std::string command = std::string("'") + QS_CXX_COMPILER + "' -std=c++23 -fsyntax-only -Wall -Wextra -Werror -I '" +
                              QS_SOURCE_ROOT + "' '" + path.string() + "' > '" + log.string() + "' 2>&1";
  const int rc = std::system(command.c_str());
  if (rc == 0) return {};
  // The source goes into the message too, so a diagnostic can be matched to the generated line it
  // complains about.
  return "exit " + std::to_string(rc) + ":\n" + readFile(log) + "\n--- source ---\n" + source;
}

class MigrateCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    migrations::RegisterSystemMigrations();
    core::BaseAppConfig config;
    // The data directory is one level below the temporary one because the default migrations
    // directory is placed beside it; this way that also lands inside the temporary directory.
    config.DataDir = (std::filesystem::path(dir.path()) / "qs_data").string();
    app = core::BaseApp::New(config);
    auto st = app->Bootstrap();
    ASSERT_TRUE(st) << st.error().message();
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so app may still be null here.
  void TearDown() override {
    if (app) (void)app->ResetBootstrapState();
  }

  // Each call registers one more plugin on the same app, which lets a test compare a C++ and a
  // JavaScript plugin side by side. They share the fixture's streams, so out collects the messages
  // of them all until a test clears it.
  std::shared_ptr<Plugin> plugin(Config config = {}) {
    auto p = Register(app, nullptr, std::move(config));
    EXPECT_TRUE(p);
    (*p)->setClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); });
    (*p)->setIO(in, out, prompts);
    return *p;
  }

  // "posts" with one field of most types, a rule with the characters the
  // writer escapes, and a value holding the raw literal's end.
  core::CollectionPtr posts() {
    auto c = core::NewBaseCollection("posts", "pbc_posts");
    c->ListRule = "title != '' && views > 1 && views < 10";
    // Position 100 lies past the end, so the fields follow what the collection already has; title
    // ends up at index 1, which the diff test relies on. In the JSON text the value a)qs is
    // followed by its closing quote, which makes exactly the sequence that ends the generated raw
    // literal. The other value is a real backslash followed by u0041, not the letter A.
    auto st = c->Fields.AddMarshaledJSONAt(100, R"([
      {"type":"text","name":"title","id":"text_title","pattern":"^[a-z`]+$"},
      {"type":"number","name":"views","id":"number_views","min":0.5},
      {"type":"bool","name":"active","id":"bool_active"},
      {"type":"select","name":"tags","id":"select_tags","values":["a)qs","b\\u0041"],"maxSelect":2},
      {"type":"json","name":"meta","id":"json_meta","maxSize":100},
      {"type":"email","name":"contact","id":"email_contact"},
      {"type":"date","name":"published","id":"date_published"},
      {"type":"file","name":"cover","id":"file_cover","maxSelect":1,"maxSize":1000}
    ])");
    EXPECT_TRUE(st) << st.error().message();
    return c;
  }

  // Looks the collection up again by id after saving, so tests work with what the app returns and
  // not with the object they built. Gives null when the lookup fails.
  core::CollectionPtr saved(core::CollectionPtr c) {
    auto st = app->Save(c);
    EXPECT_TRUE(st) << st.error().message();
    auto loaded = app->FindCollectionByNameOrId(c->Id);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : nullptr;
  }

  // Declared before app and therefore destroyed after it: members go in reverse order, so the
  // fixture lets go of the app before the directory object.
  core::testing::TempDir dir;
  std::shared_ptr<core::BaseApp> app;
  std::stringstream in;
  std::stringstream out;
  std::stringstream prompts;
};

// With the data directory at <dir>/qs_data, an empty Dir becomes <dir>/migrations for C++ and
// <dir>/qs_migrations for JavaScript, while a given Dir is kept as it is.
TEST_F(MigrateCmdTest, ConfigDefaultsFollowTheLanguageAndTheDataDirectory) {
  EXPECT_EQ(plugin()->config().Dir, (std::filesystem::path(dir.path()) / "migrations").string());
  EXPECT_EQ(plugin()->config().TemplateLang, "cpp");
  EXPECT_FALSE(plugin()->config().Automigrate);
  EXPECT_EQ(plugin(cfg("", "js"))->config().Dir, (std::filesystem::path(dir.path()) / "qs_migrations").string());
  EXPECT_EQ(plugin(cfg("/x/y"))->config().Dir, "/x/y");
}

TEST_F(MigrateCmdTest, EveryCppTemplateCompiles) {
  auto p = plugin();
  auto created = saved(posts());
  auto users = app->FindCollectionByNameOrId("users");
  ASSERT_TRUE(users);

  // A second lookup, so that created keeps the old state for the diff while this one is edited.
  auto changed = app->FindCollectionByNameOrId(created->Id);
  ASSERT_TRUE(changed);
  (*changed)->Name = "articles";
  (*changed)->ViewRule = std::nullopt;
  (*changed)->Fields.RemoveById("bool_active");
  // The diff needs all kinds of statement. url_link is a new id and gives an added field; the next
  // call reuses the id text_title and gives an updated one; bool_active, taken out above, gives a
  // removed one.
  ASSERT_TRUE((*changed)->Fields.AddMarshaledJSONAt(2, R"({"type":"url","name":"link","id":"url_link"})"));
  ASSERT_TRUE((*changed)->Fields.AddMarshaledJSONAt(0, R"({"type":"text","name":"heading","id":"text_title"})"));

  auto all = app->FindAllCollections();
  ASSERT_TRUE(all);

  struct Case {
    std::string name;
    Result<std::string> text;
  } cases[] = {
      {"blank.cpp", p->blankTemplate()},
      {"snapshot.cpp", p->snapshotTemplate(*all)},
      {"create.cpp", p->createTemplate(*created)},
      {"create_auth.cpp", p->createTemplate(**users)},
      {"delete.cpp", p->deleteTemplate(*created)},
      {"diff.cpp", p->diffTemplate(changed->get(), created.get())},
      {"diff_fields_only.cpp", [&] {
         // Differs from created by one missing field and nothing else, so the text has field
         // statements but no collection data.
         auto moved = std::make_shared<core::Collection>(*created);
         moved->Fields.RemoveById("json_meta");
         return p->diffTemplate(moved.get(), created.get());
       }()},
  };
  // Checked before any thread starts, since the checks below dereference the text.
  for (auto& c : cases) ASSERT_TRUE(c.text) << c.name << ": " << c.text.error().message();
  // Each check is a compiler run of a few seconds; they run side by side.
  std::vector<std::future<std::string>> checks;
  for (auto& c : cases) {
    // Here c refers to an element of cases, not to a loop copy, so the capture stays valid after
    // the iteration ends. The case names differ, which gives each run its own source and log file.
    checks.push_back(std::async(std::launch::async, [&] { return compileErrors(dir.path(), c.name, *c.text); }));
  }
  // get() waits for the run; checks were added in the order of cases, so the same index names the
  // right template.
  for (size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(checks[i].get(), "") << cases[i].name;
}

// Covers the fixed parts of both languages, the escapes undone by the writer, and the keys that
// the templates strip before writing.
TEST_F(MigrateCmdTest, TemplatesKeepTheirTextsAndLeaveOutWhatMustNotBePinned) {
  auto cpp = plugin();
  auto js = plugin(cfg("", "js"));
  EXPECT_EQ(js->blankTemplate(),
            "/// <reference path=\"../qs_data/types.d.ts\" />\nmigrate((app) => {\n  // add up queries...\n}, (app) => "
            "{\n  // add down queries...\n})\n");
  EXPECT_THAT(cpp->blankTemplate(), HasSubstr("namespace migrations {"));
  EXPECT_THAT(cpp->blankTemplate(), HasSubstr("\t\t// add up queries...\n\n\t\treturn qs::ok();\n"));

  auto c = saved(posts());
  for (auto* p : {cpp.get(), js.get()}) {
    auto text = p->createTemplate(*c);
    ASSERT_TRUE(text) << text.error().message();
    // Searched with its quotes, so a word such as createRule doesn't count as a match.
    EXPECT_THAT(*text, Not(HasSubstr("\"created\"")));
    EXPECT_THAT(*text, Not(HasSubstr("\"updated\"")));
    EXPECT_THAT(*text, HasSubstr("title != '' && views > 1 && views < 10")) << "no \\u003c escapes";
    // The text looked for is b, two backslashes, u0041: the JSON form of one backslash before
    // u0041. Had the second backslash been read as the start of an escape, the letter A would
    // stand here.
    EXPECT_THAT(*text, HasSubstr("b\\\\u0041")) << "an escaped backslash before u stays";
  }
  auto jsText = js->createTemplate(*c);
  EXPECT_THAT(*jsText, HasSubstr("\"pattern\": \"^[a-z`]+$\"")) << "JavaScript keeps the backquote";
  EXPECT_THAT(*jsText, HasSubstr("\n  return app.save(collection);\n}, (app) => {\n  const collection = "
                                 "app.findCollectionByNameOrId(\"pbc_posts\");\n\n  return app.delete(collection);\n})\n"));
  EXPECT_THAT(*jsText, HasSubstr("const collection = new Collection({\n    \"createRule\": null,"))
      << "sorted keys, two-blank prefix and indentation";

  // The provider is added in memory without a save, so its client id would reach the text unless
  // the template drops oauth2.providers.
  auto users = app->FindCollectionByNameOrId("users");
  ASSERT_TRUE(users);
  (*users)->OAuth2.Providers.push_back({});
  (*users)->OAuth2.Providers.back().Name = "google";
  (*users)->OAuth2.Providers.back().ClientId = "client-id-1";
  auto authText = cpp->createTemplate(**users);
  ASSERT_TRUE(authText);
  EXPECT_THAT(*authText, Not(HasSubstr("providers")));
  EXPECT_THAT(*authText, Not(HasSubstr("client-id-1")));
  // The template code removes timestamps and providers only, so this one rests on the collection's
  // own JSON leaving secrets out.
  EXPECT_THAT(*authText, Not(HasSubstr("\"secret\"")));
}

// Makes one change at a time and checks the statements of both directions, then the cases without
// a diff: a pure move, no state at all, and one state missing.
TEST_F(MigrateCmdTest, DiffStatementsFollowTheChange) {
  auto js = plugin(cfg("", "js"));
  auto cpp = plugin();
  auto old = saved(posts());
  // Each case starts from a new copy of the stored state, so changes don't add up from one case to
  // the next.
  auto copy = [&] { return std::make_shared<core::Collection>(*old); };

  auto rule = copy();
  // The up step must write null for the rule and the down step its former text; no other key may
  // appear in either object.
  rule->ListRule = std::nullopt;
  auto text = js->diffTemplate(rule.get(), old.get());
  ASSERT_TRUE(text);
  // The single blank line before return belongs to the file's frame; the line break that ends the
  // statement itself has been trimmed.
  EXPECT_THAT(*text, HasSubstr("  // update collection data\n  unmarshal({\n    \"listRule\": null\n  }, collection)\n\n  return"));
  EXPECT_THAT(*text, HasSubstr("unmarshal({\n    \"listRule\": \"title != '' && views > 1 && views < 10\"\n  }, collection)"));

  auto added = copy();
  // The id isn't in the old state, so up adds the field at its new index 2 and down removes it by
  // id, for which no position is needed.
  ASSERT_TRUE(added->Fields.AddMarshaledJSONAt(2, R"({"type":"bool","name":"pinned","id":"bool_pinned"})"));
  text = js->diffTemplate(added.get(), old.get());
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("  // add field\n  collection.fields.addAt(2, new Field({"));
  EXPECT_THAT(*text, HasSubstr("  // remove field\n  collection.fields.removeById(\"bool_pinned\")\n"));
  auto cppText = cpp->diffTemplate(added.get(), old.get());
  ASSERT_TRUE(cppText);
  EXPECT_THAT(*cppText, HasSubstr("\t\t// add field\n\t\tif (auto st = collection->Fields.AddMarshaledJSONAt(2, R\"qs({"));
  EXPECT_THAT(*cppText, HasSubstr("\t\t// remove field\n\t\tcollection->Fields.RemoveById(\"bool_pinned\");\n"));
  EXPECT_THAT(*cppText, Not(HasSubstr("UnmarshalJSON"))) << "fields only: no collection data";

  auto renamed = copy();
  // Reusing the id text_title replaces title and moves it to index 5, which makes this an update
  // and not a removal plus an addition.
  ASSERT_TRUE(renamed->Fields.AddMarshaledJSONAt(5, R"({"type":"text","name":"heading","id":"text_title"})"));
  text = js->diffTemplate(renamed.get(), old.get());
  ASSERT_TRUE(text);
  // Splits the text where the down step begins, so each index is checked in its own direction: 5
  // going up, and 1, the old place, going down.
  const auto upEnd = text->find("}, (app) => {");
  EXPECT_THAT(text->substr(0, upEnd), HasSubstr("// update field\n  collection.fields.addAt(5, new Field({"));
  EXPECT_THAT(text->substr(upEnd), HasSubstr("// update field\n  collection.fields.addAt(1, new Field({"));

  // Takes views out and appends the same field. Fields are matched by id and compared by their
  // text, so a change of position alone yields no statement and the diff reports an empty
  // template.
  auto moved = copy();
  auto views = moved->Fields.GetByName("views");
  ASSERT_TRUE(views);
  moved->Fields.RemoveById("number_views");
  moved->Fields.Add(views);
  auto none = js->diffTemplate(moved.get(), old.get());
  ASSERT_FALSE(none);
  EXPECT_TRUE(qs::is(none.error(), ErrEmptyTemplate));

  auto neither = js->diffTemplate(nullptr, nullptr);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "the diff template require at least one of the collection to be non-nil");
  // With one side null the diff turns into the plain delete or create text, character for
  // character.
  EXPECT_EQ(*js->diffTemplate(nullptr, old.get()), *js->deleteTemplate(*old));
  EXPECT_EQ(*js->diffTemplate(old.get(), nullptr), *js->createTemplate(*old));
}

// Checks the round trip: a partial object written by the diff helpers and read onto a loaded
// collection must give the changed values.
TEST_F(MigrateCmdTest, TheWrittenCollectionDataReadsBackOntoTheOldState) {
  auto old = saved(posts());
  auto changed = std::make_shared<core::Collection>(*old);
  changed->Name = "articles";
  changed->ListRule = std::nullopt;
  // Holds characters that HTML-minded JSON writers escape, a literal backslash before u0041, and
  // the line separator U+2028.
  changed->ViewRule = "a < b && c > \"\\u0041\" \u2028";

  auto oldMap = templates_detail::toMap(*old);
  auto newMap = templates_detail::toMap(*changed);
  ASSERT_TRUE(oldMap && newMap);
  // The same keys that diffTemplate leaves out, so the result matches the object it would write.
  auto up = templates_detail::diffMaps(*oldMap, *newMap, {"fields", "created", "updated"});
  EXPECT_EQ(up.size(), 3u) << "name, listRule and viewRule only";
  auto text = templates_detail::marhshalWithoutEscape(Any(up), "\t\t", "\t");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("\u2028")) << "the separator is written as itself";

  auto target = app->FindCollectionByNameOrId(old->Id);
  ASSERT_TRUE(target);
  auto st = (*target)->UnmarshalJSON(*text);
  ASSERT_TRUE(st) << st.error().message() << "\n" << *text;
  EXPECT_EQ((*target)->Name, "articles");
  // The key is present with the value null, which clears the rule; a key left out of the object
  // would say nothing about it.
  EXPECT_EQ((*target)->ListRule, std::nullopt);
  EXPECT_EQ((*target)->ViewRule, changed->ViewRule);
}

TEST_F(MigrateCmdTest, RawLiteralsHoldAnyText) {
  using templates_detail::cppRawLiteral;
  // The input a)qs"b is cut in two: the first literal holds a)q, the second s"b, and the compiler
  // joins them back into the input.
  EXPECT_EQ(cppRawLiteral("a)qs\"b"), "R\"qs(a)q)qs\" R\"qs(s\"b)qs\"");
  // The line break is character 10, octal 012, and the question mark is 63, octal 077.
  EXPECT_EQ(templates_detail::cppQuote("a\"b\\c\n?"), "\"a\\\"b\\\\c\\012\\077\"");
}

TEST_F(MigrateCmdTest, CreateAsksThenWritesTheBlankTemplate) {
  const std::string migrationsDir = (std::filesystem::path(dir.path()) / "nested" / "migrations").string();
  auto p = plugin(cfg(migrationsDir));

  // The name is checked before anything touches the disk, so no directory is left behind.
  auto missing = p->migrateCreateHandler("", {}, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing migration file name");
  EXPECT_FALSE(std::filesystem::exists(migrationsDir));

  in.str("maybe\n no \n");
  auto declined = p->migrateCreateHandler("", {"AddUsers"}, true);
  // Declining counts as success with an empty file name, and not even the directory is created.
  ASSERT_TRUE(declined);
  EXPECT_EQ(*declined, "");
  EXPECT_EQ(out.str(), "The command has been cancelled\n");
  EXPECT_THAT(prompts.str(), HasSubstr("Do you really want to create migration \"" + migrationsDir +
                                       "/1700000000_add_users.cpp\"?"));
  EXPECT_FALSE(std::filesystem::exists(migrationsDir));

  // str() replaces the text but keeps the stream's state, so an end-of-file flag from the earlier
  // read would make the next one fail.
  in.clear();
  in.str(" YES\n");
  // Emptied so that the exact comparison below sees the new message only.
  out.str("");
  // The answer is accepted despite its blank and capitals, the second argument plays no part, and
  // the empty template text stands for the blank template.
  auto name = p->migrateCreateHandler("", {"AddUsers", "ignored"}, true);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "1700000000_add_users.cpp");
  const auto path = std::filesystem::path(migrationsDir) / *name;
  EXPECT_EQ(readFile(path), p->blankTemplate());
  EXPECT_EQ(out.str(), "Successfully created file \"" + path.string() + "\"\n");

  // The words add users give the same file name as AddUsers under the fixed clock, so the existing
  // file is replaced; the shorter text must leave no tail of the old one. With the last argument
  // false there is no question to answer.
  auto again = p->migrateCreateHandler("replaced", {"add users"}, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *name);
  EXPECT_EQ(readFile(path), "replaced");

  // No character of the name survives, which leaves an empty part after the underscore instead of
  // an error.
  auto symbols = p->migrateCreateHandler("x", {"!!"}, false);
  ASSERT_TRUE(symbols);
  EXPECT_EQ(*symbols, "1700000000_.cpp");
}

TEST_F(MigrateCmdTest, CollectionsWritesASnapshotOfEveryCollection) {
  saved(posts());
  // The default directory depends on the language, so the two snapshots go to different places.
  for (const std::string lang : {"cpp", "js"}) {
    auto p = plugin(cfg("", lang));
    auto name = p->migrateCollectionsHandler({"more", "words"}, false);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "1700000000_collections_snapshot." + lang);
    const std::string text = readFile(std::filesystem::path(p->config().Dir) / *name);
    EXPECT_THAT(text, HasSubstr("\"name\": \"_superusers\""));
    EXPECT_THAT(text, HasSubstr("\"name\": \"posts\""));
    // The snapshot keeps the order of the list it is given, so a collection made at bootstrap
    // stands before posts.
    EXPECT_LT(text.find("\"name\": \"_mfas\""), text.find("\"name\": \"posts\"")) << "oldest first";
  }
}

// Registers a migration that creates a table, then drives the command through applying it, finding
// nothing left to do, reverting it and refusing an unknown word.
TEST_F(MigrateCmdTest, TheCommandRunsTheMigrationsOfBothLists) {
  ASSERT_TRUE(migrations::Register(
      [](core::App& tx) -> Status {
        // Both steps take the database from the app passed to them, not from the fixture, so their
        // statements run where the runner wants them.
        QS_ASSIGN_OR_RETURN(auto db, tx.DB());
        QS_TRY(db->NewQuery("CREATE TABLE cmd_probe (id TEXT)").Execute());
        return ok();
      },
      [](core::App& tx) -> Status {
        QS_ASSIGN_OR_RETURN(auto db, tx.DB());
        QS_TRY(db->NewQuery("DROP TABLE cmd_probe").Execute());
        return ok();
      }));
  // Asserted first because back() on an empty list is undefined.
  ASSERT_FALSE(core::AppMigrations().Items().empty());
  EXPECT_EQ(core::AppMigrations().Items().back()->File, "migratecmd_test.cpp") << "named after its source file";

  auto p = plugin();
  auto command = p->createCommand();
  EXPECT_EQ(command->Name(), "migrate");
  EXPECT_EQ(command->Short, "Executes app DB migration scripts");

  // Without arguments the command acts like up. The second run, with up spelled out, finds the
  // migration already applied.
  ASSERT_TRUE(command->RunE(*command, {}));
  EXPECT_THAT(out.str(), HasSubstr("Applied migratecmd_test.cpp"));
  EXPECT_TRUE(app->HasTable("cmd_probe"));
  out.str("");
  ASSERT_TRUE(command->RunE(*command, {"up"}));
  EXPECT_THAT(out.str(), HasSubstr("No new migrations to apply."));

  // Reverting asks first, and the prompt lists the files concerned, so the answer must be in the
  // stream before the call.
  in.str("y\n");
  out.str("");
  ASSERT_TRUE(command->RunE(*command, {"down", "1"}));
  EXPECT_THAT(prompts.str(), HasSubstr("\nmigratecmd_test.cpp\nDo you really want to revert the last 1 applied migration(s)?"));
  EXPECT_THAT(out.str(), HasSubstr("Reverted migratecmd_test.cpp"));
  EXPECT_FALSE(app->HasTable("cmd_probe"));

  auto st = command->RunE(*command, {"frobnicate"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unsupported command: \"frobnicate\"");
}

class AutomigrateTest : public MigrateCmdTest {
 protected:
  // Fires a collection request hook the way the admin API does: its final
  // handler saves (or deletes) the event's collection.
  Status request(hook::Hook<core::CollectionRequestEvent>& hook, core::CollectionPtr c, bool remove = false) {
    core::CollectionRequestEvent e;
    e.Collection = std::move(c);
    // The save or delete is the last link of the chain, so handlers registered by the plugin run
    // around it as they would in a request.
    return hook.Trigger(e, [this, remove](core::CollectionRequestEvent& ev) -> Status {
      return remove ? app->Delete(ev.Collection) : app->Save(ev.Collection);
    });
  }

  // The filter keeps rows stamped by the fixed clock and leaves out those of other migrations.
  // Rows come sorted by name, not by time: created, deleted, updated. The local out hides the
  // fixture's stream.
  std::vector<std::string> journalRows() {
    std::vector<std::string> out;
    auto rows = (*app->DB())->NewQuery("SELECT file FROM _migrations WHERE file LIKE '1700%' ORDER BY file").All();
    EXPECT_TRUE(rows);
    for (const auto& r : *rows) out.push_back(r["file"].toText());
    return out;
  }

  // The last element is a C++ keyword, so generated files must use the namespace auto_ to compile.
  std::string migrationsDir() const { return (std::filesystem::path(dir.path()) / "auto").string(); }
};

TEST_F(AutomigrateTest, OffByDefault) {
  plugin();
  ASSERT_TRUE(request(app->OnCollectionCreateRequest(), posts()));
  // The second plugin is registered just to read the default directory, which must not have been
  // created.
  EXPECT_FALSE(std::filesystem::exists(plugin()->config().Dir));
  EXPECT_TRUE(journalRows().empty());
}

TEST_F(AutomigrateTest, EachChangeLeavesAFileRecordedAsApplied) {
  auto p = plugin(cfg(migrationsDir(), "", true));
  ASSERT_TRUE(request(app->OnCollectionCreateRequest(), posts()));
  const auto createdFile = std::filesystem::path(migrationsDir()) / "1700000000_created_posts.cpp";
  ASSERT_TRUE(std::filesystem::exists(createdFile));
  auto stored = app->FindCollectionByNameOrId("posts");
  ASSERT_TRUE(stored);
  // The file must hold the template of the collection as stored after the save.
  EXPECT_EQ(readFile(createdFile), *p->createTemplate(**stored));
  EXPECT_EQ(compileErrors(dir.path(), "auto_created.cpp", readFile(createdFile)), "");
  EXPECT_EQ(journalRows(), std::vector<std::string>{"1700000000_created_posts.cpp"});

  // Nothing the diff tracks: no file, no row, success.
  ASSERT_TRUE(request(app->OnCollectionUpdateRequest(), *stored));
  // Still the row of the creation alone.
  EXPECT_EQ(journalRows().size(), 1u);

  auto renamed = app->FindCollectionByNameOrId("posts");
  (*renamed)->Name = "articles";
  ASSERT_TRUE(request(app->OnCollectionUpdateRequest(), *renamed));
  // The file is named after the old name, posts, though the collection is called articles by now.
  // The two checks below find the new name in the up step and the old one in the down step.
  const std::string updated = readFile(std::filesystem::path(migrationsDir()) / "1700000000_updated_posts.cpp");
  EXPECT_THAT(updated, HasSubstr("\"name\": \"articles\""));
  EXPECT_THAT(updated, HasSubstr("\"name\": \"posts\""));

  // A failing chain writes nothing and returns its error.
  auto bad = app->FindCollectionByNameOrId("articles");
  (*bad)->Name = "";
  EXPECT_FALSE(request(app->OnCollectionUpdateRequest(), *bad));

  // A name ending in "test" gets "_", so the file never ends in "test".
  auto tests = saved(core::NewBaseCollection("api_TEST"));
  // saved() goes straight to the app and past the request hook, so making api_TEST left no file;
  // its deletion does.
  ASSERT_TRUE(request(app->OnCollectionDeleteRequest(), tests, true));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(migrationsDir()) / "1700000000_deleted_api_TEST_.cpp"));
  EXPECT_EQ(journalRows(), (std::vector<std::string>{"1700000000_created_posts.cpp",
                                                     "1700000000_deleted_api_TEST_.cpp",
                                                     "1700000000_updated_posts.cpp"}));

  // The same kind of change within the same second collides on the
  // journal key; the change itself stays made.
  auto first = app->FindCollectionByNameOrId("articles");
  (*first)->ListRule = "";
  // An empty rule differs from null, so this is a change. It uses up the name
  // 1700000000_updated_articles.cpp, which the next update needs again.
  ASSERT_TRUE(request(app->OnCollectionUpdateRequest(), *first));
  auto second = app->FindCollectionByNameOrId("articles");
  (*second)->ListRule = "id != ''";
  EXPECT_FALSE(request(app->OnCollectionUpdateRequest(), *second));
  auto stored2 = app->FindCollectionByNameOrId("articles");
  ASSERT_TRUE(stored2);
  EXPECT_EQ((*stored2)->ListRule, std::optional<std::string>("id != ''"));
}

TEST_F(AutomigrateTest, AnUnwritableDirectoryRollsTheRowBack) {
  // A plain file in the place of a parent directory makes creating the directory fail whatever
  // rights the user has.
  const auto blocker = std::filesystem::path(dir.path()) / "file";
  { std::ofstream(blocker) << "x"; }
  plugin(cfg((blocker / "sub").string(), "", true));
  auto st = request(app->OnCollectionCreateRequest(), posts());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to create migration dir: "));
  EXPECT_TRUE(journalRows().empty());
  // The collection was saved before the file was attempted, and the failure doesn't undo that.
  EXPECT_TRUE(app->FindCollectionByNameOrId("posts"));
}

TEST_F(AutomigrateTest, AnUnwritableFileRollsTheRowBack) {
  // A directory that already bears the exact name of the coming file makes opening it for writing
  // fail, while its parent can be used normally.
  std::filesystem::create_directories(std::filesystem::path(migrationsDir()) / "1700000000_created_posts.cpp");
  plugin(cfg(migrationsDir(), "", true));
  auto st = request(app->OnCollectionCreateRequest(), posts());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("failed to save automigrate file: open "));
  EXPECT_TRUE(journalRows().empty());
}

}  // namespace
}  // namespace qs::plugins::migratecmd
