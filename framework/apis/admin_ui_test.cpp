/*
 * Runs the admin file route and the UI extension routes against small trees written to a temporary
 * directory. The fixture points the environment variable at one tree and lists the others as
 * extensions, and each test then builds the router, which picks both up. The tests look at status,
 * body, redirect target, headers and request log, once more in development mode for the cache
 * header. The last two need no app: they check how a failed script copy is reported and what the
 * redirect path helper returns.
 */
#include "framework/apis/admin_ui.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/apis/safe_redirect.h"
#include "framework/apis/ui_extensions.h"

namespace qs::apis {
namespace {

using testing::ApiAppTest;
using testing::Response;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// request can read it.
void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// The variable and the extension list must be in place before the router is built:
// bindAdminUIRoute reads the one, and build copies the other into the serve event.
class AdminUITest : public ApiAppTest {
 protected:
  void SetUp() override {
    ApiAppTest::SetUp();
    if (HasFatalFailure()) return;
    root = std::filesystem::path(dir.path()) / "ui";
    writeFile(root / "admin" / "index.html", "<html>admin</html>");
    writeFile(root / "admin" / "assets" / "app.js", "console.log('app')");
    // Lies beside the admin tree, not in it, so the 404 for the ..%2F and ..%5C targets cannot be
    // put down to a missing file.
    writeFile(root / "secret.txt", "outside the tree");
    writeFile(root / "one" / "main.js", "one()");
    writeFile(root / "one" / "a.txt", "from one");
    writeFile(root / "two" / "main.js", "two()");
    writeFile(root / "plain" / "b.txt", "from plain");
    ::setenv(kAdminUIDirEnv.data(), (root / "admin").c_str(), 1);
    // Besides two ordinary extensions the list has one without a main.js, one without a name and
    // one without a file tree.
    uiExtensions = {{"one", router::NewDirFS((root / "one").string())},
                    {"two", router::NewDirFS((root / "two").string())},
                    {"plain", router::NewDirFS((root / "plain").string())},
                    {"", router::NewDirFS((root / "one").string())},
                    {"nofs", nullptr}};
  }
  // The environment belongs to the whole process, so the variable is removed again or later tests
  // would find an admin tree.
  void TearDown() override {
    ::unsetenv(kAdminUIDirEnv.data());
    ApiAppTest::TearDown();
  }
  void buildAdmin() {
    build([](core::ApiRouter& r) { ASSERT_TRUE(bindAdminUIRoute(r)); });
  }

  std::filesystem::path root;
};

// Only /_/ lacks the cache header, because its path parameter is empty. Redirects and 404s have
// it, since the middleware acts before the handler knows the outcome.
TEST_F(AdminUITest, StaticFiles) {
  buildAdmin();
  struct Case {
    const char* target;
    int code;
    std::string body;
    std::string location;
    bool cached;
  } cases[] = {
      {"/_/", 200, "<html>admin</html>", "", false},
      {"/_/assets/app.js", 200, "console.log('app')", "", true},
      {"/_/index.html", 301, "", "/_/", true},
      {"/_/assets", 301, "", "/_/assets/", true},
      {"/_/assets/?x=1", 404, "", "", true},  // a directory without index.html
      {"/_/assets/app.js/", 301, "", "/_/assets/app.js", true},
      {"/_/assets/app.js?v=3", 200, "console.log('app')", "", true},
      {"/_/missing.js", 404, "", "", true},
      {"/_/..%2Fsecret.txt", 404, "", "", true},
      {"/_/..%5Csecret.txt", 404, "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = serve("GET", c.target);
    EXPECT_EQ(res.code, c.code);
    if (c.code == 200 && !c.body.empty()) {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.code == 404) {
      EXPECT_NE(res.body.find("File not found."), std::string::npos) << res.body;
    }
    // Rows without a redirect expect an empty Location, so a stray one fails as well.
    EXPECT_EQ(res.header.Get("Location"), c.location);
    EXPECT_EQ(res.header.Get("Cache-Control"), c.cached ? std::string(kAdminCacheControl) : "");
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kAdminContentSecurityPolicy);
  }
}

TEST_F(AdminUITest, SuccessfulFileRequestsAreNotLogged) {
  buildAdmin();
  EXPECT_EQ(serve("GET", "/_/assets/app.js").code, 200);
  EXPECT_EQ(serve("GET", "/_/nothing.js").code, 404);
  // The file request came first and would be logged first; the pause in settledRequestLogs lets
  // such an extra entry appear before the count is checked.
  auto logs = settledRequestLogs(1);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Data.Get("url").asString(), "/_/nothing.js");
}

TEST_F(AdminUITest, Extensions) {
  buildAdmin();
  auto script = serve("GET", "/_/extensions.js");
  EXPECT_EQ(script.code, 200);
  EXPECT_EQ(script.header.Get("Content-Type"), "text/javascript");
  // The nameless extension is not served but its script still joins in.
  EXPECT_EQ(script.body,
            "await (async function(){one()})();await (async function(){two()})();"
            "await (async function(){one()})();");
  EXPECT_EQ(script.header.Get("Cache-Control"), kAdminCacheControl);

  auto file = serve("GET", "/_/extensions/plain/b.txt");
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.body, "from plain");
  EXPECT_EQ(file.header.Get("Content-Security-Policy"), kAdminContentSecurityPolicy);
  EXPECT_EQ(serve("GET", "/_/extensions/one/a.txt").body, "from one");
  EXPECT_EQ(serve("GET", "/_/extensions/nofs/x").code, 404);
}

