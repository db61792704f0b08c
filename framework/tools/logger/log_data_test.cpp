/*
 * Checks how log attributes become the data map of an entry, by comparing its JSON with expected
 * text. The first table goes through the kinds of value: plain ones, groups, errors in their
 * several forms, and values that supply themselves on demand. The second compares the two ways of
 * resolving, reading the attributes and taking them over, which must agree. Small helper errors
 * and valuers feed both tables or cover cases such as a valuer that never ends.
 */
#include "framework/tools/logger/log_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "framework/tools/json/json.h"
#include "framework/tools/validation/validation.h"

namespace qs::logger {
namespace {

// The const reference selects the overload that only reads the attributes. An encoding failure is
// returned as text in angle brackets, so it shows up as an ordinary mismatch instead of stopping
// the test.
std::string dataJSON(const std::vector<Attr>& attrs) {
  Result<std::string> json = json::marshal(Any(resolveAttrs(attrs)));
  return json ? *json : "<" + json.error().message() + ">";
}

// The error is dereferenced without a check, which holds because one field has just been set.
Error emailRequired() {
  validation::Errors errs;
  errs.set("email", validation::newError("validation_required", "cannot be blank"));
  return *errs.toError();
}

// Puts one validation map inside another, to show that serialising goes down through the levels
// and does not flatten the inner map to text.
Error nestedValidation() {
  validation::Errors inner;
  inner.set("host", validation::newError("validation_required", "cannot be blank"));
  validation::Errors outer;
  outer.set("smtp", *inner.toError());
  return *outer.toError();
}

// A value worked out only when the record is handled; may hand on to
// another valuer.
class Lazy final : public LogValuer {
 public:
  // The held value may itself be another Lazy, which makes a chain that has to be followed to its
  // end.
  explicit Lazy(Value v) : v_(std::move(v)) {}
  Value LogValue() const override { return v_; }

