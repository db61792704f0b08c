/*
 * Hashes a password as soon as it is set on a record, checks it against the field's rules and
 * gives the database only the hash. The setter puts one shared value into the record; the getters,
 * ValidateValue and DriverValue later read that value, and Intercept clears the plain text in it
 * after a create or update. A hashing failure is carried in the value until validation or the
 * write reports it. Hashing and comparing each take a turn first, unless a PasswordWorkReuse scope
 * on the thread already holds the result.
 */
#include "framework/core/field_password.h"

#include <algorithm>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "framework/core/field_rules.h"
#include "framework/core/password_hash_turns.h"
#include "framework/core/record.h"
#include "framework/core/validators/validators.h"
#include "framework/tools/cast/cast.h"
#include "framework/tools/security/bcrypt.h"
#include "framework/tools/security/regex_cache.h"
#include "framework/tools/sqldb/client_share.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::core {

namespace {

// The limit when Max is 0 or less, and the upper bound for Min and Max in the settings. It counts
// characters, while bcrypt refuses more than 72 bytes, so 40 characters of three bytes each are
// within this limit but fail in hashing.
constexpr int64_t kDefaultMaxPasswordChars = 71;

// The value inside a dynamic value: shared and mutable, so everyone who
// read it sees the plain password being forgotten after a save.
class PasswordObject final : public AnyObject {
 public:
  explicit PasswordObject(PasswordFieldValuePtr value) : value_(std::move(value)) {}
  [[nodiscard]] const PasswordFieldValuePtr& value() const { return value_; }
  [[nodiscard]] std::string_view typeName() const override { return PasswordFieldValue::kTypeName; }
  // What a record export would show: the hash, never the plain password.
  [[nodiscard]] Any toAny() const override { return value_ ? Any(value_->Hash) : Any(); }
  [[nodiscard]] std::string toString() const override { return value_ ? value_->Hash : std::string(); }

 private:
  PasswordFieldValuePtr value_;
};

// The record's password value: the value itself, a new one over a hash text
// held raw, or a new empty one (neither stored back).
PasswordFieldValuePtr getPasswordValue(const Record& record, const std::string& name) {
  const Any raw = record.GetRaw(name);
  if (auto v = passwordValueFromAny(raw)) return v;
  auto out = std::make_shared<PasswordFieldValue>();
  // Other raw text is not taken for a hash: "plain" gives an empty Hash, so DriverValue writes the
  // empty text and not the plain one.
  if (const std::string* s = raw.ifString(); s && s->size() >= 2 && s->starts_with("$2")) out->Hash = *s;
  return out;
}

}  // namespace

// Entries are only added, and they are searched from the front. The lists live as long as the
// outermost scope on the thread.
struct PasswordWorkReuse::Work {
  struct Hashed {
    std::string plain;
    int cost;
    std::string hash;
  };
  struct Compared {
    std::string hash;
    std::string candidate;
    bool matches;
  };
  std::vector<Hashed> hashed;
  std::vector<Compared> compared;
};

namespace {

// Points into the outermost scope's work_ without owning it; null when the thread has no scope.
// Each thread has its own pointer, so the lists need no lock.
thread_local PasswordWorkReuse::Work* reusedWork = nullptr;

// Whom the calling thread hashes for: its statements' client.
std::string hashingClient() {
  auto client = sqldb::currentClient();
  return client ? *client : std::string();
}

// The bcrypt hash of a plain password, or the hashing failure.
Result<std::string> hashPassword(const std::string& plain, int cost) {
  // Looked up before a turn is taken, so a hit costs neither the turn nor a bcrypt run. Bcrypt
  // salts each hash, so reuse also gives the same hash text again, which lets the results in
  // compared, keyed by hash, be found too.
  if (reusedWork) {
    for (const auto& h : reusedWork->hashed) {
      if (h.cost == cost && h.plain == plain) return h.hash;
    }
  }
  // The lambda limits the life of the turn object to the bcrypt call.
  Result<std::string> hash = [&] {
    const auto turn = passwordHashTurns().take(hashingClient());
    return security::GenerateFromPassword(plain, cost);
  }();
  // Failures are not kept, so the same input is hashed again the next time.
  if (hash && reusedWork) reusedWork->hashed.push_back({plain, cost, *hash});
  return hash;
}

}  // namespace

