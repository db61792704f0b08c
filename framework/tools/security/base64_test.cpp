/*
 * Checks base64 in both forms, first with texts that must convert both ways and then with texts
 * the decoder must refuse at an exact offset.
 */
#include "framework/tools/security/base64.h"

#include <gtest/gtest.h>

namespace qs::security {
namespace {

// One byte string with its expected text in the padded and the unpadded form.
struct Vector {
  std::string_view data, std, rawURL;
};

TEST(Base64Test, KnownVectorsRoundTrip) {
  // The lengths cover remainders of zero, one and two bytes. The last vector splits into the
  // indexes 62, 63, 63, 62, the only two places where the alphabets differ.
  const Vector vectors[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(base64Encode(v.data, Base64::Std), v.std);
    EXPECT_EQ(base64Encode(v.data, Base64::RawURL), v.rawURL);
    EXPECT_EQ(base64Decode(v.std, Base64::Std).value(), v.data);
    EXPECT_EQ(base64Decode(v.rawURL, Base64::RawURL).value(), v.data);
  }
}

TEST(Base64Test, RejectsEverythingButTheCanonicalForm) {
  struct Case {
    std::string_view text;
    Base64 form;
    std::string_view error;
  };
  // The offset depends on the kind of error. "Zg" ends too early, so its length 2 is reported;
  // "Zg=" fails at the "=" that lacks its partner; "Zh==" points at the h, the last data
  // character, not at the padding.
  const Case cases[] = {
      {"Zg=", Base64::Std, "illegal base64 data at input byte 2"},
      {"Zg", Base64::Std, "illegal base64 data at input byte 2"},
      {"Zh==", Base64::Std, "illegal base64 data at input byte 1"},  // unused bits set
      {"Z===", Base64::Std, "illegal base64 data at input byte 1"},
      {"Zm9v\n", Base64::Std, "illegal base64 data at input byte 4"},
      {"Zm9v Zg==", Base64::Std, "illegal base64 data at input byte 4"},
      {"Zg=A", Base64::Std, "illegal base64 data at input byte 2"},
      {"-_==", Base64::Std, "illegal base64 data at input byte 0"},
      {"Zg==", Base64::RawURL, "illegal base64 data at input byte 2"},
      {"+/+/", Base64::RawURL, "illegal base64 data at input byte 0"},
      {"Zm9vY", Base64::RawURL, "illegal base64 data at input byte 5"},
      {"Zh", Base64::RawURL, "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto r = base64Decode(c.text, c.form);
    // Stops at the first text that decodes, since reading an error from a successful result would
    // be invalid.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace qs::security
