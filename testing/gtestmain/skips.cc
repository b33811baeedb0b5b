#include "testing/gtestmain/skips.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace pellmora::gtestmain {
namespace {

// Prints each skip that result holds as one line naming what skipped; whether there was one.
bool Report(const std::string& name, const ::testing::TestResult& result) {
  bool any = false;
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (part.type() != ::testing::TestPartResult::kSkip) continue;
    any = true;
    std::string why = part.message();
    while (!why.empty() && why.back() == '\n') why.pop_back();
    for (size_t at = why.find('\n'); at != std::string::npos; at = why.find('\n', at)) {
      why.replace(at, 1, "; ");
    }
    std::printf("skipped test %s: %s\n", name.c_str(),
                why.empty() ? "(no reason given)" : why.c_str());
  }
  return any;
}

}  // namespace

int ExitCode(int result) {
  if (result != 0) return result;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  bool skipped = Report("(global set-up)", unit.ad_hoc_test_result());
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    skipped |= Report(std::string(suite.name()) + " (suite set-up)", suite.ad_hoc_test_result());
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(t);
      skipped |= Report(std::string(suite.name()) + "." + test.name(), *test.result());
    }
  }
  std::fflush(stdout);
  return skipped ? PELLMORA_SKIP_CODE : 0;
}

}  // namespace pellmora::gtestmain
