#pragma once

// A mail client for core tests that keeps what it was asked to send.

#include <vector>

#include "framework/tools/mailer/mailer.h"

namespace qs::core::testing {

class CapturingMailer final : public mailer::Mailer {
 public:
  Status Send(mailer::Message& m) override {
    sent.push_back(m);
    return ok();
  }
  std::vector<mailer::Message> sent;
};

}  // namespace qs::core::testing
