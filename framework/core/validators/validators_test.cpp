#include "framework/core/validators/validators.h"

#include <gtest/gtest.h>

#include "framework/tools/filesystem/file.h"
#include "framework/tools/sqldb/builder.h"
#include "framework/tools/sqldb/test_scratch_dir.h"
#include "framework/tools/validation/validation.h"

namespace qs::validators {
namespace {

// A typed value whose plain form is a text: what a reference to a text
// looks like inside a dynamic value.
class TextRef final : public AnyObject {
 public:
  explicit TextRef(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] std::string_view typeName() const override { return "TextRef"; }
  // Returns plain text, so a single unwrapping step is enough to reach a comparable value.
  [[nodiscard]] Any toAny() const override { return Any(text_); }
  [[nodiscard]] std::string toString() const override { return text_; }

 private:
  std::string text_;
};

Any textRef(std::string s) { return Any(Any::Object(std::make_shared<const TextRef>(std::move(s)))); }

// Keeps three outcomes apart: no error gives an empty text, a rule error gives its code, and any
// other error gives a marker text that equals none of the expected codes.
std::string codeOf(const std::optional<Error>& err) {
  if (!err) return "";
  const auto* rule = validation::asRuleError(*err);
  return rule ? rule->code() : "<not a rule error>";
}

// The length is passed explicitly because the bytes include zeros, at which a plain C string would
// end.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

TEST(ValidatorsTest, Equal) {
  struct Case {
    const char* name;
    Any expected;
    Any value;
    bool pass;
  };
  // The rows cover each way to be equal: directly, through a wrapper, or by both being absent. The
  // int and double row guards the kind check, and the null object row shows that two forms of
  // absence match.
  const Case cases[] = {
      {"same text", Any("abc"), Any("abc"), true},
      {"reference to the text", Any("abc"), textRef("abc"), true},
      {"other case", Any("abc"), Any("ABC"), false},
      {"absent", Any("abc"), Any(), false},
      {"false", Any(false), Any(false), true},
      {"true vs false", Any(false), Any(true), false},
      {"int vs double", Any(1), Any(1.0), false},
      {"both absent", Any(), Any(), true},
      {"null object and null", Any(Any::Object()), Any(), true},
      {"text vs number", Any("1"), Any(1), false},
  };
  // Builds a new rule for each row, so the expected value under test is the one captured by the
  // factory.
  for (const auto& c : cases) {
    auto err = Equal(c.expected)(c.value);
    EXPECT_EQ(!err, c.pass) << c.name;
    if (err) {
      EXPECT_EQ(codeOf(err), "validation_values_mismatch") << c.name;
      EXPECT_EQ(err->message(), "Values don't match.");
    }
  }
}

TEST(ValidatorsTest, UniqueId) {
  // Declared before the database so that it is destroyed after it, when the data file is no longer
  // held open here.
  sqldb::testing::ScratchDir dir;
  auto db = sqldb::DB::Open(dir.file("data.db"), {});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->NewQuery("CREATE TABLE demo (id TEXT PRIMARY KEY)").Execute());
  ASSERT_TRUE((*db)->NewQuery("INSERT INTO demo (id) VALUES ('taken')").Execute());

