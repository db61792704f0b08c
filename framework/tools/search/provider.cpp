#include "framework/tools/search/provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "framework/tools/dbutils/sql_fragments.h"
#include "framework/tools/inflector/inflector.h"
#include "framework/tools/json/json.h"
#include "framework/tools/osutils/usable_cores.h"
#include "framework/tools/routine/task_pool.h"
#include "framework/tools/search/url_query.h"
#include "framework/tools/sqldb/client_share.h"
#include "framework/tools/textfmt/textfmt.h"

namespace qs::search {
namespace {

// Whether `sql` may call a function whose result is not given by the data
// and the bound values alone (the clock, chance, the connection's last
// changes): a word of these followed by "(", or one of the keywords for the
// current time. Builder names and bound values never match; a quoted text
// that happens to may cost a reuse, never a wrong answer.
bool mayReadBeyondData(std::string_view sql) {
  static constexpr std::string_view kCalls[] = {"random",  "randomblob", "date",        "time",
                                                "datetime", "julianday", "unixepoch",   "strftime",
                                                "timediff", "changes",   "total_changes", "last_insert_rowid"};
  static constexpr std::string_view kWords[] = {"current_date", "current_time", "current_timestamp"};
  auto isWordChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  size_t i = 0;
  while (i < sql.size()) {
    if (!isWordChar(sql[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < sql.size() && isWordChar(sql[end])) ++end;
    std::string word(sql.substr(i, end - i));
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t next = end;
    while (next < sql.size() && (sql[next] == ' ' || sql[next] == '\t' || sql[next] == '\n' || sql[next] == '\r')) ++next;
    const bool call = next < sql.size() && sql[next] == '(';
    if (call && std::find(std::begin(kCalls), std::end(kCalls), word) != std::end(kCalls)) return true;
    if (std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords)) return true;
    i = end;
  }
  return false;
}

qs::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(fmt::format("invalid boolean {}", textfmt::quote(s)));
}

qs::Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return fail(fmt::format("integer {} out of range", textfmt::quote(s)));
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty() ||
      (s.starts_with('+') && digits.starts_with('-'))) {
    return fail(fmt::format("invalid integer {}", textfmt::quote(s)));
  }
  return v;
}

