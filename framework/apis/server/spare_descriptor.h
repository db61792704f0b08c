#pragma once

// One descriptor kept in reserve for the moment the process runs out of
// them. Without it, accept fails with EMFILE and waiting clients sit in the
// listener's backlog until their own timeouts; with it, the server gives it
// up, takes one waiting client, tells it "Too many open connections." with
// a 503 at once, closes it and takes the spare back.

namespace qs::apis::server {

class SpareDescriptor {
 public:
  SpareDescriptor();
  ~SpareDescriptor();
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  // Refuses one connection waiting on `listener`, if there is one and the
  // spare is held; returns whether it did. Run on the accepting thread.
  bool refuseOne(int listener);
  // Takes the spare again if it was lost (a refusal found no descriptor
  // free to take it back).
  void retake();
  [[nodiscard]] bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace qs::apis::server
