// The fleet system test: the built pellmora executable as coordinator and relays on loopback.
#include "testing/fleetdemo/fleet.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "internal/shared/fleet/records.h"
#include "internal/shared/wire/messages.h"
#include "testing/fakeaccount/fakeaccount.h"
#include "testing/fleetdemo/demo.h"
#include "testing/relayclient/relay_client.h"

namespace pellmora::fleetdemo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAnnToken = "ann-app-token-0123456789";
constexpr const char* kBobToken = "bob-app-token-0123456789";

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

const AdminNode* FindNode(const AdminAnswer& a, const std::string& id) {
  for (const AdminNode& n : a.nodes) {
    if (n.node == id) return &n;
  }
  return nullptr;
}

std::map<std::string, bool> Online(Fleet& fleet) {
  std::map<std::string, bool> out;
  auto s = fleet.Status();
  EXPECT_TRUE(s.ok()) << s.error().Message();
  if (s.ok()) {
    for (const StatusNode& n : s->nodes) out[n.node] = n.online;
  }
  return out;
}

std::unique_ptr<relayclient::Client> HelloWithTicket(const fleet::Assignment& a,
                                                     wire::Welcome* welcome) {
  auto client = relayclient::Client::Dial(a.address, a.fingerprint);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  if (!client.ok()) return nullptr;
  wire::Hello hello;
  hello.ticket = a.ticket;
  hello.shards = std::vector<std::string>{"Master"};
  auto w = (*client)->Hello(hello);
  EXPECT_TRUE(w.ok()) << w.error().Message();
  if (w.ok()) *welcome = *w;
  return std::move(*client);
}

// Accounts checked by the account service stand-in, two relays: load-based placement, single-use
// tickets, pending tickets ended by the redemption heartbeat, the per-account limit fed by
// heartbeats, and a stopped relay going offline at once.
TEST(FleetSystemTest, TwoRelaysWithAccountService) {
  auto account = testing::FakeAccount::Start();
  ASSERT_TRUE(account.ok()) << account.error().Message();
  (*account)->Set(kAnnToken, testing::FakeAccount::Mode::kUser,
                  R"({"public_id":"acct-ann","display_name":"Ann"})");
  (*account)->Set(kBobToken, testing::FakeAccount::Mode::kUser,
                  R"({"public_id":"acct-bob","display_name":"Bob"})");

  auto provisioned =
      Fleet::Provision(PellmoraPath(), {.users = 0, .identity = (*account)->BaseURL()});
  ASSERT_TRUE(provisioned.ok()) << provisioned.error().Message();
  Fleet& fleet = **provisioned;
  ASSERT_FALSE(fleet.StartCoordinator());
  ASSERT_TRUE(fleet.StartRelay("a").ok());
  ASSERT_TRUE(fleet.StartRelay("b").ok());

  // Equal load: the lower node id. Ann's pending ticket then makes b the lighter node.
  auto ann = fleet.Session(kAnnToken);
  ASSERT_TRUE(ann.ok()) << ann.error().Message();
  EXPECT_EQ(ann->node, "a");
  EXPECT_EQ(ann->public_ip, "127.0.0.1");
  auto bob = fleet.Session(kBobToken);
  ASSERT_TRUE(bob.ok()) << bob.error().Message();
  EXPECT_EQ(bob->node, "b");
  EXPECT_GE((*account)->Calls(kAnnToken), 1);

  auto rooms = fleet.AdminRooms();
  ASSERT_TRUE(rooms.ok()) << rooms.error().Message();
  ASSERT_TRUE(FindNode(*rooms, "a"));
  EXPECT_EQ(FindNode(*rooms, "a")->pending_tickets, 1);
  EXPECT_TRUE(FindNode(*rooms, "a")->rooms.empty());

  wire::Welcome welcome;
  auto client = HelloWithTicket(*ann, &welcome);
  ASSERT_TRUE(client);
  ASSERT_TRUE(welcome.error.empty()) << welcome.error;
  EXPECT_EQ(welcome.node, "a");

  // The same ticket a second time is refused.
  wire::Welcome again;
  auto second = HelloWithTicket(*ann, &again);
  ASSERT_TRUE(second);
  EXPECT_EQ(again.code, "auth");
  EXPECT_NE(again.error.find("ticket already used"), std::string::npos) << again.error;
  EXPECT_FALSE(again.ports.has_value());

  // The next heartbeat carries the redemption and the room.
  ASSERT_FALSE(Fleet::WaitFor(5s, "redemption reported", [&]() -> base::Result<bool> {
    auto r = fleet.AdminRooms();
    if (!r.ok()) return r.error();
    const AdminNode* a = FindNode(*r, "a");
    return a && a->pending_tickets == 0 && a->rooms.size() == 1 && a->rooms[0].user == "acct-ann";
  }));

  // Ann's live room counts against her one allowed session.
  auto more = fleet.Session(kAnnToken);
  ASSERT_FALSE(more.ok());
  const auto* problem = base::As<fleet::Problem>(more.error());
  ASSERT_TRUE(problem) << more.error().Message();
  EXPECT_EQ(problem->status, 409);
  EXPECT_EQ(problem->code, "too_many_sessions");

  // A relay that stops says so in its last report: offline at once, the other stays online.
  ASSERT_FALSE(fleet.StopRelay("b"));
  auto online = Online(fleet);
  EXPECT_FALSE(online["b"]);
  EXPECT_TRUE(online["a"]);

  client->Close();
  ASSERT_FALSE(fleet.StopRelay("a"));
  EXPECT_FALSE(Online(fleet)["a"]);
  ASSERT_FALSE(fleet.StopCoordinator());
}

}  // namespace
}  // namespace pellmora::fleetdemo
