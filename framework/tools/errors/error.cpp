/*
 * Builds errors as immutable nodes under shared ownership and searches the graph they form. Each
 * constructor or factory fills one fresh node and then keeps it behind a pointer to const, so
 * later errors can link to it without copying it. Wrapping links one cause, joining links a list,
 * and walk() follows both kinds of link. Both is() overloads and findDetail() differ only in the
 * predicate they hand to walk().
 */
#include "framework/tools/errors/error.h"

namespace qs {

struct Error::Node {
  std::string text;
  // Only the address is kept, so a sentinel must outlive the errors made from it; an address
  // reused by another sentinel would match wrongly.
  const Sentinel* identity = nullptr;
  std::shared_ptr<const Node> cause;
  std::vector<std::shared_ptr<const Node>> joined;
  std::shared_ptr<const ErrorDetail> detail;
};

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error::Error(const Sentinel& sentinel) {
  auto n = std::make_shared<Node>();
  n->text = std::string(sentinel.text);
  n->identity = &sentinel;
  node_ = std::move(n);
}

Error::Error(std::string text, std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->detail = std::move(detail);
  node_ = std::move(n);
}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The 2 is the length of ": "; wrapping "missing thing" in "step" needs 4 + 2 + 13 = 19
  // characters.
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return wrapWithText(std::move(text), cause);
}

Error Error::wrapWithText(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::wrapWithDetail(std::string text, std::shared_ptr<const ErrorDetail> detail, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = cause.node_;
  n->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

std::optional<Error> Error::join(const std::vector<Error>& errors) {
  if (errors.empty()) return std::nullopt;
  auto n = std::make_shared<Node>();
  for (size_t i = 0; i < errors.size(); ++i) {
    // The separator goes before each text but the first, so there is no trailing newline.
    if (i) n->text.push_back('\n');
    n->text.append(errors[i].message());
    n->joined.push_back(errors[i].node_);
  }
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::message() const { return node_->text; }

std::optional<Error> Error::unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::vector<Error> Error::joined() const {
  std::vector<Error> out;
  out.reserve(node_->joined.size());
  for (const auto& j : node_->joined) out.push_back(Error(j));
  return out;
}

const ErrorDetail* Error::detail() const { return node_->detail.get(); }

bool Error::hasIdentity(const Sentinel& sentinel) const { return node_->identity == &sentinel; }

namespace {

// Depth-first over the wrap chain and joined errors, as the standard
// identity and detail searches of wrapped errors do.
template <class Pred>
const Error::Node* walk(const Error::Node* n, const Pred& pred) {
  // The loop follows causes and recursion enters joined errors, so stack depth grows with nested
  // joins and not with long wrap chains.
  while (n) {
    if (pred(n)) return n;
    for (const auto& j : n->joined) {
      if (const Error::Node* hit = walk(j.get(), pred)) return hit;
    }
    n = n->cause.get();
  }
  return nullptr;
}

}  // namespace

bool is(const Error& err, const Sentinel& sentinel) {
  return walk(err.node_.get(), [&](const Error::Node* n) { return n->identity == &sentinel; }) != nullptr;
}

bool is(const Error& err, const Error& target) {
  const Error::Node* t = target.node_.get();
  return walk(err.node_.get(), [&](const Error::Node* n) { return n == t; }) != nullptr;
}

namespace detail {

const ErrorDetail* findDetail(const Error& err, bool (*match)(const ErrorDetail*)) {
  const Error::Node* hit =
      walk(err.node_.get(), [&](const Error::Node* n) { return n->detail && match(n->detail.get()); });
  // The pointer is borrowed from the node, so it is valid only while some error keeps that node
  // alive.
  return hit ? hit->detail.get() : nullptr;
}

}  // namespace detail
}  // namespace qs
