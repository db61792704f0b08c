#pragma once

// A running MD5 digest of content on its way into storage (content
// fingerprints and the integrity checks of writers, never secrets).

#include <memory>
#include <string>
#include <string_view>

namespace qs::filesystem::blob {

class Md5Hash {
 public:
  Md5Hash();
  ~Md5Hash();
  Md5Hash(Md5Hash&&) noexcept;
  Md5Hash& operator=(Md5Hash&&) noexcept;

  void Update(std::string_view bytes);
  // The 16 raw digest bytes of everything added so far (the hash goes on).
  [[nodiscard]] std::string Sum() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qs::filesystem::blob
