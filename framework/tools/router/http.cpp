/*
 * Normalises header names, serves bodies from memory, splits query text and records responses.
 * Header methods that take a name look it up through CanonicalHeaderKey, so a name containing a
 * non-token byte matches only in its exact letter case. ReadAll drains a body through Read alone
 * and leaves closing it to the caller. Request::Query keeps the values ParseQuery yields and drops
 * its error.
 */
#include "framework/tools/router/http.h"

#include <algorithm>

#include "framework/tools/textfmt/textfmt.h"

namespace qs::router {

namespace {

// Per byte, whether it may stand in a header name: names are
// canonicalised on every header set and read, so the test is one look-up.
struct TokenBytes {
  bool token[256] = {};
  constexpr TokenBytes() {
    for (int c = 0; c < 256; ++c) {
      // The view leaves out the literal's closing NUL, so byte 0 is no token byte; neither are
      // bytes above 127.
      token[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    }
  }
};
constexpr TokenBytes kTokenBytes;

}  // namespace

bool IsTokenByte(unsigned char c) { return kTokenBytes.token[c]; }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  // A name holding a space or a non-token byte is kept as given, as a
  // wire peer may rely on it unchanged.
  for (char c : out) {
    if (!IsTokenByte(static_cast<unsigned char>(c))) return out;
  }
  // A digit uses up the capital too: "x-2FA" becomes "X-2fa".
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  const auto* values = Values(name);
  // A stored empty value also reads as ""; Has or Values tells it from an absent name.
  return values && !values->empty() ? values->front() : std::string();
}

// The pointer aims at the stored vector: a later Set or Add of the name shows through it, and Del
// leaves it dangling.
const std::vector<std::string>* Header::Values(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  return it == values_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void Header::Add(std::string_view name, std::string value) {
  values_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Del(std::string_view name) { values_.erase(CanonicalHeaderKey(name)); }

namespace {

class BytesBody final : public ReadCloser {
 public:
  explicit BytesBody(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t len) override {
    // pos_ never passes the size, so the subtraction cannot wrap; once they are equal, n is 0,
    // which signals the end.
    size_t n = std::min(len, bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override { return {}; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

}  // namespace

std::shared_ptr<ReadCloser> NewBytesBody(std::string bytes) { return std::make_shared<BytesBody>(std::move(bytes)); }

Result<std::string> ReadAll(ReadCloser& body, std::optional<size_t> limit) {
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    QS_ASSIGN_OR_RETURN(size_t n, body.Read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending, so a body of exactly the limit passes: with limit 10 and 8 bytes
    // held, 2 more fit and 3 fail.
    if (limit && out.size() + n > *limit) return fail(ErrBodyTooLarge);
    out.append(buf, n);
  }
}

ParsedValues ParseQuery(std::string_view text) {
  ParsedValues parsed;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Advancing before the checks lets each `continue` make progress. Without the npos case, npos
    // + 1 would wrap to 0 and the last pair would repeat forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!parsed.error) parsed.error = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = textfmt::unescapeQueryComponent(pair.substr(0, eq));
    // Only the first '=' splits: "a=b=c" gives "b=c", while a bare "a" gives an empty value.
    auto value = textfmt::unescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      if (!parsed.error) parsed.error = Error("invalid URL escape in query");
      continue;
    }
    parsed.values[*key].push_back(std::move(*value));
  }
  return parsed;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(name);
  return it == PathValues.end() ? std::string() : it->second;
}

const Values& Request::Query() const {
  // Later changes to RawQuery do not reach values already parsed.
  if (!query_) query_ = ParseQuery(RawQuery).values;
  return *query_;
}

void RecordingResponseWriter::WriteHeader(int status) {
  if (headerSent_) return;
  headerSent_ = true;
  code_ = status;
  sentHeader_ = header_;
}

Result<size_t> RecordingResponseWriter::Write(std::string_view bytes) {
  // Even an empty write fixes the status at 200 and takes the header snapshot.
  if (!headerSent_) WriteHeader(200);
  body_.append(bytes);
  return bytes.size();
}

}  // namespace qs::router