PasswordWorkReuse::PasswordWorkReuse() {
  // Nested scopes share the outermost one's work.
  if (reusedWork) return;
  work_ = std::make_unique<Work>();
  reusedWork = work_.get();
  active_ = true;
}

PasswordWorkReuse::~PasswordWorkReuse() {
  // A nested scope has active_ false and must leave the pointer alone, or the outer scope would
  // lose its work early. The scope has to end on the thread that began it, since the pointer
  // cleared is the calling thread's.
  if (active_) reusedWork = nullptr;
}

bool PasswordFieldValue::Validate(std::string_view candidate) const {
  if (Hash.empty() || LastError) return false;
  if (reusedWork) {
    for (const auto& c : reusedWork->compared) {
      if (c.hash == Hash && c.candidate == candidate) return c.matches;
    }
  }
  const bool matches = [&] {
    const auto turn = passwordHashTurns().take(hashingClient());
    // Any error counts as no match, whether the candidate is wrong or the hash cannot be read.
    return security::CompareHashAndPassword(Hash, candidate).has_value();
  }();
  // A mismatch is kept as well, so a wrong candidate is not compared twice with the same hash.
  if (reusedWork) reusedWork->compared.push_back({Hash, std::string(candidate), matches});
  return matches;
}

// PasswordObject cannot be named outside this file, so other code packs and unpacks the value with
// this function and passwordValueFromAny.
Any passwordValueToAny(PasswordFieldValuePtr value) {
  return Any(Any::Object(std::make_shared<const PasswordObject>(std::move(value))));
}

PasswordFieldValuePtr passwordValueFromAny(const Any& value) {
  const auto* obj = value.ifObject<PasswordObject>();
  return obj ? obj->value() : nullptr;
}

std::string PasswordField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

// The column text becomes Hash as it is. Plain stays empty, which is how ValidateValue knows that
// there is nothing to measure.
Result<Any> PasswordField::PrepareValue(const Record&, const Any& raw) const {
  auto v = std::make_shared<PasswordFieldValue>();
  v->Hash = cast::ToString(raw);
  return passwordValueToAny(std::move(v));
}

Result<Any> PasswordField::DriverValue(const Record& record) const {
  auto v = getPasswordValue(record, Name);
  // After a failure Hash is empty, so without this stop the write would replace the stored
  // password with the empty text.
  if (v->LastError) return fail(*v->LastError);
  return Any(v->Hash);
}

GetterFunc PasswordField::FindGetter(std::string_view key) const {
  // The getters capture a copy of the name and so do not depend on this field staying alive.
  const std::string name = Name;
  if (key == name) {
    return [name](const Record& r) {
      // A value kept for validation to refuse reads back as it came.
      if (Any raw = r.GetRaw(name); hasNoScalarForm(raw)) return raw;
      return Any(getPasswordValue(r, name)->Plain);
    };
  }
  if (key == name + ":hash") {
    return [name](const Record& r) { return Any(getPasswordValue(r, name)->Hash); };
  }
  return {};
}

SetterFunc PasswordField::FindSetter(std::string_view key) const {
  if (key != Name) return {};
  const std::string name = Name;
  // No cost of its own (0) leaves the choice to the hasher's default.
  const int cost = static_cast<int>(std::clamp<int64_t>(Cost, 0, 1000));
  return [name, cost](Record& r, const Any& raw) {
    // A list or a map is kept as it is, for validation to refuse, instead
    // of being hashed as the empty password (which clears a stored one).
    if (hasNoScalarForm(raw)) {
      r.SetRaw(name, raw);
      return;
    }
    // A new value replaces the old one instead of changing it, so whoever read the earlier value
    // keeps what they had.
    auto v = std::make_shared<PasswordFieldValue>();
    v->Plain = cast::ToString(raw);
    // The empty password is not hashed; its empty Hash is what clears the column.
    if (!v->Plain.empty()) {
      auto hash = hashPassword(v->Plain, cost);
      if (hash) {
        v->Hash = std::move(*hash);
      } else {
        // The setter returns nothing, so the error waits here for ValidateValue or DriverValue.
        v->LastError = hash.error();
      }
    }
    r.SetRaw(name, passwordValueToAny(std::move(v)));
  };
}

