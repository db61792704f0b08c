#include "framework/tools/sqldb/table_writes.h"

#include <algorithm>

namespace qs::sqldb {

namespace {

// SQLite matches table names without regard to ASCII case.
std::string folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

void TableWrites::noted(int64_t ended, const std::vector<std::string>& tables, bool unnamed) {
  std::lock_guard lock(mu_);
  for (const std::string& table : tables) last_[folded(table)] = ended;
  if (unnamed) unnamed_ = ended;
}

int64_t TableWrites::lastChangeOf(const std::vector<std::string>& tables) const {
  std::lock_guard lock(mu_);
  int64_t last = unnamed_;
  for (const std::string& table : tables) {
    if (auto it = last_.find(folded(table)); it != last_.end()) last = std::max(last, it->second);
  }
  return last;
}

}  // namespace qs::sqldb
