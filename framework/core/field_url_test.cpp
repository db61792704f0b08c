#include "framework/core/field_url.h"

#include <gtest/gtest.h>

#include "framework/core/field_test_support.h"

namespace qs::core {
namespace {

using testing::makeCollection;
using testing::newField;
using testing::outcome;

class URLFieldTest : public testing::NoDBAppTest {};

TEST(URLCheckTest, Forms) {
  for (const char* ok : {"https://example.com", "http://example.com/path?q=1#frag", "example.com", "example.com/a",
                         "localhost:8090", "http://localhost", "http://127.0.0.1:80/x", "http://[::1]:8080/",
                         "ftp://files.example.org", "wss://socket.example.com", "tcp://host.example.com:9000",
                         "https://user:pass@example.com", "http://intranet", "https://b\xc3\xbc" "cher.de"}) {
    EXPECT_TRUE(isValidFieldURL(ok)) << ok;
  }
  for (const char* bad : {"abc", "localhost", "plainword", ".example.com", "http://.example.com",
                          "gopher://example.com", "http://exa mple.com", "http://[zz::1]/", "http://300.1.1.1",
                          "https://"}) {
    EXPECT_FALSE(isValidFieldURL(bad)) << bad;
  }
  EXPECT_FALSE(isValidFieldURL("http://" + std::string(2080, 'a') + ".com"));

  EXPECT_EQ(urlHost("https://user@example.com:8080/x"), "example.com:8080");
  EXPECT_EQ(urlHost("http://example.com?x"), "example.com");
  EXPECT_EQ(urlHost("//example.com/x"), "example.com");
  EXPECT_EQ(urlHost("example.com/x"), "") << "a text without a scheme names no host by itself";
}

TEST_F(URLFieldTest, Values) {
  struct Case {
    std::vector<std::string> only, except;
    bool required;
    std::string input;
    std::string code;
  };
  const Case cases[] = {
      {{}, {}, false, "", ""},
      {{"example.com"}, {}, false, "", ""},
      {{}, {}, true, "", "validation_required"},
      {{}, {}, false, "nope", "validation_invalid_url"},
      {{"example.com"}, {}, false, "https://example.com/a", ""},
      {{"example.com"}, {}, false, "https://example.com:8080/a", "validation_url_domain_not_allowed"},
      {{"example.com"}, {}, false, "https://other.com", "validation_url_domain_not_allowed"},
      {{}, {"example.com"}, false, "https://example.com", "validation_url_domain_not_allowed"},
      {{}, {"example.com"}, false, "https://www.example.com", ""},
  };
  for (const auto& cs : cases) {
    auto f = newField<URLField>("site");
    f->OnlyDomains = cs.only;
    f->ExceptDomains = cs.except;
    f->Required = cs.required;
    auto r = NewRecord(makeCollection({f}));
    r->Set("site", Any(cs.input));
    EXPECT_EQ(outcome(f->ValidateValue(ctx, *app, *r)).code, cs.code) << cs.input;
  }
}

TEST_F(URLFieldTest, Settings) {
  auto f = newField<URLField>("site");
  f->Id = "u1";
  f->OnlyDomains = {"a.com"};
  f->ExceptDomains = {"b.com"};
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))),
            (std::map<std::string, std::string>{{"exceptDomains", "validation_empty"},
                                                {"onlyDomains", "validation_empty"}}));
  f->OnlyDomains.clear();
  f->ExceptDomains = {"ok.com", "no"};
  EXPECT_EQ(testing::settingsCodes(f->ValidateSettings(ctx, *app, *makeCollection({f}))),
            (std::map<std::string, std::string>{{"exceptDomains.1", "validation_is_domain"}}));
}

}  // namespace
}  // namespace qs::core