 private:
  Value v_;
};

// Every call gives a new valuer, so following the chain never reaches a value. Only a limit on the
// number of calls can stop it, and the expected text reports that limit.
class Looping final : public LogValuer {
 public:
  Value LogValue() const override { return Value(std::make_shared<Looping>()); }
};

// Logging must not let this exception escape to the caller: the table expects its message to be
// stored as the attribute's value.
class Throwing final : public LogValuer {
 public:
  Value LogValue() const override { throw std::runtime_error("boom"); }
};

// An empty key is dropped only together with an empty value, so a null under a real key is kept. A
// wrapped validation error splits into data and raw at the top level, but inside a map of fields
// it is stored as plain text.
TEST(ResolveAttrs, BuildsTheDataMap) {
  struct Case {
    const char* name;
    std::vector<Attr> attrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, "{}"},
      {"plain values", {{"n", 1}, {"s", "x"}, {"b", true}, {"d", 1.5}}, R"({"b":true,"d":1.5,"n":1,"s":"x"})"},
      {"unsigned sizes", {{"size", size_t{7}}}, R"({"size":7})"},
      {"empty key and empty value skipped", {{"", Value()}}, "{}"},
      {"empty key with a value kept", {{"", 1}}, R"({"":1})"},
      {"keyed null kept", {{"k", nullptr}}, R"({"k":null})"},
      {"later key replaces", {{"a", 1}, {"a", 2}}, R"({"a":2})"},
      {"group nests", {group("g", {{"k", 1}})}, R"({"g":{"k":1}})"},
      {"empty group skipped", {group("g", {})}, "{}"},
      {"group of skipped members skipped", {group("g", {{"", Value()}, group("h", {})})}, "{}"},
      {"groups nest deeper", {group("a", {group("b", {{"c", 1}})})}, R"({"a":{"b":{"c":1}}})"},
      {"dynamic map kept", {{"m", Any::Map{{"x", Any::List{1, "y"}}}}}, R"({"m":{"x":[1,"y"]}})"},
      {"plain error as text", {{"error", Error("disk full")}}, R"({"error":"disk full"})"},
      {"absent error is null", {{"error", std::optional<Error>()}}, R"({"error":null})"},
      {"validation map member by member", {{"error", emailRequired()}},
       R"({"error":{"email":"cannot be blank"}})"},
      {"nested validation map", {{"error", nestedValidation()}},
       R"({"error":{"smtp":{"host":"cannot be blank"}}})"},
      {"wrapped validation map keeps data and raw",
       {{"error", Error::wrap("failed to save", emailRequired())}},
       R"({"error":{"data":{"email":"cannot be blank"},"raw":"failed to save: email: cannot be blank."}})"},
      {"rule error as its text",
       {{"error", validation::newError("validation_min", "must be at least {{.min}}", {{"min", 3}})}},
       R"({"error":"must be at least 3"})"},
      {"map of errors", {{"errs", Value::ErrorMap{{"a", Error("x")}, {"b", nestedValidation()}}}},
       R"({"errs":{"a":"x","b":{"smtp":{"host":"cannot be blank"}}}})"},
      {"std map of errors", {{"errs", std::map<std::string, Error>{{"a", Error("x")}}}},
       R"({"errs":{"a":"x"}})"},
      {"validation errors object", {{"errs", validation::Errors({{"a", Error("x")}})}},
       R"({"errs":{"a":"x"}})"},
      {"fields: errors serialised, others normalised",
       {{"details", Value::Fields{{"cause", Error::wrap("ctx", emailRequired())},
                                  {"n", 1},
                                  {"inner", Value::Fields{{"e", Error("y")}}}}}},
       R"({"details":{"cause":"ctx: email: cannot be blank.","inner":{"e":"y"},"n":1}})"},
      {"valuer resolved", {{"lazy", std::make_shared<Lazy>(Value(5))}}, R"({"lazy":5})"},
      {"valuer chain resolved", {{"lazy", std::make_shared<Lazy>(Value(std::make_shared<Lazy>(Value("v"))))}},
       R"({"lazy":"v"})"},
      {"valuer giving a group nests", {{"g", std::make_shared<Lazy>(Value::Group{{"k", 1}})}},
       R"({"g":{"k":1}})"},
      {"valuer giving nothing under an empty key skipped", {{"", std::make_shared<Lazy>(Value())}}, "{}"},
      {"endless valuer stops", {{"v", std::make_shared<Looping>()}},
       R"({"v":"LogValue called too many times"})"},
      {"throwing valuer reported", {{"v", std::make_shared<Throwing>()}},
       R"({"v":"LogValue panicked: boom"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dataJSON(c.attrs), c.want) << c.name;
  }
}

// Taking the attributes (the logger's own way) gives the map that reading
// them one by one gives: the last of a key holds, an empty one without a
// key counts for nothing, and a non-plain value takes the general way.
TEST(ResolveAttrs, TakenAttrsResolveAsReadOnes) {
  // The third row repeats keys out of order: a ends as null because its later empty value still
  // counts under a real key, b ends as 3 and c as 4. In the fourth row the last keyless entry is
  // empty and skipped, so the 5 before it holds. The final row contains an error, which keeps it
  // off the path for purely plain values.
  const std::vector<std::vector<Attr>> cases = {
      {},
      {{"type", "request"}, {"url", "/api/health"}, {"status", Any(200)}, {"execTime", Any(0.25)}},
      {{"b", Any(1)}, {"a", Any(2)}, {"b", Any(3)}, {"a", Any()}, {"c", Any(4)}},
      {{"", Any()}, {"", Any(5)}, {"z", Any()}, {"", Any()}},
      {{"k", Any(1)}, {"k", Any(2)}, {"k", Any(3)}},
      {{"error", emailRequired()}, {"b", Any(1)}, {"a", Any(2)}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // Copied first, because the taking overload may move keys and values out of its argument, and
    // the original is still needed for the reading side.
    std::vector<Attr> taken = cases[i];
    // The explicit span picks the reading overload, while std::move on the next line picks the one
    // that takes the vector.
    auto read = json::marshal(Any(resolveAttrs(std::span<const Attr>(cases[i]))));
    auto took = json::marshal(Any(resolveAttrs(std::move(taken))));
    // Both encodings have to succeed before they are dereferenced. Rows have no names, so the
    // index identifies the one that failed.
    ASSERT_TRUE(read && took) << i;
    EXPECT_EQ(*took, *read) << i;
  }
}

}  // namespace
}  // namespace qs::logger
