/*
 * Edits collections, access rules and settings in small steps that can be repeated: most helpers
 * look for what is already there and report whether they changed anything, so a caller can skip a
 * needless save. The role gates read the environment at each call, and the serve hook uses them to
 * decide what a start must lock again. The largest step moves a collection to a reserved id,
 * collecting everything that points at the old id before it writes anything.
 */
#include "internal/control/schema_steps.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "framework/core/auth_origin.h"
#include "framework/core/external_auth.h"
#include "framework/core/field_relation.h"
#include "framework/core/mfa.h"
#include "framework/core/otp.h"
#include "framework/core/serve_event.h"
#include "framework/tools/sqldb/expression.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"

namespace tavix::control {

bool envFlagIsOne(const char* name) {
  const char* v = std::getenv(name);
  // The null test comes first because building a string_view from a null pointer is undefined.
  return v != nullptr && std::string_view(v) == "1";
}

bool controlRole() { return envFlagIsOne("TAVIX_CONTROL"); }
bool cloudRole() { return envFlagIsOne("TAVIX_CLOUD"); }
bool localAppRole() { return !controlRole() && !cloudRole(); }

qs::core::CollectionPtr findCollectionOrNull(qs::core::App& app, std::string_view name) {
  auto found = app.FindCollectionByNameOrId(name);
  return found ? *found : nullptr;
}

// The text is pasted together, not escaped: title with "type":"bool" becomes
// {"name":"title","type":"bool"}. The name must therefore need no JSON escaping, and the settings
// must not be empty, or a trailing comma is left. A field that exists is left alone even if its
// settings differ.
qs::Result<bool> ensureField(qs::core::Collection& c, std::string_view name, std::string_view settingsJSON) {
  if (c.Fields.GetByName(name)) return false;
  QS_TRY(c.Fields.AddMarshaledJSON(fmt::format(R"({{"name":"{}",{}}})", name, settingsJSON)));
  return true;
}

void removeFields(qs::core::Collection& c, std::initializer_list<std::string_view> names) {
  for (auto name : names) c.Fields.RemoveByName(name);
}

void setRecordRules(qs::core::Collection& c, const std::optional<std::string>& rule) {
  c.ListRule = rule;
  c.ViewRule = rule;
  c.CreateRule = rule;
  c.UpdateRule = rule;
  c.DeleteRule = rule;
}

std::string signupGuard(std::string_view field) {
  std::string guard = "@request.body.";
  guard += field;
  guard += ":isset = false";
  return guard;
}

std::pair<std::string, bool> appendSignupFieldGuards(std::string rule, const std::vector<std::string>& fields) {
  bool changed = false;
  for (const auto& field : fields) {
    const std::string guard = signupGuard(field);
    // The search is for the exact guard text, so a guard written with other spacing counts as
    // missing. A name listed twice is added once, since the second pass finds the first one's
    // guard.
    if (rule.find(guard) != std::string::npos) continue;
    // A blank rule is replaced, not extended, so the result never starts with " && ".
    if (qs::textfmt::trimSpace(rule).empty()) {
      rule = guard;
    } else {
      rule += " && ";
      rule += guard;
    }
    changed = true;
  }
  return {std::move(rule), changed};
}

bool hasRateLimitRule(const qs::core::RateLimitsConfig& limits, std::string_view label) {
  return std::any_of(limits.Rules.begin(), limits.Rules.end(), [&](const auto& r) { return r.Label == label; });
}

bool appendRateLimitRule(qs::core::RateLimitsConfig& limits, std::string_view label, std::string_view audience,
                         int64_t duration, int64_t maxRequests) {
  // The label alone decides: a rule with this label but another audience or other limits also
  // blocks the append and stays unchanged.
  if (hasRateLimitRule(limits, label)) return false;
  qs::core::RateLimitRule rule;
  rule.Label = std::string(label);
  rule.Audience = std::string(audience);
  rule.Duration = duration;
  rule.MaxRequests = maxRequests;
  limits.Rules.push_back(std::move(rule));
  return true;
}

void removeRateLimitRules(qs::core::RateLimitsConfig& limits, std::string_view label,
                          std::optional<std::string_view> audience) {
  // No audience matches every rule with the label, while an empty audience given as a value
  // matches only rules whose audience is empty.
  std::erase_if(limits.Rules, [&](const auto& r) { return r.Label == label && (!audience || r.Audience == *audience); });
}

bool ensurePasswordChangeRateLimit(qs::core::SettingsRecord& settings) {
  // Remembered before the switch is set, so that turning limits on counts as a change even when
  // the rule itself is already right.
  const bool wasEnabled = settings.RateLimits.Enabled;
  settings.RateLimits.Enabled = true;
  for (auto& rule : settings.RateLimits.Rules) {
    // A rule with this label for another audience is passed over and kept; the "@auth" rule is
    // then appended beside it.
    if (rule.Label != kPasswordChangeRateLimitLabel || rule.Audience != "@auth") continue;
    if (rule.MaxRequests == 5 && rule.Duration == 60) return !wasEnabled;
    rule.Duration = 60;
    rule.MaxRequests = 5;
    return true;
  }
  qs::core::RateLimitRule rule;
  rule.Label = std::string(kPasswordChangeRateLimitLabel);
  rule.Audience = "@auth";
  rule.Duration = 60;
  rule.MaxRequests = 5;
  settings.RateLimits.Rules.push_back(std::move(rule));
  return true;
}

void setFleetTrustedProxy(qs::core::SettingsRecord& settings) {
  settings.TrustedProxy.Headers = {"X-Forwarded-For"};
  // Proxies add to the right end of X-Forwarded-For, so its leftmost entry can be text the client
  // sent itself.
  settings.TrustedProxy.UseLeftmostIP = false;
}

qs::Status lockSampleCollection(qs::core::App& app) {
  auto todos = findCollectionOrNull(app, "todos");
  if (!todos) return qs::ok();
  bool changed = false;
  for (auto* rule : {&todos->ListRule, &todos->ViewRule, &todos->CreateRule, &todos->UpdateRule, &todos->DeleteRule}) {
    // An empty rule and an unset one are opposites here: empty lets everyone in, unset leaves
    // superusers only. A rule with text fails this test and is kept.
    if (rule->has_value() && (*rule)->empty()) {
      rule->reset();
      changed = true;
    }
  }
  if (!changed) return qs::ok();
  return app.Save(todos);
}

namespace {

// Shared by the save and by the comparison at start, so both work from the same values. The
// superuser address list is replaced, not added to.
void setHostedAppSettings(qs::core::SettingsRecord& settings) {
  setFleetTrustedProxy(settings);
  settings.SuperuserIPs = {"127.0.0.1", "::1"};
}

}  // namespace

qs::Status applyHostedAppSettings(qs::core::App& app) {
  auto settings = app.Settings();
  setHostedAppSettings(*settings);
  return app.Save(settings);
}

void bindHostedLockdown(qs::core::App& app) {
  app.OnServe().BindFunc([](qs::core::ServeEvent& e) -> qs::Status {
    // With both variables set the control role wins: the sample collection is locked, but the
    // hosted app settings are not applied.
    const bool hostedApp = cloudRole() && !controlRole();
    if (hostedApp || controlRole()) {
      // A failure here or in the settings below is logged only, and the start goes on to e.Next().
      if (auto st = lockSampleCollection(*e.App); !st) {
        e.App->Logger().Error("hosted lock-down of the sample collection failed",
                              {qs::logger::Attr("err", st.error().message())});
      }
    }
    if (hostedApp) {
      auto settings = e.App->Settings();
      // The wanted values are built on a snapshot, so the live settings stay untouched until a
      // difference is found.
      qs::core::SettingsRecord wanted = settings->snapshot();
      setHostedAppSettings(wanted);
      // Only the values setHostedAppSettings writes are compared. A setting added there must be
      // compared here too, or a start where it alone differs would not save it.
      if (!(wanted.TrustedProxy == settings->trustedProxy()) || wanted.SuperuserIPs != settings->superuserIPs()) {
        if (auto st = applyHostedAppSettings(*e.App); !st) {
          e.App->Logger().Error("hosted settings could not be applied",
                                {qs::logger::Attr("err", st.error().message())});
        }
      }
    }
    return e.Next();
  });
}

namespace {

// Serves the four record kinds that carry a collection reference. It stops at the first failed
// save, leaving the items before it already saved.
template <class T>
qs::Status repointRefs(qs::core::App& app, const std::vector<std::shared_ptr<T>>& items, std::string_view reservedId,
                       std::string_view what, std::string_view name) {
  for (const auto& item : items) {
    item->SetCollectionRef(reservedId);
    if (auto st = app.SaveNoValidate(item); !st) {
      return qs::fail(qs::Error::wrap(fmt::format("update {} {} reference", name, what), st.error()));
    }
  }
  return qs::ok();
}

}  // namespace

// Works in three stages: look up all references under the old id, rewrite the collection's own
// row, then save the referencing collections and records. It opens no transaction itself, so
// whether a failure undoes earlier writes depends on the app passed in. A collection that already
// has the reserved id returns at once, without its references being checked.
qs::Status normalizeControlAuthCollectionID(qs::core::App& app, std::string_view name, std::string_view reservedId) {
  QS_ASSIGN_OR_RETURN(qs::core::CollectionPtr collection, app.FindCollectionByNameOrId(name));
  if (collection->Id == reservedId) return qs::ok();
  const std::string oldId = collection->Id;

  auto other = app.FindCollectionByNameOrId(reservedId);
  if (other) {
    return qs::fail(fmt::format("reserved {} collection id is already used by {}", name,
                                qs::textfmt::quote((*other)->Name)));
  }
  // Only "no rows" shows that the id is free; any other lookup error stops the move before the
  // first write.
  if (!qs::is(other.error(), qs::sqldb::ErrNoRows)) {
    return qs::fail(qs::Error::wrap(fmt::format("check reserved {} collection id", name), other.error()));
  }

  // These lookups take the collection while it still carries the old id, so they must stay ahead
  // of the assignment of the new one.
  auto refs = app.FindCollectionReferences(*collection);
  if (!refs) return qs::fail(qs::Error::wrap(fmt::format("find {} relation references", name), refs.error()));
  auto externalAuths = app.FindAllExternalAuthsByCollection(*collection);
  if (!externalAuths) {
    return qs::fail(qs::Error::wrap(fmt::format("find {} external auth references", name), externalAuths.error()));
  }
  auto origins = app.FindAllAuthOriginsByCollection(*collection);
  if (!origins) return qs::fail(qs::Error::wrap(fmt::format("find {} auth-origin references", name), origins.error()));
  auto mfas = app.FindAllMFAsByCollection(*collection);
  if (!mfas) return qs::fail(qs::Error::wrap(fmt::format("find {} MFA references", name), mfas.error()));
  auto otps = app.FindAllOTPsByCollection(*collection);
  if (!otps) return qs::fail(qs::Error::wrap(fmt::format("find {} OTP references", name), otps.error()));

  // Each referencing collection as a changeable copy, its relation fields
  // repointed; the moved collection's own self-references move with it.
  std::vector<qs::core::CollectionPtr> referencing;
  for (const auto& [refCollection, fields] : *refs) {
    // Self-references are changed on `collection` itself, because its whole row is exported and
    // written below. A separate copy would still carry the old id.
    const bool self = refCollection->Id == oldId && refCollection->Name == collection->Name;
    for (const auto& field : fields) {
      if (self) {
        auto own = collection->Fields.GetById(field->GetId());
        if (auto* relation = own ? dynamic_cast<qs::core::RelationField*>(own.get()) : nullptr) {
          relation->CollectionId = std::string(reservedId);
        }
      }
    }
    if (self) continue;
    auto copy = app.FindCollectionByNameOrId(refCollection->Id);
    if (!copy) return qs::fail(qs::Error::wrap(fmt::format("find {} relation references", name), copy.error()));
    for (const auto& field : fields) {
      auto target = (*copy)->Fields.GetById(field->GetId());
      if (auto* relation = target ? dynamic_cast<qs::core::RelationField*>(target.get()) : nullptr) {
        // The field is tested again on the fresh copy, so a relation that points elsewhere is not
        // redirected.
        if (relation->CollectionId == oldId) relation->CollectionId = std::string(reservedId);
      }
    }
    referencing.push_back(*copy);
  }

  // From here the object carries the new id while its row still has the old one, which is why the
  // update selects the row by oldId.
  collection->Id = std::string(reservedId);
  auto exported = collection->DBExport(app);
  if (!exported) {
    return qs::fail(qs::Error::wrap(fmt::format("export normalized {} collection", name), exported.error()));
  }
  qs::sqldb::Params columns;
  for (const auto& [key, value] : *exported) columns.emplace(key, qs::sqldb::fromAny(value));
  QS_ASSIGN_OR_RETURN(auto db, app.DB());
  auto updated = db->Update(std::string(qs::core::kCollectionsTableName), columns,
                            qs::sqldb::HashExp({{"id", qs::sqldb::Value(oldId)}}))
                     .Execute();
  if (!updated) return qs::fail(qs::Error::wrap(fmt::format("normalize {} collection id", name), updated.error()));
  // An update that matches no row is not an error to the database, so the count is what shows that
  // the row really moved.
  if (updated->rowsAffected != 1) {
    return qs::fail(fmt::format("normalize {} collection id: updated {} rows (rows error: <nil>)", name,
                                updated->rowsAffected));
  }

  // Saved after the collection's row has its new id, so the relations written here point at a row
  // that exists.
  for (const auto& ref : referencing) {
    if (auto st = app.SaveNoValidate(ref); !st) {
      return qs::fail(
          qs::Error::wrap(fmt::format("update {} relation to {}", qs::textfmt::quote(ref->Name), name), st.error()));
    }
  }
  QS_TRY(repointRefs(app, *externalAuths, reservedId, "external auth", name));
  QS_TRY(repointRefs(app, *origins, reservedId, "auth-origin", name));
  QS_TRY(repointRefs(app, *mfas, reservedId, "MFA", name));
  QS_TRY(repointRefs(app, *otps, reservedId, "OTP", name));
  // Last, so that the cache is rebuilt from the new id and the repointed relations together.
  if (auto st = app.ReloadCachedCollections(); !st) {
    return qs::fail(qs::Error::wrap("reload normalized collection cache", st.error()));
  }
  return qs::ok();
}

}  // namespace tavix::control