Status PasswordField::Intercept(const Context&, App&, Record& record, std::string_view actionName,
                                const InterceptAction& action) const {
  if (actionName == "afterCreate" || actionName == "afterUpdate") {
    // The password is stored; keep only its hash in memory.
    if (auto v = passwordValueFromAny(record.GetRaw(Name))) v->Plain.clear();
  }
  // The action runs for every action name, and after a save it already finds the plain text gone.
  return action();
}

Status PasswordField::ValidateValue(const Context&, App&, const Record& record) const {
  auto v = passwordValueFromAny(record.GetRaw(Name));
  // Stricter than getPasswordValue: a hash held as raw text can be read, but is refused here.
  if (!v) return fail(unsupportedValueError());
  // Must come before the required check, because a failed hashing also leaves Hash empty and would
  // be reported as a blank password.
  if (v->LastError) return fail(*v->LastError);
  if (Required && v->Hash.empty()) return fail(requiredError());
  // A loaded, saved or cleared password has no plain text, so the length and pattern rules do not
  // apply.
  if (v->Plain.empty()) return ok();

  // Characters are counted, not bytes: three two-byte letters count as 3 and meet a Min of 3.
  const auto n = static_cast<int64_t>(textfmt::runeCount(v->Plain));
  if (n < Min) {
    return fail(validation::newError("validation_min_text_constraint",
                                     "Must be at least " + std::to_string(Min) + " character(s)"));
  }
  const int64_t max = Max > 0 ? Max : kDefaultMaxPasswordChars;
  if (n > max) {
    return fail(validation::newError("validation_max_text_constraint",
                                     "Must be less than " + std::to_string(max) + " character(s)"));
  }
  if (!Pattern.empty()) {
    const auto re = security::compiledRegex(Pattern);
    // The pattern may match anywhere in the password unless it has its own anchors. One that does
    // not compile refuses every new password.
    if (!re->ok() || !RE2::PartialMatch(v->Plain, *re)) {
      return fail(validation::newError("validation_invalid_format", "Invalid value format"));
    }
  }
  return ok();
}

Status PasswordField::ValidateSettings(const Context&, App&, const Collection&) const {
  SettingsErrors errs;
  errs.checkCommon(*this, &Help);
  errs.check("min", {[&] { return intInRange(Min, 1, kDefaultMaxPasswordChars); }});
  // Max is measured against Min, so Min 8 with Max 5 is reported under "max".
  errs.check("max", {[&] { return intInRange(Max, Min, kDefaultMaxPasswordChars); }});
  errs.check("cost", {[&] { return intInRange(Cost, security::kBcryptMinCost, security::kBcryptMaxCost); }});
  errs.check("pattern", {[&] { return validators::IsRegex(Any(Pattern)); }});
  return errs.result();
}

// The keys must stay the same as those LoadSettings reads, or a setting is lost between writing
// and reading.
Any::Map PasswordField::SettingsMap() const {
  Any::Map out;
  writeBaseSettings(out);
  out.insert_or_assign("help", Any(Help));
  out.insert_or_assign("pattern", Any(Pattern));
  out.insert_or_assign("min", Any(Min));
  out.insert_or_assign("max", Any(Max));
  out.insert_or_assign("cost", Any(Cost));
  out.insert_or_assign("required", Any(Required));
  return out;
}

Status PasswordField::LoadSettings(const Any::Map& object) {
  const SettingsReader in(object);
  QS_TRY(readBaseSettings(in));
  QS_TRY(in.read("help", Help));
  QS_TRY(in.read("pattern", Pattern));
  QS_TRY(in.read("min", Min));
  QS_TRY(in.read("max", Max));
  QS_TRY(in.read("cost", Cost));
  QS_TRY(in.read("required", Required));
  return ok();
}

FieldPtr PasswordField::Clone() const { return std::make_shared<PasswordField>(*this); }

}  // namespace qs::core
