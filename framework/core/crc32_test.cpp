/*
 * Pins the decimal checksums of four inputs, the empty string among them, since ids built from
 * them must stay the same.
 */
#include "framework/core/crc32.h"

#include <gtest/gtest.h>

namespace qs::core {
namespace {

TEST(Crc32, KnownChecksums) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "0"},
      {"123456789", "3421780262"},  // the standard check value 0xCBF43926
      {"baseposts", "1125843985"},
      {"authmembers", "2620428958"},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32Checksum(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qs::core
