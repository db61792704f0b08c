/*
 * Checks the strict body decoder on plain texts, with no request needed: a table pairs each text
 * with its expected fault, then one accepted body is read back member by member.
 */
#include "internal/control/product_reply.h"

#include <gtest/gtest.h>

namespace tavix::control {
namespace {

TEST(DecodeStrictObject, OneObjectOfDeclaredKeys) {
  struct Case {
    const char* text;
    BodyFault fault;
  };
  // Text after a complete object gives kTrailing, while an undeclared key, a non-object, an
  // unfinished object or empty text gives kDecode.
  for (const auto& c : std::vector<Case>{{R"({"oldPassword":"a","newPassword":"b"})", BodyFault::kNone},
                                         {R"( {"OLDPASSWORD":"a"} )", BodyFault::kNone},
                                         {R"({"oldPassword":"a","other":1})", BodyFault::kDecode},
                                         {R"({"oldPassword":"a"} {})", BodyFault::kTrailing},
                                         {R"({"oldPassword":"a"} x)", BodyFault::kTrailing},
                                         {R"([])", BodyFault::kDecode},
                                         {R"({"oldPassword":)", BodyFault::kDecode},
                                         {"", BodyFault::kDecode}}) {
    EXPECT_EQ(decodeStrictObject(c.text, {"oldPassword", "newPassword"}).fault, c.fault) << c.text;
  }
  // Both spellings are stored under the declared "oldPassword", so "y" overwrites "x".
  auto body = decodeStrictObject(R"({"oldpassword":"x","oldPassword":"y","n":5})", {"oldPassword", "n"});
  ASSERT_EQ(body.fault, BodyFault::kNone);
  std::string text;
  EXPECT_TRUE(readTextMember(body.values, "oldPassword", text));
  EXPECT_EQ(text, "y") << "the last duplicate wins";
  EXPECT_TRUE(body.values.at("n").isInt());
  EXPECT_FALSE(readTextMember(body.values, "n", text)) << "a number is no text";
  // An absent key succeeds and reads as "", so the return value does not tell whether the member
  // was given.
  EXPECT_TRUE(readTextMember(body.values, "absent", text));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace tavix::control
