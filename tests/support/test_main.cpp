// The test programs' start-up: the process environment first, as the program makes it, then
// GoogleTest.
#include <gtest/gtest.h>

#include "app/process_environment.hpp"

int main(int argc, char** argv) {
  qv::ProcessEnvironment environment;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
