#pragma once

// The mail-client interface, the send hook every client offers, and the
// send algorithm the clients share.

#include <memory>

#include "framework/tools/errors/error.h"
#include "framework/tools/hook/event.h"
#include "framework/tools/hook/hook.h"
#include "framework/tools/mailer/message.h"

namespace qs::mailer {

// Delivers one message. A client holds no connection between messages.
class Mailer {
 public:
  virtual ~Mailer() = default;
  [[nodiscard]] virtual Status Send(Message& message) = 0;
};

// The event of a client's send hook. Handlers may change or replace the
// message; what it holds when the chain's last step runs is delivered.
struct SendEvent : hook::Event {
  Message message;
};

// A client with a send hook.
class SendInterceptor {
 public:
  virtual ~SendInterceptor() = default;
  // The client's send hook, created on the first call.
  virtual hook::Hook<SendEvent>& OnSend() = 0;
};

// A client whose Send passes its send hook: with no hook ever created the
// message is delivered at once; otherwise the hook is triggered with the
// message and, as the chain's final step, the event's message is delivered.
// The result is the chain's result. The caller's message is left as the
// chain left it (what was delivered, unless a handler stopped the chain).
//
// Clients are made per mail and not shared between threads, so the lazily
// created hook needs no lock.
class InterceptedMailer : public Mailer, public SendInterceptor {
 public:
  [[nodiscard]] Status Send(Message& message) final;
  hook::Hook<SendEvent>& OnSend() final;

 protected:
  // The client's own delivery of one message.
  [[nodiscard]] virtual Status deliver(Message& message) = 0;

 private:
  std::unique_ptr<hook::Hook<SendEvent>> onSend_;
};

}  // namespace qs::mailer
