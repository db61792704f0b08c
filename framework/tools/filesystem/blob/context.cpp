#include "framework/tools/filesystem/blob/context.h"


namespace qs::filesystem::blob {

namespace context_detail {

// The stop source of a derived context, requested when the parent's stop
// is; the callback deregisters itself when the last copy goes.
struct Link {
  std::stop_source source;
  std::optional<std::stop_callback<std::function<void()>>> onParentStop;
  std::shared_ptr<const void> parentLink;  // keeps the parent's own source alive
};

}  // namespace context_detail

Context::Context(std::stop_token stop, std::optional<Clock::time_point> deadline)
    : stop_(std::move(stop)), deadline_(deadline) {}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context out = parent;
  if (!out.deadline_ || deadline < *out.deadline_) out.deadline_ = deadline;
  return out;
}

Context Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Status Context::Err() const {
  if (stop_.stop_requested()) return fail(ErrCanceled);
  if (deadline_ && Clock::now() >= *deadline_) return fail(ErrDeadlineExceeded);
  return ok();
}

CancelableContext WithCancel(const Context& parent) {
  auto link = std::make_shared<context_detail::Link>();
  link->parentLink = parent.link_;
  if (parent.stop_.stop_possible()) {
    link->onParentStop.emplace(parent.stop_, [source = link->source]() mutable { source.request_stop(); });
  }
  CancelableContext out;
  out.ctx.stop_ = link->source.get_token();
  out.ctx.deadline_ = parent.deadline_;
  out.ctx.link_ = link;
  out.cancel = [source = link->source]() mutable { source.request_stop(); };
  return out;
}

}  // namespace qs::filesystem::blob