// The threads that count while the page is read: a few, kept warm, so
// that a list does not pay for a thread of its own. As many as the app's
// read pool has connections by default: a count thread beyond those would
// only wait for one.
routine::TaskPool& countThreads() {
  static routine::TaskPool pool(routine::TaskPool::Options{
      .maxThreads = static_cast<size_t>(std::max(4, 2 * osutils::UsableCores())),
      .idleTimeout = std::chrono::milliseconds(30'000)});
  return pool;
}

// Runs `count` on a count thread while `page` runs here. A count that no
// thread has taken up by the time the page is read runs here after it, so
// a busy pool costs the parallelism, never a wait; `count` runs once
// either way, and is not touched after this returns.
void runBesidePage(const std::function<void()>& count, const std::function<void()>& page) {
  enum class State { kWaiting, kRunning, kFinished, kTakenBack };
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    State state = State::kWaiting;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  const auto* countFn = &count;
  // The count is the list's own work, counted to the list's client.
  countThreads().Submit([shared, countFn, client = sqldb::currentClient()] {
    const sqldb::ClientScope scope(client);
    {
      std::lock_guard lock(shared->mu);
      if (shared->state == State::kTakenBack) return;
      shared->state = State::kRunning;
    }
    (*countFn)();
    {
      std::lock_guard lock(shared->mu);
      shared->state = State::kFinished;
    }
    shared->done.notify_all();
  });
  // Whatever way the page ends, a count that runs on a count thread is
  // waited for, since it uses what the caller holds.
  const auto takeBack = [&]() -> bool {
    std::unique_lock lock(shared->mu);
    if (shared->state == State::kWaiting) {
      shared->state = State::kTakenBack;  // the count thread leaves it alone
      return true;
    }
    shared->done.wait(lock, [&] { return shared->state == State::kFinished; });
    return false;
  };
  try {
    page();
  } catch (...) {
    (void)takeBack();
    throw;
  }
  if (takeBack()) count();
}

// perPage * (page - 1), held at the int64 range so a huge page number asks
// for rows past the end instead of overflowing.
int64_t offsetOf(int64_t page, int64_t perPage) {
  const int64_t before = page - 1;
  if (before > std::numeric_limits<int64_t>::max() / perPage) return std::numeric_limits<int64_t>::max();
  return before * perPage;
}

// The first error of two threads, in the order they happened.
class FirstError {
 public:
  void record(const Error& err) {
    std::lock_guard lock(mu_);
    if (!err_) err_ = err;
  }
  std::optional<Error> take() {
    std::lock_guard lock(mu_);
    return std::move(err_);
  }

 private:
  std::mutex mu_;
  std::optional<Error> err_;  // guarded by mu_
};

}  // namespace

qs::Result<std::vector<Any>> RowsAsMaps(std::vector<sqldb::Row> rows) {
  std::vector<Any> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    Any::Map m;
    for (size_t i = 0; i < row.size(); ++i) m.insert_or_assign(row.name(i), row.at(i).toAny());
    out.emplace_back(std::move(m));
  }
  return out;
}

qs::Result<std::string> Result::MarshalJSON() const {
  json::Writer w;
  // A few hundred bytes a record, so that the page's text is not copied
  // over and over while it grows.
  w.reserve(64 + Items.size() * 256);
  w.beginObject();
  w.key("items");
  w.beginArray();
  for (const auto& item : Items) QS_TRY(w.value(item));
  w.endArray();
  w.key("page");
  w.integer(Page);
  w.key("perPage");
  w.integer(PerPage);
  w.key("totalItems");
  w.integer(TotalItems);
  w.key("totalPages");
  w.integer(TotalPages);
  w.endObject();
  return w.take();
}

Any Result::toAny() const {
  Any::Map m;
  m.emplace("items", Any(Any::List(Items)));
  m.emplace("page", Any(static_cast<long long>(Page)));
  m.emplace("perPage", Any(static_cast<long long>(PerPage)));
  m.emplace("totalItems", Any(static_cast<long long>(TotalItems)));
  m.emplace("totalPages", Any(static_cast<long long>(TotalPages)));
  return Any(std::move(m));
}

Provider::Provider(FieldResolver& resolver) : resolver_(&resolver) {}

Provider& Provider::Query(sqldb::SelectQuery query) {
  query_ = std::move(query);
  return *this;
}
Provider& Provider::CountCol(std::string column) {
  countCol_ = std::move(column);
  return *this;
}
Provider& Provider::ReuseTotal(bool reuse) {
  reuseTotal_ = reuse;
  return *this;
}
Provider& Provider::Page(int64_t page) {
  page_ = page;
  return *this;
}
Provider& Provider::PerPage(int64_t perPage) {
  perPage_ = perPage;
  return *this;
}
Provider& Provider::SkipTotal(bool skip) {
  skipTotal_ = skip;
  return *this;
}
Provider& Provider::Sort(std::vector<SortField> sort) {
  sort_ = std::move(sort);
  return *this;
}
Provider& Provider::AddSort(SortField field) {
  sort_.push_back(std::move(field));
  return *this;
}
Provider& Provider::Filter(std::vector<FilterData> filter) {
  filter_ = std::move(filter);
  return *this;
}
Provider& Provider::AddFilter(FilterData filter) {
  filter_.push_back(std::move(filter));
  return *this;
}
Provider& Provider::MaxFilterExprLimit(int limit) {
  maxFilterExprLimit_ = limit;
  return *this;
}
Provider& Provider::MaxSortExprLimit(int limit) {
  maxSortExprLimit_ = limit;
  return *this;
}

Status Provider::Parse(std::string_view urlQuery) {
  QS_ASSIGN_OR_RETURN(auto pairs, detail::parseUrlQuery(urlQuery));
  auto first = [&pairs](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : pairs) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  if (const std::string* v = first("skipTotal"); v && !v->empty()) {
    QS_ASSIGN_OR_RETURN(skipTotal_, parseBool(*v));
  }
  if (const std::string* v = first("page"); v && !v->empty()) {
    QS_ASSIGN_OR_RETURN(page_, parseInt(*v));
  }
  if (const std::string* v = first("perPage"); v && !v->empty()) {
    QS_ASSIGN_OR_RETURN(perPage_, parseInt(*v));
  }
  if (const std::string* v = first("sort"); v && !v->empty()) {
    for (auto& field : ParseSortFromString(*v)) sort_.push_back(std::move(field));
  }
  if (const std::string* v = first("filter"); v && !v->empty()) filter_.emplace_back(*v);
  return ok();
}

qs::Result<Result> Provider::Exec(const ItemsFunc& toItems) {
  if (!query_) return fail("search query is not set");
  sqldb::SelectQuery query = *query_;

  for (const auto& f : filter_) {
    if (f.text().size() > kMaxFilterLength) return fail("max filter length limit reached");
    QS_ASSIGN_OR_RETURN(auto expr, f.BuildExprWithLimit(*resolver_, maxFilterExprLimit_));
    query.AndWhere(std::move(expr));
  }

  if (static_cast<int64_t>(sort_.size()) > maxSortExprLimit_) return fail("max sort expressions limit reached");
  sqldb::Params sortParams;
  for (const auto& s : sort_) {
    if (s.Name.size() > kMaxSortFieldLength) return fail("max sort field length limit reached");
    QS_ASSIGN_OR_RETURN(std::string expr, s.BuildExpr(*resolver_, &sortParams));
    if (expr.empty()) continue;
    // The row id of the main table, not of a joined one; named by its
    // alias when it has one ("items r").
    if (s.Name == "@rowid" && expr.find('.') == std::string::npos && !query.from().empty()) {
      expr = "[[" + inflector::Columnify(dbutils::AliasOrIdentifier(query.from().front())) + "]]." + expr;
    }
    query.AndOrderBy({std::move(expr)});
  }
  if (!sortParams.empty()) query.AndBind(std::move(sortParams));

  QS_TRY(resolver_->UpdateQuery(query));

  if (page_ <= 0) page_ = 1;
  if (perPage_ <= 0) perPage_ = kDefaultPerPage;
  if (perPage_ > kMaxPerPage) perPage_ = kMaxPerPage;

  Result result;
  result.Page = page_;
  result.PerPage = perPage_;
  result.TotalItems = -1;
  result.TotalPages = -1;

  auto runPage = [&](sqldb::SelectQuery& q) -> Status {
    q.Limit(perPage_).Offset(offsetOf(page_, perPage_));
    QS_ASSIGN_OR_RETURN(auto rows, q.All());
    QS_ASSIGN_OR_RETURN(result.Items, toItems(std::move(rows)));
    return ok();
  };

  if (skipTotal_) {
    QS_TRY(runPage(query));
    return result;
  }

  sqldb::SelectQuery countQuery = query;
  std::string column = countCol_;
  if (!countQuery.from().empty()) column = dbutils::AliasOrIdentifier(countQuery.from().front()) + "." + column;
  // From one table without a join every row is counted once, so the row
  // id needs no DISTINCT (which costs a temporary b-tree of all matches on
  // every request); a view's count column may repeat, and a join may
  // repeat a row.
  const bool rowsAreUnique = countCol_ == "_rowid_" && countQuery.from().size() == 1 && !countQuery.hasJoins();
  countQuery.Distinct(false)
      .Select({rowsAreUnique ? std::string("COUNT(*)") : "COUNT(DISTINCT [[" + column + "]])"})
      .GroupBy({})
      .OrderBy({});

  FirstError firstError;
  int64_t totalItems = 0;
  sqldb::Query count = countQuery.Build();
  if (reuseTotal_ && !mayReadBeyondData(count.SQL())) count.ReuseWhileUnchanged();
  auto runCount = [&] {
    auto total = count.Scalar();
    if (!total) {
      firstError.record(total.error());
      return;
    }
    totalItems = total->toInt();
  };
  runBesidePage(runCount, [&] {
    if (auto st = runPage(query); !st) firstError.record(st.error());
  });
  if (auto err = firstError.take()) return fail(std::move(*err));

  result.TotalItems = totalItems;
  result.TotalPages = totalItems / perPage_ + (totalItems % perPage_ != 0 ? 1 : 0);
  return result;
}

qs::Result<Result> Provider::ParseAndExec(std::string_view urlQuery, const ItemsFunc& toItems) {
  QS_TRY(Parse(urlQuery));
  return Exec(toItems);
}

}  // namespace qs::search