  auto rule = UniqueId(*db, "demo");
  // An empty text and a number both pass, because the rule looks up only non-empty texts.
  EXPECT_FALSE(rule(Any("")));
  EXPECT_FALSE(rule(Any(123)));
  EXPECT_FALSE(rule(Any("free")));
  EXPECT_EQ(codeOf(rule(Any("taken"))), "validation_invalid_or_existing_id");
  // The query itself fails here, and the rule must report that as a refusal even though the id is
  // free.
  EXPECT_EQ(codeOf(UniqueId(*db, "missing_table")(Any("free"))), "validation_invalid_or_existing_id");
  EXPECT_FALSE(UniqueId(*db, "missing_table")(Any(""))) << "an empty id is not looked up";
}

TEST(ValidatorsTest, IsRegexAndIPOrSubnet) {
  EXPECT_FALSE(IsRegex(Any("")));
  EXPECT_FALSE(IsRegex(Any("^[a-z]+$")));
  auto bad = IsRegex(Any("("));
  ASSERT_TRUE(bad);
  EXPECT_EQ(codeOf(bad), "validation_invalid_regex");
  // Pins the whole text: the common prefix, the phrase for this error kind and the part of the
  // pattern the engine complains about.
  EXPECT_EQ(bad->message(), "error parsing regexp: missing closing ): `(`");
  // Unlike the id rule, a value that is not a text is an error here and does not pass.
  EXPECT_EQ(codeOf(IsRegex(Any(1))), "validation_unsupported_value_type");

  // Covers single addresses and subnets of both IP families; the empty text passes as well.
  for (const char* ok : {"10.0.0.0/8", "::1", "", "192.168.1.1", "2001:db8::/32"}) EXPECT_FALSE(IPOrSubnet(Any(ok))) << ok;
  // One octet above 255, one IPv4 prefix longer than 32 bits, and one host name.
  for (const char* bad : {"10.0.0.300", "10.0.0.0/33", "host"}) {
    EXPECT_EQ(codeOf(IPOrSubnet(Any(bad))), "validation_invlaid_ip_or_subnet") << bad;
  }
  EXPECT_EQ(codeOf(IPOrSubnet(Any(true))), "validation_unsupported_value_type");
}

TEST(ValidatorsTest, UploadedFileSize) {
  auto rule = UploadedFileSize(100);
  EXPECT_FALSE(rule(Any()));
  // Exactly 100 bytes against a limit of 100, which fixes the limit as inclusive.
  EXPECT_FALSE(rule(filesystem::fileToAny(filesystem::NewFileFromBytes(std::string(100, 'x'), "a.txt"))));
  // One byte over the limit, with a 400-byte name so that the shortening is exercised by the same
  // error.
  auto err = rule(filesystem::fileToAny(filesystem::NewFileFromBytes(std::string(101, 'x'), std::string(400, 'n'))));
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), "validation_file_size_limit");
  const auto* rule_ = validation::asRuleError(*err);
  // The shortened name is a parameter, while the template checked below keeps its placeholders.
  EXPECT_EQ(rule_->params().at("file"), Any(std::string(300, 'n') + "..."));
  EXPECT_EQ(rule_->params().at("maxSize"), Any(100));
  EXPECT_EQ(rule_->messageTemplate(),
            "Failed to upload {{.file}} - the maximum allowed file size is {{.maxSize}} bytes.");
}

// The content of a file that cannot be opened.
class BrokenReader final : public filesystem::FileReader {
 public:
  // Gives the rule a reader that is present but fails on opening, a different path from having no
  // reader at all.
  [[nodiscard]] Result<std::unique_ptr<std::istream>> Open() const override { return fail("cannot open"); }
};

TEST(ValidatorsTest, UploadedFileMimeType) {
  auto png = filesystem::NewFileFromBytes(kPNG, "image.png");
  // Plain text under a .zip name: the type has to come from the content, as the application/zip
  // case below shows.
  auto text = filesystem::NewFileFromBytes("plain text", "notes.zip");

  EXPECT_FALSE(UploadedFileMimeType({"image/png"})(Any()));
  EXPECT_FALSE(UploadedFileMimeType({"image/png"})(filesystem::fileToAny(png)));
  // Letter case in the allowed type does not matter.
  EXPECT_FALSE(UploadedFileMimeType({"IMAGE/PNG"})(filesystem::fileToAny(png)));
  // The match comes from the second entry, and only after its parameter has been cut off.
  EXPECT_FALSE(UploadedFileMimeType({"text/plain", "image/png; q=1"})(filesystem::fileToAny(png)));

  auto wrong = UploadedFileMimeType({"image/png"})(filesystem::fileToAny(text));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(codeOf(wrong), "validation_invalid_mime_type");
  // The expected text is built from the file's Name, not from the name passed in, because this
  // message uses Name.
  EXPECT_EQ(wrong->message(), "\"" + text->Name + "\" mime type must be one of: image/png.");

  auto zipList = UploadedFileMimeType({"application/zip", "image/jpeg"})(filesystem::fileToAny(text));
  ASSERT_TRUE(zipList);
  EXPECT_EQ(zipList->message(), "\"" + text->Name + "\" mime type must be one of: application/zip, image/jpeg.");

  // An empty list allows nothing, so even a valid image is refused, with the general message
  // rather than a list of types.
  EXPECT_EQ(UploadedFileMimeType({})(filesystem::fileToAny(png))->message(),
            "Failed to upload \"image.png\" due to unsupported file type.");

  // Filled in by hand because the reader has to be replaced. The two names differ, so the message
  // shows which one is used: the shortened OriginalName.
  auto broken = std::make_shared<filesystem::File>();
  broken->Reader = std::make_shared<BrokenReader>();
  broken->OriginalName = std::string(400, 'b');
  broken->Name = "b.png";
  EXPECT_EQ(UploadedFileMimeType({"image/png"})(filesystem::fileToAny(broken))->message(),
            "Failed to upload \"" + std::string(300, 'b') + "...\" due to unsupported file type.");

  // A text that looks like a file name is still not a file, so the type error comes before any
  // check of the content.
  EXPECT_EQ(codeOf(UploadedFileMimeType({"image/png"})(Any("image.png"))), "validation_unsupported_value_type");
}