// With the variable unset the extension routes are gone too, although the extensions are still
// listed. The second part points it at a tree that exists but has no index.html.
TEST_F(AdminUITest, NothingWithoutTheAdminFiles) {
  ::unsetenv(kAdminUIDirEnv.data());
  build([](core::ApiRouter& r) { EXPECT_FALSE(bindAdminUIRoute(r)); });
  for (const char* path : {"/_/", "/_/extensions.js", "/_/extensions/one/a.txt"}) {
    EXPECT_EQ(serve("GET", path).code, 404) << path;
  }
  ::setenv(kAdminUIDirEnv.data(), (root / "one").c_str(), 1);
  EXPECT_EQ(adminFS(), nullptr) << "a directory without index.html is no admin tree";
}

class AdminUIDevTest : public AdminUITest {
 protected:
  // The base SetUp calls this while filling the app's configuration, so the app is already in
  // development mode when the router is built.
  bool devMode() const override { return true; }
};

// Development mode drops only the cache header; the security policy stays on both kinds of route.
TEST_F(AdminUIDevTest, NoCacheHeaderInDevelopment) {
  buildAdmin();
  for (const char* path : {"/_/assets/app.js", "/_/extensions/one/a.txt"}) {
    auto res = serve("GET", path);
    EXPECT_EQ(res.code, 200) << path;
    EXPECT_FALSE(res.header.Has("Cache-Control")) << path;
    EXPECT_EQ(res.header.Get("Content-Security-Policy"), kAdminContentSecurityPolicy);
  }
}

// A tree whose main.js cannot be opened or read.
class BrokenFS final : public router::ReadFS {
 public:
  // True makes Open itself fail; false hands out a file that fails later, when it is read.
  explicit BrokenFS(bool failOpen) : failOpen_(failOpen) {}
  Result<std::unique_ptr<router::FSFile>> Open(std::string_view) const override {
    if (failOpen_) return fail("permission denied");
    struct Unreadable final : router::FSFile {
      // Stat succeeds and describes a regular file, so the copy gets past it and the error first
      // shows in ReadAt.
      Result<router::FSFileInfo> Stat() const override { return router::FSFileInfo{"main.js", 1, {}, false}; }
      Result<size_t> ReadAt(char*, size_t, int64_t) override { return fail("input/output error"); }
    };
    return std::unique_ptr<router::FSFile>(std::make_unique<Unreadable>());
  }

 private:
  bool failOpen_;
};

// The two messages differ in "open" and "copy", which tells the failing step, and both name the
// extension. The buffer must come through either failure unchanged, since it may already hold the
// scripts of other extensions.
TEST(ExtensionScriptTest, CopyFailures) {
  std::string buffer = "kept";
  auto open = copyExtensionMainjs(buffer, "ext", BrokenFS(true));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "[UI extension \"ext\"] main.js open error: permission denied");
  auto read = copyExtensionMainjs(buffer, "ext", BrokenFS(false));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "[UI extension \"ext\"] main.js copy error: input/output error");
  EXPECT_EQ(buffer, "kept");
}

// A leading run of two or more slashes and backslashes, in whatever mix, shrinks to one slash,
// while a lone backslash stays. A control character anywhere, the zero byte and 0x7f included,
// gives "/" for the whole path. The zero-byte case passes its length of 4, as the literal would
// otherwise end after "/a".
TEST(SafeRedirectPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"\\", "\\"},
      {"/a/b", "/a/b"},
      {"//evil.example", "/evil.example"},
      {"/\\evil.example", "/evil.example"},
      {"\\\\/\\evil.example/x", "/evil.example/x"},
      {"/\t/evil.example", "/"},
      {"/a\r\nLocation: x", "/"},
      {std::string("/a\0b", 4), "/"},
      {"/a\x7f", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeRedirectPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qs::apis
