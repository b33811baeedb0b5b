// Tests that pass, skip or fail as PELLMORA_SAMPLE asks: "skip", "fail-and-skip", "suite-skip",
// "global-skip"; anything else passes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string Mode() {
  const char* mode = std::getenv("PELLMORA_SAMPLE");
  return mode ? mode : "";
}

class GlobalSkip : public ::testing::Environment {
 public:
  void SetUp() override {
    if (Mode() == "global-skip") GTEST_SKIP() << "no display here";
  }
};
::testing::Environment* const kGlobal = ::testing::AddGlobalTestEnvironment(new GlobalSkip);

TEST(Sample, Passes) {}

TEST(Sample, SkipsWhenAsked) {
  if (Mode() == "skip" || Mode() == "fail-and-skip") {
    GTEST_SKIP() << "no widget here\nnor there\n";
  }
}

TEST(Sample, FailsWhenAsked) { EXPECT_NE(Mode(), "fail-and-skip"); }

class SuiteSkip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (Mode() == "suite-skip") GTEST_SKIP();
  }
};

TEST_F(SuiteSkip, Runs) {}

}  // namespace