TEST(ValidatorsTest, UploadedZipAndItsAliases) {
  // The smallest zip archive: an empty end-of-central-directory record.
  const std::string emptyZip("PK\x05\x06" + std::string(18, '\0'));
  auto zip = filesystem::fileToAny(filesystem::NewFileFromBytes(emptyZip, "backup.zip"));
  EXPECT_FALSE(UploadedFileMimeType({"application/zip"})(zip));
  // This passes only through the alias list, since the content is the same as in the case before
  // and just the allowed name differs.
  EXPECT_FALSE(UploadedFileMimeType({"application/x-zip-compressed"})(zip));
}

TEST(ValidatorsTest, NormalizeUniqueIndexError) {
  const std::vector<std::string> fields{"title", "slug"};
  // Has a prefix, two columns and a trailing code, so the search must find names in the middle of
  // a message. The next one ends with the column name and needs the added space.
  const Error both("constraint failed: UNIQUE constraint failed: posts.title, posts.slug (2067)");
  const Error one("UNIQUE constraint failed: posts.slug");
  const Error other("UNIQUE constraint failed: users.slug");
  const Error unrelated("database is locked");

  auto e = NormalizeUniqueIndexError(one, "posts", fields);
  const auto* m = validation::asErrors(e);
  ASSERT_TRUE(m);
  // Only slug is named by the message, so title must not get an error of its own.
  EXPECT_EQ(m->size(), 1u);
  ASSERT_TRUE(m->find("slug"));
  EXPECT_EQ(validation::asRuleError(*m->find("slug"))->code(), "validation_not_unique");

  const Error eb = NormalizeUniqueIndexError(both, "posts", fields);
  const auto* mb = validation::asErrors(eb);
  ASSERT_TRUE(mb);
  EXPECT_TRUE(mb->find("title") && mb->find("slug"));

  // The column name matches but the table does not, and the table is part of the search text.
  EXPECT_TRUE(NormalizeUniqueIndexError(other, "posts", fields).sameAs(other));
  EXPECT_TRUE(NormalizeUniqueIndexError(unrelated, "posts", fields).sameAs(unrelated));
  // Field names keep their spelling; the match ignores letter case.
  const Error ec = NormalizeUniqueIndexError(Error("UNIQUE constraint failed: Posts.Slug"), "posts", {"SLUG"});
  const auto* mc = validation::asErrors(ec);
  ASSERT_TRUE(mc);
  // The key is the caller's "SLUG", not the "Slug" of the message.
  EXPECT_TRUE(mc->find("SLUG"));
  // Already validation errors: unchanged.
  auto already = *validation::Errors({{"x", Error("unique constraint failed: posts.slug")}}).toError();
  EXPECT_TRUE(NormalizeUniqueIndexError(already, "posts", fields).sameAs(already));
}

TEST(ValidatorsTest, JoinValidationErrors) {
  auto a = validation::Errors({{"name", Error("a-name")}, {"type", Error("a-type")}}).toError();
  auto b = validation::Errors({{"type", Error("b-type")}, {"id", Error("b-id")}}).toError();
  auto joined = JoinValidationErrors(a, b);
  ASSERT_TRUE(joined);
  const auto* m = validation::asErrors(*joined);
  ASSERT_TRUE(m);
  // Two entries on each side with type in common: 2 + 2 - 1 = 3.
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(m->find("type")->message(), "b-type");
  EXPECT_EQ(m->find("name")->message(), "a-name");

  const Error plain("plain");
  // A plain error gives way to a non-empty map on either side, so both orders are tried.
  EXPECT_TRUE(JoinValidationErrors(a, plain)->sameAs(*a));
  EXPECT_TRUE(JoinValidationErrors(plain, b)->sameAs(*b));
  EXPECT_FALSE(JoinValidationErrors(std::nullopt, std::nullopt));
  auto two = JoinValidationErrors(plain, Error("other"));
  ASSERT_TRUE(two);
  // Neither side is a map, so both texts are kept, a's first, with a line break between them.
  EXPECT_EQ(two->message(), "plain\nother");
  EXPECT_TRUE(JoinValidationErrors(std::nullopt, plain)->message() == "plain");
}

TEST(ValidatorsTest, CutStr) {
  EXPECT_EQ(cutStr("abc", 3), "abc");
  // One byte over the limit makes the result longer than the input: the dots are added on top of
  // the 3 bytes.
  EXPECT_EQ(cutStr("abcd", 3), "abc...");
  // A limit of zero still leaves an empty text without dots, because its size does not exceed the
  // limit.
  EXPECT_EQ(cutStr("", 0), "");
}

}  // namespace
}  // namespace qs::validators
