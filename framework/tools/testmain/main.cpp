// The main function of every unit-test program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/tools/security/bcrypt.h"

int main(int argc, char** argv) {
  // The tests hash thousands of passwords whose strength does not matter; at
  // the default cost that was close to half of the slowest program's run time.
  // A test that needs the default cost sets it itself.
  qs::security::SetDefaultBcryptCost(qs::security::kBcryptMinCost);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
