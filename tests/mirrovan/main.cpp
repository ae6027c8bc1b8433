#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // Everything these tests fetch is on 127.0.0.1; a proxy from the
  // environment must not get in the way (the child processes inherit this).
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
