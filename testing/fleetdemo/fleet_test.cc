// The fleet system test: the built pellmora executable as coordinator and relays on loopback.
#include "testing/fleetdemo/fleet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fleetdemo/demo.h"

namespace pellmora::fleetdemo {
namespace {

std::string PellmoraPath() {
  const char* bin = std::getenv("PELLMORA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/cmd/pellmora/pellmora";
}

TEST(FleetDemoTest, DemoFlowPasses) {
  std::vector<std::string> steps;
  base::Error err = RunDemo(PellmoraPath(), [&](const std::string& s) { steps.push_back(s); });
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(steps.empty());
  EXPECT_NE(steps.back().find("coordinator stopped"), std::string::npos);
}

}  // namespace
}  // namespace pellmora::fleetdemo
