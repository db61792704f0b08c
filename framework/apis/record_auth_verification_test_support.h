#pragma once

// The fixture of the flows that mail a code or a link: the sign-in test
// fixture with a mail capture that background senders may use (it locks,
// and tests can wait for a number of send attempts or make sends fail),
// and readers for the token or code a mail carries.

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/record_auth_test_support.h"
#include "framework/tools/mailer/mailer.h"

namespace qs::apis::testing {

class SyncCapturingMailer final : public mailer::Mailer {
 public:
  Status Send(mailer::Message& m) override {
    std::lock_guard lock(mu_);
    ++attempts_;
    cv_.notify_all();
    if (failures_ > 0) {
      --failures_;
      return fail("smtp: 421 service not available");
    }
    sent_.push_back(m);
    return ok();
  }

  // Waits (bounded) until `n` sends were attempted.
  bool waitForAttempts(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_ >= n; });
  }
  // The attempts after a pause long enough for background senders that
  // were going to send: for checking that nothing was sent.
  size_t settledAttempts() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    std::lock_guard lock(mu_);
    return attempts_;
  }
  std::vector<mailer::Message> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void failNext(int n) {
    std::lock_guard lock(mu_);
    failures_ = n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<mailer::Message> sent_;  // guarded by mu_
  size_t attempts_ = 0;                // guarded by mu_
  int failures_ = 0;                   // guarded by mu_
};

// Holds every caller until `n` have arrived, then lets them all go at
// once: requests held in a hook handler this way all pass the steps before
// it before any goes on. The wait is bounded, so a request that never
// arrives fails the test instead of hanging it.
class Rendezvous {
 public:
  explicit Rendezvous(size_t n) : n_(n) {}

  // Whether all `n` arrived within the bound.
  bool arriveAndWait() {
    std::unique_lock lock(mu_);
    if (++arrived_ >= n_) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= n_; });
  }

  // A handler for a hook of any event that holds its request here.
  auto holder() {
    return [this](auto& e) {
      EXPECT_TRUE(arriveAndWait()) << "a request did not reach the meeting point";
      return e.Next();
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const size_t n_;
  size_t arrived_ = 0;  // guarded by mu_
};

// How many of the answers have the status.
inline size_t countStatus(const std::vector<Response>& answers, int code) {
  size_t n = 0;
  for (const auto& a : answers) n += a.code == code ? 1 : 0;
  return n;
}

class MailFlowTest : public RecordAuthTest {
 protected:
  void SetUp() override {
    RecordAuthTest::SetUp();
    if (HasFatalFailure()) return;
    // Bound after the base fixture's capture, so this one gets every mail.
    app->OnMailerSend().BindFunc([this](core::MailerEvent& e) {
      e.Mailer = outbox;
      return e.Next();
    });
  }

  Response post(std::string_view collection, std::string_view action, std::string body,
                const std::string& token = "", const Device& device = {}) {
    return send("POST", "/api/collections/" + std::string(collection) + "/" + std::string(action), std::move(body),
                token, device);
  }

  // The first token-looking text of a mail (tokens are JWTs).
  static std::string tokenInMail(const mailer::Message& m) {
    const size_t start = m.HTML.find("eyJ");
    if (start == std::string::npos) return "";
    size_t end = start;
    while (end < m.HTML.size() && (std::isalnum(static_cast<unsigned char>(m.HTML[end])) || m.HTML[end] == '-' ||
                                   m.HTML[end] == '_' || m.HTML[end] == '.')) {
      ++end;
    }
    return m.HTML.substr(start, end - start);
  }

  // The answer's field error code of `key` ("" when none).
  static std::string fieldErrorCode(const Response& res, std::string_view key) {
    auto doc = json::parse(res.body);
    if (!doc || !doc->is_object()) return "";
    const auto* data = doc->as_object().if_contains("data");
    if (!data || !data->is_object()) return "";
    const auto* field = data->as_object().if_contains(key);
    if (!field || !field->is_object()) return "";
    const auto* code = field->as_object().if_contains("code");
    return code && code->is_string() ? std::string(code->as_string()) : "";
  }

  static std::string messageOf(const Response& res) {
    auto doc = json::parse(res.body);
    if (!doc || !doc->is_object()) return "";
    const auto* message = doc->as_object().if_contains("message");
    return message && message->is_string() ? std::string(message->as_string()) : "";
  }

  core::RecordPtr reload(const core::RecordPtr& record) {
    auto fresh = app->FindRecordById(record->Collection(), record->Id);
    EXPECT_TRUE(fresh) << fresh.error().message();
    return fresh ? *fresh : nullptr;
  }

  std::shared_ptr<SyncCapturingMailer> outbox = std::make_shared<SyncCapturingMailer>();
};

}  // namespace qs::apis::testing
