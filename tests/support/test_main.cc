// The main of every test program: finds the test servers that ctest's
// fixture started (DRIVER_TEST_SERVERS_FILE, in the build tree) before
// GoogleTest runs, then runs the tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/servers_file.h"

int main(int argc, char** argv) {
  // Before any thread: this may set environment variables.
  test_support::LoadServers(DRIVER_TEST_SERVERS_FILE);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
