/*
 * Exercises the auth options through their defaults, checks, template filling, field mapping and
 * secret sealing. The check tests build small configurations, run Validate and compare the result
 * with a map from dotted field path to error code, where an empty map means success. Several
 * tables sit right on a limit and one step past it, so a moved bound shows up at once. The sealing
 * test runs as one sequence on a single options value, and its steps depend on the ones before.
 */
#include <cctype>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "framework/core/collection.h"
#include "framework/core/collection_auth_options.h"
#include "framework/core/collection_test_support.h"
#include "framework/core/field_text.h"
#include "framework/tools/auth/provider.h"

namespace qs::core {
namespace {

using testing::errorCodes;
using testing::ruleErrorAt;
using Codes = std::map<std::string, std::string>;

TEST(AuthOptions, Defaults) {
  auto c = NewAuthCollection("members");
  // Compares with a set, empty rule; an absent AuthRule would fail here, while ManageRule has to
  // be absent.
  EXPECT_EQ(c->AuthRule, std::optional<std::string>(""));
  EXPECT_FALSE(c->ManageRule);
  EXPECT_TRUE(c->AuthAlert.Enabled);
  EXPECT_FALSE(c->OAuth2.Enabled);
  EXPECT_TRUE(c->OAuth2.Providers.empty());
  EXPECT_TRUE(c->PasswordAuth.Enabled);
  EXPECT_EQ(c->PasswordAuth.IdentityFields, (std::vector<std::string>{"email"}));
  EXPECT_FALSE(c->MFA.Enabled);
  EXPECT_EQ(c->MFA.Duration, 600);
  EXPECT_EQ(c->MFA.Rule, "");
  EXPECT_FALSE(c->OTP.Enabled);
  EXPECT_EQ(c->OTP.Duration, 180);
  EXPECT_EQ(c->OTP.Length, 8);

  // The pointers and the durations below are matched by index, so both lists must keep the same
  // order of token kinds.
  const TokenConfig* tokens[] = {&c->AuthToken, &c->PasswordResetToken, &c->EmailChangeToken, &c->VerificationToken,
                                 &c->FileToken};
  const int64_t durations[] = {432000, 1800, 1800, 86400, 180};
  // A second collection of the same name shows that the secrets are drawn anew and not derived
  // from the name.
  auto other = NewAuthCollection("members");
  const TokenConfig* otherTokens[] = {&other->AuthToken, &other->PasswordResetToken, &other->EmailChangeToken,
                                      &other->VerificationToken, &other->FileToken};
  std::set<std::string> secrets;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(tokens[i]->Duration, durations[i]) << i;
    EXPECT_EQ(tokens[i]->Secret.size(), 50u) << i;
    // The cast is needed because std::isalnum has undefined behaviour for a negative char.
    for (char ch : tokens[i]->Secret) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << tokens[i]->Secret;
    // Five secrets from each collection go into one set, so a single repeated value would leave
    // fewer than ten.
    secrets.insert(tokens[i]->Secret);
    secrets.insert(otherTokens[i]->Secret);
  }
  EXPECT_EQ(secrets.size(), 10u);  // no two secrets alike, across collections too

