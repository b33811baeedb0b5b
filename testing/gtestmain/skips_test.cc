#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;
  std::vector<std::string> skips;  // the "skipped test" lines
};

// Runs the sample program with the given mode, alone or under ownpids.
Outcome RunSample(const std::string& mode, bool ownpids) {
  const std::string command = "PELLMORA_SAMPLE=" + mode + " " +
                              (ownpids ? std::string(OWNPIDS) + " " : "") + SAMPLE + " 2>/dev/null";
  Outcome run;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) return run;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int st = ::pclose(f);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("skipped test ")) run.skips.push_back(line);
  }
  return run;
}

// A skip is told from a pass by the exit code, directly and through ownpids; a failure stays a
// failure whatever skipped beside it.
TEST(GTestMain, SkipCodeOnlyWhenNothingFailed) {
  const struct {
    std::string mode;
    int status;
    std::vector<std::string> skips;
  } cases[] = {
      {"pass", 0, {}},
      {"skip",
       PELLMORA_SKIP_CODE,
       {"skipped test Sample.SkipsWhenAsked: no widget here; nor there"}},
      {"fail-and-skip", 1, {}},
      {"suite-skip",
       PELLMORA_SKIP_CODE,
       {"skipped test SuiteSkip (suite set-up): (no reason given)"}},
      {"global-skip", PELLMORA_SKIP_CODE, {"skipped test (global set-up): no display here"}},
  };
  for (const auto& c : cases) {
    for (bool ownpids : {false, true}) {
      SCOPED_TRACE(c.mode + (ownpids ? " through ownpids" : ""));
      const Outcome run = RunSample(c.mode, ownpids);
      EXPECT_EQ(run.status, c.status);
      EXPECT_EQ(run.skips, c.skips);
    }
  }
}

}  // namespace
