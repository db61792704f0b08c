#pragma once

// Errors are values. An Error is a cheap, immutable handle (one shared
// pointer) to a node holding the full text, the wrapped cause, the identity
// of a sentinel and an optional structured detail (a validation error map,
// an HTTP error, ...). Wrapping keeps the cause reachable, so callers test
// identities with qs::is() and details with qs::as<T>() instead of matching
// message text.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qs {

// The identity of a well-known error ("no rows", "not found", ...). Declare
// one as `inline constexpr Sentinel ErrX{"text"};` in a header: its address is
// the identity, its text the message of errors made from it.
struct Sentinel {
  std::string_view text;
};

// Structured data carried by an error (validation maps, API errors). Found
// anywhere in a wrap chain with qs::as<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error;
bool is(const Error& err, const Sentinel& sentinel);
bool is(const Error& err, const Error& target);
namespace detail {
const ErrorDetail* findDetail(const Error& err, bool (*match)(const ErrorDetail*));
}

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An error of a sentinel's identity and text.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels convert like values
  // An error whose text is `text` and that carries `detail`.
  Error(std::string text, std::shared_ptr<const ErrorDetail> detail);

  // "context: cause" with the cause kept for is()/as().
  [[nodiscard]] static Error wrap(std::string_view context, const Error& cause);
  // An error with a caller-composed text that still wraps `cause`, for
  // messages where the cause does not simply come last.
  [[nodiscard]] static Error wrapWithText(std::string text, const Error& cause);
  // The same carrying a detail of its own (an HTTP form of the cause, ...).
  [[nodiscard]] static Error wrapWithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail,
                                            const Error& cause);
  // The errors joined: the text is each error's text on its own line; every
  // one stays reachable. Empty input gives no error.
  [[nodiscard]] static std::optional<Error> join(const std::vector<Error>& errors);

  [[nodiscard]] const std::string& message() const;
  [[nodiscard]] const std::string& what() const { return message(); }
  // The directly wrapped cause, if any.
  [[nodiscard]] std::optional<Error> unwrap() const;
  // The joined errors, when this error was made by join().
  [[nodiscard]] std::vector<Error> joined() const;
  // The detail carried by this very node (not searched in causes).
  [[nodiscard]] const ErrorDetail* detail() const;
  // Whether this node was made from `sentinel` (not searched in causes).
  [[nodiscard]] bool hasIdentity(const Sentinel& sentinel) const;
  // Same node (copies of one error compare equal).
  [[nodiscard]] bool sameAs(const Error& other) const { return node_ == other.node_; }

  struct Node;

 private:
  friend bool is(const Error&, const Sentinel&);
  friend bool is(const Error&, const Error&);
  friend const ErrorDetail* detail::findDetail(const Error&, bool (*)(const ErrorDetail*));

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Whether `err` or anything it wraps or joins was made from `sentinel`.
[[nodiscard]] bool is(const Error& err, const Sentinel& sentinel);
// Whether `err` or anything it wraps or joins is the very error `target`.
[[nodiscard]] bool is(const Error& err, const Error& target);

// The first detail of type T in the wrap chain of `err`, or null.
template <class T>
[[nodiscard]] const T* as(const Error& err) {
  const ErrorDetail* d = detail::findDetail(
      err, [](const ErrorDetail* x) { return dynamic_cast<const T*>(x) != nullptr; });
  return static_cast<const T*>(d);
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline Status ok() { return {}; }
[[nodiscard]] inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
[[nodiscard]] inline std::unexpected<Error> fail(std::string text) { return fail(Error(std::move(text))); }
[[nodiscard]] inline std::unexpected<Error> fail(const Sentinel& s) { return fail(Error(s)); }

// Work stopped by its caller, or past its deadline.
inline constexpr Sentinel ErrCanceled{"context canceled"};
inline constexpr Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace qs

// Propagation: return early with the error of a failed Result/Status.
//   QS_TRY(doSomething());
//   QS_ASSIGN_OR_RETURN(auto value, computeSomething());
#define QS_CONCAT_INNER_(a, b) a##b
#define QS_CONCAT_(a, b) QS_CONCAT_INNER_(a, b)

#define QS_TRY(expr)                                                   \
  do {                                                                 \
    auto&& qs_try_result_ = (expr);                                    \
    if (!qs_try_result_) return ::std::unexpected(std::move(qs_try_result_).error()); \
  } while (false)

#define QS_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)                     \
  auto tmp = (expr);                                                   \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());          \
  decl = std::move(tmp).value()

#define QS_ASSIGN_OR_RETURN(decl, expr) \
  QS_ASSIGN_OR_RETURN_IMPL_(QS_CONCAT_(qs_assign_result_, __LINE__), decl, expr)