  // The defaults pass their own checks.
  for (const Status& st : {c->AuthAlert.Validate(), c->OAuth2.Validate(), c->PasswordAuth.Validate(),
                           c->MFA.Validate(), c->OTP.Validate(), c->AuthToken.Validate(), c->FileToken.Validate(),
                           c->VerificationTemplate.Validate(), c->ResetPasswordTemplate.Validate(),
                           c->ConfirmEmailChangeTemplate.Validate()}) {
    EXPECT_TRUE(st) << st.error().message();
  }
}

TEST(AuthOptions, DefaultTemplates) {
  auto c = NewAuthCollection("members");
  // The cases point into c, which has to outlive the loop.
  struct Case {
    const EmailTemplate* tmpl;
    std::string subject;
    std::vector<std::string> bodyHas;
  } cases[] = {
      {&c->VerificationTemplate,
       "Verify your {APP_NAME} email",
       {R"(href="{APP_URL}/_/#/auth/confirm-verification/{TOKEN}")", ">Verify</a>", "<i>"}},
      {&c->ResetPasswordTemplate,
       "Reset your {APP_NAME} password",
       {R"(href="{APP_URL}/_/#/auth/confirm-password-reset/{TOKEN}")", ">Reset password</a>", "<i>"}},
      {&c->ConfirmEmailChangeTemplate,
       "Confirm your {APP_NAME} new email address",
       {R"(href="{APP_URL}/_/#/auth/confirm-email-change/{TOKEN}")", ">Confirm new email</a>", "<i>"}},
      {&c->OTP.EmailTemplate, "OTP for {APP_NAME}", {"<strong>{OTP}</strong>", "<i>"}},
      {&c->AuthAlert.EmailTemplate, "Login from a new location", {"<em>{ALERT_INFO}</em>", "<strong>"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(tc.tmpl->Subject, tc.subject);
    const std::string& body = tc.tmpl->Body;
    EXPECT_TRUE(body.starts_with("<p>Hello,</p>")) << tc.subject;
    // The line break and two spaces are part of the expected text, so reindenting the raw string
    // templates breaks this test.
    EXPECT_NE(body.find("Thanks,<br/>\n  {APP_NAME} team"), std::string::npos) << tc.subject;
    for (const auto& part : tc.bodyHas) EXPECT_NE(body.find(part), std::string::npos) << tc.subject << ": " << part;
    // Applies to the templates with a button; the OTP and alert mails have no link and skip it.
    if (body.find("class=\"btn\"") != std::string::npos) {
      EXPECT_NE(body.find(R"(target="_blank" rel="noopener")"), std::string::npos) << tc.subject;
    }
  }
  EXPECT_EQ(c->AuthAlert.EmailTemplate.Body.find("<i>"), std::string::npos);  // the alert's note is not in italics
}

// --- the types' own checks ---------------------------------------------------------------

TokenConfig token(size_t secretLength, int64_t duration) { return TokenConfig{std::string(secretLength, 'a'), duration}; }

TEST(AuthOptions, TokenChecks) {
  // Lengths 30 and 255 and durations 10 and 94670856 are the accepted edges; 29, 256, 9 and
  // 94670857 lie one step outside. The last case breaks both fields and expects both codes, as one
  // failing field does not hide the other.
  struct Case {
    TokenConfig token;
    Codes want;
  } cases[] = {
      {token(30, 10), {}},
      {token(255, 94670856), {}},
      {token(29, 100), {{"secret", "validation_length_out_of_range"}}},
      {token(256, 100), {{"secret", "validation_length_out_of_range"}}},
      {token(0, 100), {{"secret", "validation_required"}}},
      {token(50, 0), {{"duration", "validation_required"}}},
      {token(50, 9), {{"duration", "validation_min_greater_equal_than_required"}}},
      {token(50, -5), {{"duration", "validation_min_greater_equal_than_required"}}},
      {token(50, 94670857), {{"duration", "validation_max_less_equal_than_required"}}},
      {token(1, 1), {{"secret", "validation_length_out_of_range"}, {"duration", "validation_min_greater_equal_than_required"}}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(errorCodes(tc.token.Validate()), tc.want) << tc.token.Secret.size() << " " << tc.token.Duration;
  }

  // Both values miss their limits by one, so a single status carries the two errors whose
  // parameters and text are read below.
  auto st = token(29, 94670857).Validate();
  ASSERT_FALSE(st);
  const auto* secret = ruleErrorAt(st.error(), "secret");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->params().at("min"), Any(30));
  EXPECT_EQ(secret->params().at("max"), Any(255));
  const auto* duration = ruleErrorAt(st.error(), "duration");
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->text(), "must be no greater than 94670856");
}

TEST(AuthOptions, OTPAndMFAChecks) {
  // The body is fixed to a non-empty text and the subject defaults to one, so template errors
  // arise only in the case that passes an empty subject.
  auto otp = [](bool enabled, int64_t duration, int64_t length, std::string subject = "s") {
    OTPConfig c;
    c.Enabled = enabled;
    c.Duration = duration;
    c.Length = length;
    c.EmailTemplate = EmailTemplate{std::move(subject), "b"};
    return c;
  };
  // Holds finished results, so OTP and MFA cases can share one table although their types differ.
  struct Case {
    std::string name;
    Status result;
    Codes want;
  } cases[] = {
      {"otp disabled zeros", otp(false, 0, 0).Validate(), {}},
      {"otp disabled template", otp(false, 0, 0, "").Validate(), {{"emailTemplate.subject", "validation_required"}}},
      {"otp short", otp(true, 180, 3).Validate(), {{"length", "validation_min_greater_equal_than_required"}}},
      {"otp long", otp(true, 180, 1000).Validate(), {}},
      {"otp zero", otp(true, 0, 0).Validate(), {{"duration", "validation_required"}, {"length", "validation_required"}}},
      {"otp too long", otp(true, 86401, 8).Validate(), {{"duration", "validation_max_less_equal_than_required"}}},
      {"mfa disabled", MFAConfig{false, 0, ""}.Validate(), {}},
      {"mfa short", MFAConfig{true, 9, ""}.Validate(), {{"duration", "validation_min_greater_equal_than_required"}}},
      {"mfa edge", MFAConfig{true, 86400, ""}.Validate(), {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorCodes(tc.result), tc.want) << tc.name;

  auto st = otp(true, 180, 3).Validate();
  ASSERT_FALSE(st);
  // Reads the threshold from the error's parameters, which ties the test to the minimum length of
  // 4 and not to the wording.
  const auto* length = ruleErrorAt(st.error(), "length");
  ASSERT_TRUE(length);
  EXPECT_EQ(length->params().at("threshold"), Any(4));
}

TEST(AuthOptions, TemplateAlertAndPasswordChecks) {
  EXPECT_EQ(errorCodes(EmailTemplate{"", ""}.Validate()),
            (Codes{{"subject", "validation_required"}, {"body", "validation_required"}}));
  // The alert is disabled here and its template is still checked.
  EXPECT_EQ(errorCodes(AuthAlertConfig{false, EmailTemplate{"s", ""}}.Validate()),
            (Codes{{"emailTemplate.body", "validation_required"}}));

  // Repeated names pass because one usable name remains; two empty names count as no name at all.
  // A disabled configuration may have an empty list.
  struct Case {
    PasswordAuthConfig config;
    Codes want;
  } cases[] = {
      {{true, {"email"}}, {}},
      {{true, {"email", "email"}}, {}},
      {{true, {}}, {{"identityFields", "validation_required"}}},
      {{true, {"", ""}}, {{"identityFields", "validation_required"}}},
      {{false, {}}, {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(errorCodes(tc.config.Validate()), tc.want) << tc.config.IdentityFields.size();
}

// The defaults give a provider that passes its checks when the name is known. The URLs stay empty,
// which the checks accept.
OAuth2ProviderConfig provider(std::string name, std::string clientId = "id", std::string secret = "secret") {
  OAuth2ProviderConfig p;
  p.Name = std::move(name);
  p.ClientId = std::move(clientId);
  p.ClientSecret = std::move(secret);
  return p;
}

TEST(AuthOptions, OAuth2Checks) {
  // Two bad URLs surround a good one, so the expected errors name authURL and userInfoURL but not
  // tokenURL. "ftp//x" lacks the colon after its scheme.
  OAuth2ProviderConfig badURLs = provider("github");
  badURLs.AuthURL = "not a url";
  badURLs.TokenURL = "https://example.com/token";
  badURLs.UserInfoURL = "ftp//x";

  // The first two cases use the same faulty providers: disabled they pass, enabled they give the
  // duplicate error alone, without the missing client ids. Two empty names are reported as
  // required at both indexes, not as duplicates.
  struct Case {
    std::string name;
    bool enabled;
    std::vector<OAuth2ProviderConfig> providers;
    Codes want;
  } cases[] = {
      {"disabled duplicates", false, {provider("google", ""), provider("google", "")}, {}},
      {"duplicates first", true, {provider("google", ""), provider("google", "")},
       {{"providers.1.name", "validation_duplicated_provider"}}},
      {"each provider", true, {provider("google", ""), provider("github", "x", "")},
       {{"providers.0.clientId", "validation_required"}, {"providers.1.clientSecret", "validation_required"}}},
      {"unknown provider", true, {provider("nosuch")}, {{"providers.0.name", "validation_missing_provider"}}},
      {"empty name", true, {provider(""), provider("")}, {{"providers.0.name", "validation_required"},
                                                          {"providers.1.name", "validation_required"}}},
      {"urls", true, {badURLs},
       {{"providers.0.authURL", "validation_is_url"}, {"providers.0.userInfoURL", "validation_is_url"}}},
      {"valid", true, {provider("google"), provider("oidc2")}, {}},
  };
  for (const auto& tc : cases) {
    OAuth2Config c;
    c.Enabled = tc.enabled;
    c.Providers = tc.providers;
    EXPECT_EQ(errorCodes(c.Validate()), tc.want) << tc.name;
  }

  OAuth2Config dup;
  dup.Enabled = true;
  dup.Providers = {provider("google"), provider("google")};
  auto st = dup.Validate();
  ASSERT_FALSE(st);
  // Index 1 is the second entry, the one that repeats a name already seen.
  const auto* err = ruleErrorAt(st.error(), "providers.1.name");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "The provider google is already registered.");

  auto unknown = provider("nosuch").Validate();
  ASSERT_FALSE(unknown);
  const auto* name = ruleErrorAt(unknown.error(), "name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->text(), "Invalid or missing provider with name nosuch.");
}

// Mixes set and unset values: the client id, authorisation URL and PKCE flag given here win, while
// the token URL left empty keeps the provider's own.
TEST(AuthOptions, InitProviderAppliesTheCollectionSettings) {
  OAuth2ProviderConfig c = provider("github", "the-id");
  c.AuthURL = "http://127.0.0.1:1/authorize";
  c.PKCE = false;
  c.Extra = {{"k", Any("v")}};
  c.hasExtra = true;
  auto p = c.InitProvider();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->ClientId(), "the-id");
  EXPECT_EQ((*p)->AuthURL(), "http://127.0.0.1:1/authorize");
  EXPECT_EQ((*p)->TokenURL(), "https://github.com/login/oauth/access_token");
  EXPECT_FALSE((*p)->PKCE());
  ASSERT_TRUE((*p)->Extra());

  // The map still holds an entry, so this shows that hasExtra decides and not the content of
  // Extra.
  c.hasExtra = false;
  auto noExtra = c.InitProvider();
  ASSERT_TRUE(noExtra);
  EXPECT_FALSE((*noExtra)->Extra());

  auto unknown = provider("instagram").InitProvider();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "missing provider instagram");
}

TEST(AuthOptions, GetProviderConfigAndDurations) {
  OAuth2Config c;
  // Two entries share a name on purpose; the lookup has to return the first.
  c.Providers = {provider("google", "first"), provider("google", "second")};
  auto found = c.GetProviderConfig("google");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ClientId, "first");
  found->ClientId = "changed";
  EXPECT_EQ(c.Providers[0].ClientId, "first");  // a copy
  // The lookup is case-sensitive.
  EXPECT_FALSE(c.GetProviderConfig("Google"));

  EXPECT_EQ(TokenConfig({"", 90}).DurationTime(), std::chrono::seconds(90));
  // Comparing seconds with minutes proves the unit: 600 seconds equal 10 minutes, and below 180
  // seconds equal 3.
  EXPECT_EQ(MFAConfig({true, 600, ""}).DurationTime(), std::chrono::minutes(10));
  OTPConfig otp;
  otp.Duration = 180;
  EXPECT_EQ(otp.DurationTime(), std::chrono::minutes(3));
}

// --- templates -------------------------------------------------------------------------------

TEST(AuthOptions, Resolve) {
  // {APP_NAME} occurs in both subject and body, so one value shows the plain and the escaped form;
  // the other placeholders test what happens to keys without a value.
  EmailTemplate t{"Hi {APP_NAME} & {USER}", "<p>{APP_NAME}: {ALERT_INFO}</p><a href=\"{APP_URL}/x/{TOKEN}\">x</a>"};
  // In the case about values not being searched again, {APP_NAME} becomes the text "{TOKEN}",
  // which must stay, while the template's own {TOKEN} turns into "t0k". In the url case the
  // ampersand is escaped inside the href attribute as well.
  struct Case {
    std::string name;
    Any::Map placeholders;
    std::string subject;
    std::string body;
  } cases[] = {
      {"number", {{"{APP_NAME}", Any(42)}}, "Hi 42 & {USER}",
       "<p>42: {ALERT_INFO}</p><a href=\"{APP_URL}/x/{TOKEN}\">x</a>"},
      {"absent key", {{"{NOPE}", Any("x")}}, t.Subject, t.Body},
      {"escaped in the body only", {{"{APP_NAME}", Any("<b>A&B</b>")}, {"{ALERT_INFO}", Any("\"quoted\" 'x'")}},
       "Hi <b>A&B</b> & {USER}",
       "<p>&lt;b&gt;A&amp;B&lt;/b&gt;: &#34;quoted&#34; &#39;x&#39;</p><a href=\"{APP_URL}/x/{TOKEN}\">x</a>"},
      {"values are not searched again", {{"{APP_NAME}", Any("{TOKEN}")}, {"{TOKEN}", Any("t0k")}},
       "Hi {TOKEN} & {USER}", "<p>{TOKEN}: {ALERT_INFO}</p><a href=\"{APP_URL}/x/t0k\">x</a>"},
      {"url", {{"{APP_URL}", Any("https://a.b/?x=1&y=2")}, {"{TOKEN}", Any("abc")}}, t.Subject,
       "<p>{APP_NAME}: {ALERT_INFO}</p><a href=\"https://a.b/?x=1&amp;y=2/x/abc\">x</a>"},
      {"unconvertible", {{"{APP_NAME}", Any(Any::List{Any(1)})}}, "Hi  & {USER}",
       "<p>: {ALERT_INFO}</p><a href=\"{APP_URL}/x/{TOKEN}\">x</a>"},
  };
  for (const auto& tc : cases) {
    auto [subject, body] = t.Resolve(tc.placeholders);
    EXPECT_EQ(subject, tc.subject) << tc.name;
    EXPECT_EQ(body, tc.body) << tc.name;
  }
  // Resolve is run repeatedly on the same t, so a change to it would also spoil later cases.
  EXPECT_EQ(t.Subject, "Hi {APP_NAME} & {USER}");  // the template itself is unchanged
}

// --- collection-level helpers ------------------------------------------------------------------

TEST(AuthOptions, UnsetMissingOAuth2MappedFields) {
  auto c = NewAuthCollection("members");
  auto nick = std::make_shared<TextField>();
  nick->Name = "nick";
  c->Fields.Add(nick);
  // Covers four outcomes: "id" comes with the collection, "gone" does not exist, "nick" was added
  // above, and "Email" differs from the existing field by its capital letter.
  c->OAuth2.MappedFields = {"id", "gone", "nick", "Email"};
  c->unsetMissingOAuth2MappedFields();
  EXPECT_EQ(c->OAuth2.MappedFields.Id, "id");
  EXPECT_EQ(c->OAuth2.MappedFields.Name, "");
  EXPECT_EQ(c->OAuth2.MappedFields.Username, "nick");
  EXPECT_EQ(c->OAuth2.MappedFields.AvatarURL, "");  // exact names only

  // The same unknown name is kept here because the function returns early for other collection
  // types.
  auto base = NewBaseCollection("posts");
  base->OAuth2.MappedFields.Name = "gone";
  base->unsetMissingOAuth2MappedFields();
  EXPECT_EQ(base->OAuth2.MappedFields.Name, "gone");  // only auth collections
}

TEST(AuthOptions, SealingSecrets) {
  // 32 bytes is a valid AES key size; the five bytes of "short" further down are not.
  const std::string key(32, 'k');
  CollectionAuthOptions o = defaultAuthOptions();
  // The second provider has an empty client secret, to show that sealing does not turn an empty
  // value into a sealed one.
  o.OAuth2.Providers = {provider("google"), provider("github", "id", "")};
  // Taken before sealing, as the reference that the opened secrets are compared with at the end.
  const CollectionAuthOptions plain = o;

  ASSERT_TRUE(sealAuthOptionsSecrets(o, ""));  // no key: unchanged
  EXPECT_EQ(o.AuthToken.Secret, plain.AuthToken.Secret);

  ASSERT_TRUE(sealAuthOptionsSecrets(o, key));
  EXPECT_TRUE(o.AuthToken.Secret.starts_with(kSealedSecretPrefix));
  EXPECT_TRUE(o.FileToken.Secret.starts_with(kSealedSecretPrefix));
  EXPECT_TRUE(o.OAuth2.Providers[0].ClientSecret.starts_with(kSealedSecretPrefix));
  EXPECT_EQ(o.OAuth2.Providers[1].ClientSecret, "");  // empty secrets stay empty
  // Kept to compare with the text after a second sealing, which must be identical.
  const std::string once = o.AuthToken.Secret;
  ASSERT_TRUE(sealAuthOptionsSecrets(o, key));  // never sealed twice
  EXPECT_EQ(o.AuthToken.Secret, once);

  // Opening works in place, so the failing attempts run on copies and o stays sealed for the
  // successful opening below.
  CollectionAuthOptions wrong = o;
  // The key has a valid size but other bytes, so AES-GCM authentication rejects the text instead
  // of returning garbage.
  EXPECT_FALSE(openAuthOptionsSecrets(wrong, std::string(32, 'w')));
  CollectionAuthOptions noKey = o;
  // Fails because o holds sealed secrets; an empty key is accepted when sealing but cannot open
  // anything sealed.
  EXPECT_FALSE(openAuthOptionsSecrets(noKey, ""));
  // Starts from unsealed secrets, since sealed ones would be skipped and the bad key would not be
  // used.
  CollectionAuthOptions fresh = plain;
  EXPECT_FALSE(sealAuthOptionsSecrets(fresh, "short"));  // a key of the wrong size

  ASSERT_TRUE(openAuthOptionsSecrets(o, key));
  EXPECT_EQ(o.AuthToken.Secret, plain.AuthToken.Secret);
  EXPECT_EQ(o.EmailChangeToken.Secret, plain.EmailChangeToken.Secret);
  EXPECT_EQ(o.OAuth2.Providers[0].ClientSecret, "secret");
  CollectionAuthOptions untouched = plain;
  ASSERT_TRUE(openAuthOptionsSecrets(untouched, key));  // plain secrets stay as they are
  EXPECT_EQ(untouched.AuthToken.Secret, plain.AuthToken.Secret);
}

}  // namespace
}  // namespace qs::core
