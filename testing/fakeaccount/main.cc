// fakeaccount: the account-service stand-in as a program. Scripts tokens from the command line
// ("--user TOKEN=JSON", "--mode TOKEN=401|403|404|500|stall|nopublicid|wrapped") and serves
// until SIGINT or SIGTERM; prints the base URL on the first line of standard output. Device
// logins are driven over HTTP: POST /control/device/{approve,deny,expire,slow_down}?user_code=…
// (approve also takes token, public_id and display_name) and
// POST /control/script?route=token&status=429&code=…&retry_after=….
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "testing/fakeaccount/fakeaccount.h"

using pellmora::testing::FakeAccount;

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--listen") == 0) listen = argv[i + 1];
  }
  auto fake = FakeAccount::Start({}, {}, listen);
  if (!fake.ok()) {
    std::fprintf(stderr, "fakeaccount: %s\n", fake.error().Message().c_str());
    return 1;
  }
  for (int i = 1; i + 1 < argc; ++i) {
    std::string flag = argv[i], arg = argv[i + 1];
    auto eq = arg.find('=');
    if ((flag != "--user" && flag != "--mode") || eq == std::string::npos) continue;
    std::string token = arg.substr(0, eq), value = arg.substr(eq + 1);
    ++i;
    if (flag == "--user") {
      (*fake)->Set(token, FakeAccount::Mode::kUser, value);
      continue;
    }
    FakeAccount::Mode mode = FakeAccount::Mode::kUnauthorized;
    if (value == "403") mode = FakeAccount::Mode::kForbidden;
    if (value == "404") mode = FakeAccount::Mode::kNotFound;
    if (value == "500") mode = FakeAccount::Mode::kServerError;
    if (value == "stall") mode = FakeAccount::Mode::kStall;
    if (value == "nopublicid") mode = FakeAccount::Mode::kNoPublicId;
    (*fake)->Set(token, mode);
  }
  std::printf("%s\n", (*fake)->BaseURL().c_str());
  std::fflush(stdout);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) pause();
  (*fake)->Shutdown();
  return 0;
}
