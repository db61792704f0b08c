/*
 * Stores hourly byte counts per app and answers an owner's monthly usage with an estimated
 * overage. A report passes strict decoding, a check of every bucket and, for workers, a check that
 * the app belongs to their box, before one transaction writes it. The bucketId is derived from
 * box, owner, slug and hour, so a repeated report finds the same row again. The read handler sums
 * those rows by slug and sets them against the allowance of the owner's current placements.
 */
#include "internal/control/bandwidth.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "framework/core/app.h"
#include "framework/core/record.h"
#include "framework/tools/json/json.h"
#include "framework/tools/sqldb/query.h"
#include "framework/tools/textfmt/textfmt.h"
#include "framework/tools/types/date_time.h"
#include "internal/control/policies.h"
#include "internal/control/product_reply.h"
#include "internal/control/shared_text.h"
#include "internal/control/tavixd_service.h"

namespace tavix::control {

std::string normalizeBandwidthTier(std::string_view tier) {
  const std::string t = lowerTrim(tier);
  return t == "grow" || t == "launch" ? t : std::string();
}

int64_t bandwidthIncludedBytes(std::string_view tier) {
  if (tier == "grow") return 400'000'000'000;
  if (tier == "launch") return 100'000'000'000;
  return 0;
}

std::string bandwidthBucketIdentity(std::string_view boxId, std::string_view owner, std::string_view slug,
                                    SysSeconds start) {
  std::string input;
  input += boxId;
  // The separator keeps owner "ab" with slug "c" apart from owner "a" with slug "bc", which would
  // otherwise hash alike.
  input += '\0';
  input += owner;
  input += '\0';
  input += slug;
  input += '\0';
  // The text of the time is part of the hash, so another format here would change every id and no
  // longer match the stored rows.
  input += formatRfc3339(start);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = "bw_";
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

qs::Result<SysSeconds> validateBandwidthBucket(std::string_view boxId, const BandwidthBucket& b, SysSeconds now) {
  // Blanks are refused rather than trimmed, because persist stores these strings just as they
  // came.
  if (qs::textfmt::trimSpace(b.owner) != b.owner || qs::textfmt::trimSpace(b.slug) != b.slug) {
    return qs::fail("owner and slug must be normalized");
  }
  if (boxId.empty() || b.owner.empty() || b.owner.size() > 128 || b.slug.empty() || b.slug.size() > 128) {
    return qs::fail("boxId, owner, and slug are required");
  }
  auto start = parseRfc3339(b.bucketStart);
  // The remainder is taken on UTC time, so 13:00+02:00 passes as 11:00, while 13:00+05:30 is 07:30
  // and fails. Fractions need their own test because the seconds don't carry them.
  if (!start || start->nanoseconds != 0 || start->seconds.time_since_epoch() % std::chrono::hours(1) != std::chrono::seconds(0)) {
    return qs::fail("bucketStart must be a UTC RFC3339 hour");
  }
  // 2880 hours are 120 days. The running hour is accepted, and the next one from five minutes
  // before it starts.
  if (start->seconds < now - std::chrono::hours(2880) || start->seconds > now + std::chrono::minutes(5)) {
    return qs::fail("bucketStart is outside the accepted reconciliation window");
  }
  if (b.bytes < 0 || b.bytes > 1'000'000'000'000'000) return qs::fail("bytes is outside the accepted range");
  // Comes last because it needs the parsed start. Bytes and tier are not part of the id, so they
  // may change between two reports of the same hour.
  if (b.bucketId != bandwidthBucketIdentity(boxId, b.owner, b.slug, start->seconds)) {
    return qs::fail("bucketId does not match its immutable dimensions");
  }
  return start->seconds;
}

int64_t estimatedOverageCents(int64_t billableBytes) {
  if (billableBytes <= 0) return 0;
  // Any started cent counts: 1 byte costs 1 cent, and 400 GB cost 400 * 5 = 2000.
  return static_cast<int64_t>(std::ceil(static_cast<double>(billableBytes) / 1e9 * 5.0));
}

namespace {

// Both counts are non-negative.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  // The builtin returns true on overflow. Only non-negative input makes the maximum the right
  // answer, since a negative overflow would end up there too.
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

}  // namespace

BandwidthUsageSummary summarizeBandwidthUsage(const std::vector<BandwidthPlacement>& placements,
                                              const std::map<std::string, int64_t>& usedBySlug) {
  BandwidthUsageSummary s;
  std::set<std::string> placed;
  // Both loops below add through this, so the totals always agree with the list of apps.
  auto add = [&](BandwidthAppUsage app) {
    s.usedBytes = saturatingAdd(s.usedBytes, app.usedBytes);
    s.includedBytes = saturatingAdd(s.includedBytes, app.includedBytes);
    s.apps.push_back(std::move(app));
  };
  for (const auto& p : placements) {
    const std::string tier = normalizeBandwidthTier(p.tier);
    auto used = usedBySlug.find(p.slug);
    // Marks the slug as handled, so the second loop doesn't count its usage again.
    placed.insert(p.slug);
    add({p.slug, tier, used == usedBySlug.end() ? 0 : used->second, bandwidthIncludedBytes(tier)});
  }
  for (const auto& [slug, used] : usedBySlug) {
    // Usage of an app without a current placement still counts, but brings no allowance.
    if (!placed.contains(slug)) add({slug, "", used, 0});
  }
  // The allowance is pooled over the owner's apps. A grow app at 100 GB and a launch app at 300 GB
  // use 400 of 500 GB, so nothing is billable although the launch app is over its own 100.
  if (s.usedBytes > s.includedBytes) {
    s.billableBytes = s.usedBytes - s.includedBytes;
    s.estimatedOverageCents = estimatedOverageCents(s.billableBytes);
  }
  return s;
}

namespace bandwidth_detail {

using qs::sqldb::Value;

// In bytes for the whole body; a report of 128 buckets has about 512 for each.
constexpr size_t kBodyLimit = 65536;

// The UTC month in which the hour starts, in the YYYY-MM form the read handler queries by. An hour
// sent as 2026-07-01T00:00+02:00 starts at 22:00 UTC the day before and counts for 2026-06.
std::string period(SysSeconds start) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(start)};
  return fmt::format("{:04}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
}

// The buckets of a decoded body; false when one is not a bucket object.
bool readBuckets(const qs::Any& list, std::vector<BandwidthBucket>& out) {
  if (!list.isList()) return false;
  for (const auto& item : list.asList()) {
    if (!item.isMap()) return false;
    BandwidthBucket b;
    for (const auto& [key, value] : item.asMap()) {
      std::string* text = nullptr;
      static constexpr std::string_view kKeys[] = {"bucketId", "owner", "slug", "tier", "bucketStart", "bytes"};
      const std::string_view* declared = nullptr;
      for (const auto& k : kKeys) {
        // Keys match regardless of ASCII case, and a key outside the list refuses the whole
        // report.
        if (qs::textfmt::equalFoldAscii(k, key)) declared = &k;
      }
      if (!declared) return false;
      if (*declared == "bytes") {
        if (value.isNull()) continue;
        if (!value.isInt()) return false;
        b.bytes = value.asInt();
        continue;
      }
      if (*declared == "bucketId") text = &b.bucketId;
      if (*declared == "owner") text = &b.owner;
      if (*declared == "slug") text = &b.slug;
      if (*declared == "tier") text = &b.tier;
      if (*declared == "bucketStart") text = &b.bucketStart;
      // Null is treated like a missing key and leaves the field empty. Validation then refuses an
      // empty owner, slug, start or id, while an empty tier is allowed.
      if (value.isNull()) continue;
      if (!value.isString()) return false;
      *text = value.asString();
    }
    out.push_back(std::move(b));
  }
  return true;
}

// Separates "no such row", which is false, from a lookup that failed, which is an error.
qs::Result<bool> findOne(qs::core::App& app, std::string_view collection, std::string_view filter,
                         qs::sqldb::Params params) {
  QS_ASSIGN_OR_RETURN(auto c, app.FindCachedCollectionByNameOrId(collection));
  auto found = app.FindFirstRecordByFilter(c, filter, {std::move(params)});
  if (found) return true;
  if (qs::is(found.error(), qs::sqldb::ErrNoRows)) return false;
  return qs::fail(found.error());
}

inline constexpr qs::Sentinel ErrIdentityCollision{"bandwidth bucket identity collision"};

// The two vectors run in parallel: starts[i] is the parsed start of buckets[i].
qs::Status persist(qs::core::App& app, const std::string& boxId, const std::vector<BandwidthBucket>& buckets,
                   const std::vector<SysSeconds>& starts) {
  return app.RunInTransaction([&](qs::core::App& tx) -> qs::Status {
    QS_ASSIGN_OR_RETURN(auto usage, tx.FindCollectionByNameOrId("bandwidth_usage"));
    for (size_t i = 0; i < buckets.size(); ++i) {
      const auto& b = buckets[i];
      qs::core::RecordPtr row;
      // The lookup goes through the transaction, so an id listed twice in one report finds the row
      // saved for its first entry.
      auto found = tx.FindFirstRecordByFilter(usage, "bucketId = {:id}", {{{"id", Value(b.bucketId)}}});
      if (found) {
        row = *found;
        // A stored row keeps its box, owner and slug for good; a report that disagrees fails as a
        // whole.
        if (row->GetString("boxId") != boxId || row->GetString("owner") != b.owner || row->GetString("slug") != b.slug) {
          return qs::fail(ErrIdentityCollision);
        }
      } else if (!qs::is(found.error(), qs::sqldb::ErrNoRows)) {
        return qs::fail(found.error());
      } else if (b.bytes == 0) {
        // An hour without traffic yet: nothing to store, and no reason to
        // refuse the rest of the report.
        continue;
      } else {
        row = qs::core::NewRecord(usage);
        row->Set("bucketId", b.bucketId);
        row->Set("boxId", boxId);
        row->Set("owner", b.owner);
        row->Set("slug", b.slug);
        row->Set("bucketStart", qs::types::DateTime(starts[i]).String());
        row->Set("period", period(starts[i]));
      }
      // A report carries the hour's total so far, not an increment, and the stored count only
      // rises. After 500, a late report of 300 leaves 500, so resending is harmless.
      if (b.bytes > row->GetInt("bytes")) row->Set("bytes", b.bytes);
      // The tier follows the latest report even when the byte count stays, and an unknown one is
      // stored as "".
      row->Set("tier", normalizeBandwidthTier(b.tier));
      row->IgnoreUnchangedFields(true);
      QS_TRY(tx.Save(row));
    }
    return qs::ok();
  });
}

}  // namespace bandwidth_detail

qs::Status tavixdWriteBandwidth(qs::core::RequestEvent& e) {
  using namespace bandwidth_detail;
  auto text = qs::router::ReadAll(*e.Request->Body, kBodyLimit);
  if (!text) return writeProductError(e, 400, "invalid-body", "request body is too large");
  auto body = decodeStrictObject(*text, {"boxId", "buckets"});
  // Trailing data gets its own message; other decoding faults share the one below.
  if (body.fault == BodyFault::kTrailing) {
    return writeProductError(e, 400, "invalid-body", "request body must contain one JSON object");
  }
  std::string boxId;
  std::vector<BandwidthBucket> buckets;
  auto listed = body.values.find("buckets");
  // Missing or null buckets skip readBuckets and leave the list empty, which the size check then
  // refuses.
  if (body.fault != BodyFault::kNone || !readTextMember(body.values, "boxId", boxId) ||
      (listed != body.values.end() && !listed->second.isNull() && !readBuckets(listed->second, buckets)) ||
      buckets.empty() || buckets.size() > 128) {
    return writeProductError(e, 400, "invalid-body", "buckets must contain between 1 and 128 items");
  }
  boxId = std::string(qs::textfmt::trimSpace(boxId));
  const bool worker = e.Auth->GetString("scope") == "worker";
  if (worker) {
    const std::string own = e.Auth->GetString("boxId");
    // A worker may leave out the box and gets its own. Other callers must name one, or the length
    // check below refuses the report.
    if (boxId.empty()) boxId = own;
    if (boxId != own) return writeProductError(e, 403, "box-scope-forbidden", "worker cannot write another box's usage");
  }
  if (boxId.empty() || boxId.size() > 128) return writeProductError(e, 400, "invalid-body", "boxId is required");

  // Taken once, so that all buckets of a report are judged against the same window.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::vector<SysSeconds> starts;
  // Every bucket is checked before anything is written, so a single bad one refuses the report.
  for (const auto& b : buckets) {
    auto start = validateBandwidthBucket(boxId, b, now);
    if (!start) return writeProductError(e, 400, "invalid-bandwidth-bucket", start.error().message());
    starts.push_back(*start);
  }
  if (worker) {
    // Remembers the apps already found on this box, so a day of 24 buckets for one app costs one
    // placement lookup.
    std::set<std::pair<std::string, std::string>> bound;
    for (const auto& b : buckets) {
      if (bound.contains({b.owner, b.slug})) continue;
      auto placed = findOne(*e.App, "placements", "slug = {:slug} && owner = {:owner} && boxId = {:boxId} && status = 'active'",
                            {{"slug", Value(b.slug)}, {"owner", Value(b.owner)}, {"boxId", Value(boxId)}});
      // A failed lookup counts as no match here and below, so it ends in a refusal.
      if (placed && *placed) {
        bound.insert({b.owner, b.slug});
        continue;
      }
      // Lets a worker finish hours it already reported after the app has left its box. This proves
      // only the one bucket, so the pair isn't added to bound, and a new hour is still refused.
      auto stored = findOne(*e.App, "bandwidth_usage",
                            "bucketId = {:bucketId} && boxId = {:boxId} && owner = {:owner} && slug = {:slug}",
                            {{"bucketId", Value(b.bucketId)}, {"boxId", Value(boxId)}, {"owner", Value(b.owner)},
                             {"slug", Value(b.slug)}});
      if (stored && *stored) continue;
      return writeProductError(e, 403, "box-scope-forbidden", "worker identity is not bound to this app");
    }
  }
  // Identity collisions and database errors get the same 409.
  if (auto st = persist(*e.App, boxId, buckets, starts); !st) {
    return writeProductError(e, 409, "bandwidth-write-failed", "could not persist bandwidth usage");
  }
  // Counts the buckets received, including empty hours for which no row was stored.
  return e.JSON(200, qs::Any(qs::Any::Map{{"accepted", qs::Any(static_cast<int64_t>(buckets.size()))}}));
}

qs::Status tavixdReadBandwidth(qs::core::RequestEvent& e) {
  using bandwidth_detail::Value;
  const std::string owner = trimmedQueryValue(e, "owner");
  const std::string slug = trimmedQueryValue(e, "slug");
  const std::string month = trimmedQueryValue(e, "period");
  if (owner.empty() || owner.size() > 128 || slug.empty() || slug.size() > 128 ||
      !RE2::FullMatch(month, billingPeriodPattern())) {
    return writeProductError(e, 400, "invalid-query", "owner, slug, and YYYY-MM period are required");
  }
  if (e.Auth->GetString("scope") == "worker") {
    qs::Status written;
    // On refusal the helper has already put the reply into written, so it is passed on as is.
    if (!requireTavixdWorkerPlacement(e, slug, owner, written)) return written;
  }
  std::map<std::string, int64_t> used;
  {
    auto db = e.App->DB();
    // Sums over all of the owner's apps and boxes, not just the requested slug, because the
    // allowance is pooled.
    auto rows = db ? (*db)->NewQuery("SELECT [[slug]], COALESCE(SUM([[bytes]]), 0) FROM {{bandwidth_usage}} "
                                     "WHERE [[owner]] = {:owner} AND [[period]] = {:period} GROUP BY [[slug]]")
                         .Bind({{"owner", Value(owner)}, {"period", Value(month)}})
                         .All()
                   : qs::Result<std::vector<qs::sqldb::Row>>(qs::fail(db.error()));
    if (!rows) return writeProductError(e, 502, "query-failed", "could not read bandwidth usage");
    for (const auto& row : *rows) used[row.at(0).toText()] = row.at(1).toInt();
  }
  // The allowance comes from the placements and tiers of today, even when an earlier month is
  // asked for.
  auto placementsCollection = e.App->FindCachedCollectionByNameOrId("placements");
  auto placements =
      placementsCollection
          ? e.App->FindRecordsByFilter(*placementsCollection,
                                       "owner = {:owner} && (status = 'active' || status = 'migrating' || status = 'reserved')",
                                       "slug", 2000, 0, {{{"owner", Value(owner)}}})
          : qs::Result<std::vector<qs::core::RecordPtr>>(qs::fail(placementsCollection.error()));
  // Going on without placements would show all traffic as billable, so the request fails instead.
  if (!placements) return writeProductError(e, 502, "query-failed", "could not resolve bandwidth allowance");

  std::vector<BandwidthPlacement> current;
  current.reserve(placements->size());
  for (const auto& p : *placements) current.push_back({p->GetString("slug"), p->GetString("tier")});
  const BandwidthUsageSummary summary = summarizeBandwidthUsage(current, used);
  qs::json::Writer w;
  w.beginObject();
  w.key("period");
  w.string(month);
  w.key("billingMode");
  w.string("shadow");
  w.key("meter");
  w.string("origin");
  w.key("usedBytes");
  w.integer(summary.usedBytes);
  w.key("includedBytes");
  w.integer(summary.includedBytes);
  w.key("billableBytes");
  w.integer(summary.billableBytes);
  w.key("estimatedOverageCents");
  w.integer(summary.estimatedOverageCents);
  w.key("overageCentsPerGb");
  // Repeats the rate in estimatedOverageCents; the two must change together.
  w.integer(5);
  w.key("apps");
  w.beginArray();
  for (const auto& app : summary.apps) {
    w.beginObject();
    w.key("slug");
    w.string(app.slug);
    w.key("tier");
    w.string(app.tier);
    w.key("usedBytes");
    w.integer(app.usedBytes);
    w.key("includedBytes");
    w.integer(app.includedBytes);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return writeRawJSON(e, 200, w.take());
}

}  // namespace tavix::control
