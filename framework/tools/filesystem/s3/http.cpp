/*
 * Holds header fields in a plain list and supplies the two in-memory bodies and the loop that
 * drains a reader. Header lookups scan the list and compare names without ASCII case, so the order
 * of adding is kept. ReadAll works on any ByteReader and relies on a read of 0 bytes meaning the
 * end.
 */
#include "framework/tools/filesystem/s3/http.h"

#include <algorithm>
#include <cstring>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::filesystem::s3 {

namespace http_detail {

class EmptyBody final : public Body {
 public:
  Result<size_t> Read(std::span<char>) override { return size_t{0}; }
  Status Close() override { return ok(); }
};

class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // off_ never passes the size, so the difference cannot wrap; at the end n is 0, and it stays 0
    // on later calls.
    const size_t n = std::min(buf.size(), bytes_.size() - off_);
    std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ += n;
    return n;
  }
  Status Close() override { return ok(); }

 private:
  std::string bytes_;
  size_t off_ = 0;
};

}  // namespace http_detail

void Headers::Set(std::string_view name, std::string value) {
  // Old values go first, so one entry is left and it moves to the end of the list.
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) { entries_.emplace_back(std::string(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return textfmt::equalFoldAscii(e.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return textfmt::equalFoldAscii(e.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (textfmt::equalFoldAscii(e.first, name)) return e.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Entry& e : entries_) {
    if (textfmt::equalFoldAscii(e.first, name)) out.push_back(e.second);
  }
  return out;
}

std::unique_ptr<Body> NewEmptyBody() { return std::make_unique<http_detail::EmptyBody>(); }

std::unique_ptr<Body> NewBytesBody(std::string bytes) {
  return std::make_unique<http_detail::BytesBody>(std::move(bytes));
}

Result<std::string> ReadAll(ByteReader& r) {
  std::string out;
  char buf[16384];
  for (;;) {
    // An error returns at once and the bytes gathered so far are dropped. buf is never empty, so 0
    // can mean nothing but the end.
    QS_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace qs::filesystem::s3
