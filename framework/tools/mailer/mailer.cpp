/*
 * Sends a message through the send hook if one was created, or else straight to delivery.
 */
#include "framework/tools/mailer/mailer.h"

namespace qs::mailer {

hook::Hook<SendEvent>& InterceptedMailer::OnSend() {
  if (!onSend_) onSend_ = std::make_unique<hook::Hook<SendEvent>>();
  return *onSend_;
}

Status InterceptedMailer::Send(Message& message) {
  if (!onSend_) return deliver(message);
  SendEvent event;
  event.message = std::move(message);
  Status result = onSend_->Trigger(event, [this](SendEvent& e) { return deliver(e.message); });
  // Moved back after a failure too, so the caller keeps a usable message.
  message = std::move(event.message);
  return result;
}

}  // namespace qs::mailer
