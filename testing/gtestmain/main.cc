// The main of the test programs that have none of their own.
#include <gtest/gtest.h>

#include "testing/gtestmain/skips.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return pellmora::gtestmain::ExitCode(RUN_ALL_TESTS());
}
