/*
 * Checks how the client configuration is read, normalised, validated, written and recovered, using
 * real files in a temporary home. Most tests are tables whose rows name an input and the exact
 * error text or resulting state, with an empty text standing for success. The save and recovery
 * tests also compare folder listings, modes and links, so a stray temporary file or a replaced
 * link shows up. Some change state of the whole process, such as the working folder or the file
 * size limit, and must put it back before they judge the result.
 */
#include "internal/client/app/config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "internal/base/files.h"
#include "internal/client/app/test_util.h"

namespace pellmora::app {
namespace {

using testutil::Fixture;
using testutil::Mode;
using testutil::ReadText;
using testutil::TestHome;
using testutil::WriteText;

// Compared in full with what Normalize returns, so a change to the message there has to be made
// here too.
const char kShardsText[] = "内置开房需要 Master、Caves 两个分片，顺序不可变";

// Sorted because directory iteration has no fixed order. A folder that cannot be opened gives an
// empty list rather than an exception.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Copies each fixture into a fresh home and loads it from there. Error rows compare the whole
// message, which also pins the "client config: " prefix put before decoder failures.
TEST(LoadConfig, FixtureFiles) {
  using Ports = std::vector<uint16_t>;
  struct Case {
    std::string file;
    std::string want_err;  // exact text; empty for success
    std::function<void(const Config&)> check;
  };
  // Builds a row's check from the expected ports. They are captured by value because the check
  // runs long after this call has returned.
  auto ports = [](Ports want) {
    return [want](const Config& c) { EXPECT_EQ(c.network.preferred_ports, want); };
  };
  // The one_port, same_port and low_ports rows load with no ports instead of failing, because
  // LoadConfig clears an unusable pair before Normalize could refuse it. The good_ports row
  // expects 12000, 10000, so the order is kept and 10000 itself is allowed.
  const std::vector<Case> cases = {
      {"full.json", "",
       [](const Config& c) {
         EXPECT_EQ(c.network.address, "relay.example.test:7443");
         EXPECT_EQ(c.network.preferred_ports, (Ports{12000, 12001}));
         EXPECT_TRUE(c.network.start_paused);
         EXPECT_EQ(c.game.extra_args, std::vector<std::string>{"-console"});
         EXPECT_EQ(c.account.display_name, "玩家");
         EXPECT_EQ(c.account.last_ports, (Ports{40004, 40005}));
         EXPECT_FALSE(c.require_account);
         EXPECT_TRUE(c.recovered.empty());
       }},
      {"legacy_ports.json", "", ports({})},
      {"one_port.json", "", ports({})},
      {"same_port.json", "", ports({})},
      {"low_ports.json", "", ports({})},
      {"good_ports.json", "", ports({12000, 10000})},
      {"no_shards.json", "",
       [](const Config& c) {
         // LoadConfig fills in the two shards through Normalize when the list is empty.
         EXPECT_EQ(c.network.shards, (std::vector<std::string>{"Master", "Caves"}));
       }},
      {"swapped_shards.json", kShardsText, nullptr},
      {"one_shard.json", kShardsText, nullptr},
      {"lower_shards.json", kShardsText, nullptr},
      {"undeclared_nested.json", "client config: json: unknown field \"relay\"", nullptr},
      {"undeclared_account.json", "client config: json: unknown field \"plan\"", nullptr},
      {"run_time_key.json", "client config: json: unknown field \"ticket\"", nullptr},
      {"undeclared_top.json", "client config: json: unknown field \"relay\"", nullptr},
      {"two_objects.json", "client config contains trailing data", nullptr},
      {"trailing_text.json", "client config contains trailing data", nullptr},
      {"trailing_space.json", "", nullptr},
      {"truncated.json", "client config: unexpected end of JSON input", nullptr},
      {"empty.json", "client config: unexpected end of JSON input", nullptr},
      {"wrong_type.json",
       "client config: json: cannot unmarshal string into field network.shards of type array",
       nullptr},
      {"not_object.json", "client config: json: cannot unmarshal array into value of type object",
       nullptr},
  };
  TestHome home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = home / c.file;
    WriteText(path, Fixture("config/" + c.file));
    auto cfg = LoadConfig(path);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->path, path);
    // Rows with a null check need only a successful load and the right path.
    if (c.check) c.check(*cfg);
  }
}

// Pins both sides of the size limit, and that a missing file comes back as the plain open error
// without the "client config" prefix.
TEST(LoadConfig, SizeLimitAndMissingFile) {
  TestHome home;
  const std::string body = "{\"network\":{\"shards\":[\"Master\",\"Caves\"]}}";
  for (size_t size : {kMaxConfigBytes, kMaxConfigBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string path = home / ("size-" + std::to_string(size));
    // Padding with spaces changes nothing but the length, since white space may follow the object.
    // 65536 bytes must load, while 65537 must be refused even though the JSON is still valid.
    WriteText(path, body + std::string(size - body.size(), ' '));
    auto cfg = LoadConfig(path);
    if (size == kMaxConfigBytes) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), "client config exceeds 64 KiB");
    }
  }

  auto missing = LoadConfig(home / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(),
            "open " + (home / "none.json") + ": no such file or directory");
}

TEST(LoadConfig, RelativePathBecomesAbsolute) {
  TestHome home;
  WriteText(home / "rel/client.json", "{}");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(home.path());
  auto cfg = LoadConfig("./rel/../rel/client.json");
  // The working folder belongs to the whole process, so it is restored before the first assertion,
  // which could leave the test early.
  std::filesystem::current_path(old);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // The path is joined to the working folder and cleaned lexically: "./rel/../rel/client.json"
  // becomes "rel/client.json" under the home.
  EXPECT_EQ(cfg->path, home / "rel/client.json");
}

TEST(Normalize, Rules) {
  using Ports = std::vector<uint16_t>;
  // The range in this text is formatted from kMinRoomPort and kMaxRoomPort, so changing either
  // constant breaks these rows.
  const std::string ports_text = "自定义端口必须为两个不同的 10000–65535 端口；留空启用智能分配";
  struct Case {
    std::string name;
    std::vector<std::string> shards;
    Ports ports;
    std::string want_err;
    Ports want_ports;
  };
  // The legacy pair is dropped only in the order 10999, 10998; reversed, it is two different ports
  // of at least 10000 and stays. The single port 12000 fails here although LoadConfig would accept
  // such a file, because that function clears the ports first.
  const std::vector<Case> cases = {
      {"defaults", {}, {}, "", {}},
      {"legacy pair dropped", {"Master", "Caves"}, {10999, 10998}, "", {}},
      {"legacy pair reversed is kept", {}, {10998, 10999}, "", {10998, 10999}},
      {"lowest room port", {}, {10000, 65535}, "", {10000, 65535}},
      {"one port", {}, {12000}, ports_text, {}},
      {"same port twice", {}, {12000, 12000}, ports_text, {}},
      {"below room ports", {}, {9999, 12000}, ports_text, {}},
      {"three ports", {}, {12000, 12001, 12002}, ports_text, {}},
      {"caves first", {"Caves", "Master"}, {}, kShardsText, {}},
      {"three shards", {"Master", "Caves", "Forest"}, {}, kShardsText, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.network.shards = c.shards;
    cfg.network.preferred_ports = c.ports;
    base::Error err = Normalize(&cfg);
    // Success has an empty message, so this one comparison covers passing and failing rows.
    EXPECT_EQ(err.Message(), c.want_err);
    if (c.want_err.empty()) {
      EXPECT_EQ(cfg.network.shards, (std::vector<std::string>{"Master", "Caves"}));
      EXPECT_EQ(cfg.network.preferred_ports, c.want_ports);
    }
  }
}

TEST(ValidateSettings, SelfHostedRelay) {
  // Exactly the shortest accepted token; the table goes to 31 characters after trimming, and to
  // 4096 and 4097 at the other end.
  const std::string token(32, 't');
  const std::string fp(64, 'a');
  const std::string addr_text = "中转地址格式应为主机名或 IP:端口";
  const std::string token_text = "访问密钥应为 32–4096 个字符";
  const std::string fp_text = "证书指纹应为 SHA-256 的 64 位十六进制字符串";
  struct Case {
    std::string name;
    std::string address, token, fingerprint;
    // The installation check comes last, so reaching it proves that the address, token and
    // fingerprint of the row were accepted.
    std::string want;  // exact text, or "game" for the installation check's failure
  };
  // Each failing row spoils one field and leaves the others valid, so the message shows which
  // check refused it. The colon-separated fingerprint has 4 + 60 = 64 digits once its colons are
  // removed. The short token is 34 characters long but only 31 after trimming, one below the
  // minimum.
  const std::vector<Case> cases = {
      {"valid up to the game", "relay.test:7443", token, fp, "game"},
      {"ipv6 literal", "[::1]:7443", token, fp, "game"},
      {"colon-separated fingerprint", "1.2.3.4:1", token, "AA:bb:" + std::string(60, 'C'), "game"},
      {"no port", "relay.test", token, fp, addr_text},
      {"port zero", "relay.test:0", token, fp, addr_text},
      {"port too large", "relay.test:65536", token, fp, addr_text},
      {"port not decimal", "relay.test:+80", token, fp, addr_text},
      {"blank host", " :7443", token, fp, addr_text},
      {"host with slash", "a/b:7443", token, fp, addr_text},
      {"host with space", "a b:7443", token, fp, addr_text},
      {"host with tab", "a\tb:7443", token, fp, addr_text},
      {"token short after trim", "relay.test:1", " " + std::string(31, 't') + "  ", fp, token_text},
      {"token too long", "relay.test:1", std::string(4097, 't'), fp, token_text},
      {"longest token", "relay.test:1", std::string(4096, 't'), fp, "game"},
      {"fingerprint short", "relay.test:1", token, std::string(62, 'a'), fp_text},
      {"fingerprint not hex", "relay.test:1", token, std::string(63, 'a') + "g", fp_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.network.address = c.address;
    cfg.network.token = c.token;
    cfg.network.fingerprint = c.fingerprint;
    // No game is expected at this path, so even the rows with valid relay settings end in an
    // error.
    cfg.game.game_dir = "/nonexistent/game";
    base::Error err = ValidateSettings(cfg);
    ASSERT_TRUE(err);
    if (c.want == "game") {
      // Asks the launcher for the expected message instead of repeating its wording here.
      EXPECT_EQ(err.Message(), launcher::ValidateInstallation(cfg.game).Message());
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  // The address, token and fingerprint are empty too, yet the shard message is expected: Normalize
  // runs before the relay checks.
  Config shards;
  shards.network.shards = {"Caves"};
  EXPECT_EQ(ValidateSettings(shards).Message(), kShardsText);
}

TEST(SaveConfig, WritesOnlyStoredKeysInOrder) {
  Config cfg;
  cfg.network.shards = {"Master", "Caves"};
  // An account with all fields empty leaves out the whole section, while network and game are
  // written even when their fields are blank.
  EXPECT_EQ(ConfigText(cfg),
            "{\n"
            "  \"network\": {\n"
            "    \"address\": \"\",\n"
            "    \"token\": \"\",\n"
            "    \"fingerprint\": \"\",\n"
            "    \"shards\": [\n"
            "      \"Master\",\n"
            "      \"Caves\"\n"
            "    ]\n"
            "  },\n"
            "  \"game\": {\n"
            "    \"game_dir\": \"\"\n"
            "  }\n"
            "}\n");

  // Gives values to fields that are set at run time, both on Config itself and inside the stored
  // sections, to show that none of them reaches the text.
  cfg.require_account = true;
  cfg.cache_dir = "/cache";
  cfg.recovered = "/backup";
  cfg.network.ticket = "v1.ticket";
  cfg.network.port_hint = {12000};
  cfg.game.game_ports = {12000, 12001};
  // One filled account field is enough to bring the section back; the expected text below holds
  // that field alone, so the empty ones are left out.
  cfg.account.last_node = "n1";
  const std::string text = ConfigText(cfg);
  for (const char* absent : {"require", "cache", "recovered", "ticket", "hint", "game_ports"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("\"account\": {\n    \"last_node\": \"n1\"\n  }"), std::string::npos) << text;
}

TEST(SaveConfig, RoundTripAndModes) {
  TestHome home;
  auto loaded = LoadConfig(([&] {
    WriteText(home / "full.json", Fixture("config/full.json"));
    return home / "full.json";
  })());
  ASSERT_TRUE(loaded.ok());
  Config cfg = *loaded;
  // An empty path makes SaveConfig fall back to DefaultConfigPath(), which lies in the temporary
  // home.
  cfg.path.clear();  // goes to the default path
  // These two differ from their defaults on purpose: finding the defaults again after the reload
  // proves that they were not stored.
  cfg.require_account = true;
  cfg.cache_dir = home / "copies";
  // An error converts to true, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(SaveConfig(cfg));

  const std::string path = home.DefaultConfig();
  EXPECT_EQ(Mode(path), 0600u);
  // Neither folder existed, so both levels must have been created with mode 0700.
  EXPECT_EQ(Mode(home / "config/Pellmora"), 0700u);
  EXPECT_EQ(Mode(home / "config"), 0700u);
  auto back = LoadConfig(path);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->path, path);
  EXPECT_FALSE(back->require_account);
  EXPECT_TRUE(back->cache_dir.empty());
  // Comparing the texts leaves out path and the run-time fields, which rightly differ between the
  // two objects.
  EXPECT_EQ(ConfigText(*back), ConfigText(cfg));
  EXPECT_EQ(Listing(home / "config/Pellmora"), std::vector<std::string>{"client.json"});

  // An existing folder keeps its mode; the file is replaced, still 0600.
  ::chmod((home / "config/Pellmora").c_str(), 0755);
  cfg.account = {};
  ASSERT_FALSE(SaveConfig(cfg));
  EXPECT_EQ(Mode(home / "config/Pellmora"), 0755u);
  EXPECT_EQ(Mode(path), 0600u);
  // Clearing the account must remove the section from the file, not leave the earlier one behind.
  EXPECT_EQ(ReadText(path).find("\"account\""), std::string::npos);
}

// A client.json kept in a dot-file repository and linked into place stays a link: the save
// replaces the file the link leads to, from a temporary in that file's folder.
TEST(SaveConfig, ThroughASymbolicLinkKeepsTheLink) {
  const std::pair<std::string, bool> cases[] = {{"relative", false}, {"absolute", true}};
  for (const auto& [name, absolute] : cases) {
    SCOPED_TRACE(name);
    TestHome home;
    const std::string repo = home / "dotfiles";
    const std::string folder = home / "config/Pellmora";
    WriteText(repo + "/client.json", "{}\n");
    std::filesystem::create_directories(folder);
    // A relative target is resolved from the link's own folder: two steps up from config/Pellmora
    // is the home, which holds dotfiles.
    std::filesystem::create_symlink(absolute ? repo + "/client.json" : "../../dotfiles/client.json",
                                    folder + "/client.json");
    // The loaded path stays that of the link, because it is made absolute by text alone without
    // resolving links. That is why the save below goes through the link.
    auto cfg = LoadConfig(folder + "/client.json");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    cfg->account.display_name = "小明";
    ASSERT_FALSE(SaveConfig(*cfg));

    EXPECT_TRUE(std::filesystem::is_symlink(folder + "/client.json"));
    EXPECT_EQ(ReadText(repo + "/client.json"), ConfigText(*cfg));
    EXPECT_EQ(Mode(repo + "/client.json"), 0600u);
    // Both folders are listed, since a leftover temporary file could lie beside the target or
    // beside the link.
    EXPECT_EQ(Listing(repo), std::vector<std::string>{"client.json"});
    EXPECT_EQ(Listing(folder), std::vector<std::string>{"client.json"});
  }
}

TEST(SaveConfig, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> arrange;
    std::function<void()> undo;
  };
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  const std::vector<Case> cases = {
      {"write fails part way",
       [&](const std::string&) {
         ::signal(SIGXFSZ, SIG_IGN);
         // Only the soft limit is lowered, because a process without privileges may raise it again
         // up to the hard one. The configuration text is longer than 16 bytes, and with SIGXFSZ
         // ignored the write returns an error instead of ending the process.
         rlimit small = old_limit;
         small.rlim_cur = 16;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] { ::setrlimit(RLIMIT_FSIZE, &old_limit); }},
      {"rename fails",
       [](const std::string& dir) {
         // A folder with a file in it takes the target's place; renaming a regular file over a
         // folder fails, so the temporary is written first and then has to be removed.
         std::filesystem::remove(dir + "/client.json");
         WriteText(dir + "/client.json/keep", "x");
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    const std::string dir = home / "cfg";
    WriteText(dir + "/client.json", "old");
    Config cfg;
    cfg.path = dir + "/client.json";
    cfg.network.shards = {"Master", "Caves"};
    const auto before = Listing(dir);
    c.arrange(dir);
    base::Error err = SaveConfig(cfg);
    // Undone before any expectation, so that the small size limit cannot cut off what the test
    // itself writes.
    c.undo();
    EXPECT_TRUE(err);
    EXPECT_EQ(Listing(dir), before);
    // In the rename row client.json is a folder by now, so there is no old text to compare.
    if (std::filesystem::is_regular_file(dir + "/client.json")) {
      EXPECT_EQ(ReadText(dir + "/client.json"), "old");
    }
  }
}

// A folder for a dot-file repository on a file system other than the one holding dir (a tmpfs),
// removed at the end. Where the machine has none, why says so.
class OtherFileSystem {
 public:
  OtherFileSystem(const std::string& dir, std::string* why) {
    struct stat here {};
    struct stat there {};
    // mkdtemp writes the final name over the X characters, so the template has to be a modifiable
    // string.
    std::string tmpl = "/dev/shm/pellmora-app-XXXXXX";
    if (::stat(dir.c_str(), &here) != 0 || ::mkdtemp(tmpl.data()) == nullptr) {
      *why = "no folder can be made in /dev/shm";
      return;
    }
    // Set before the device check, so the destructor removes the folder even when it turns out to
    // be on the same file system. When mkdtemp failed, the path stays empty and nothing is
    // removed.
    path_ = tmpl;
    if (::stat(path_.c_str(), &there) != 0 || there.st_dev == here.st_dev) {
      *why = "/dev/shm is on the same file system as " + dir;
    }
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  ~OtherFileSystem() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the first object is still
  // using it.
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LoadOrCreateConfig, FreshRecoveredOrRefused) {
  // Where the path leads: the file itself, or a link to the file in a dot-file repository.
  enum class Link { kNone, kSameFileSystem, kOtherFileSystem };
  struct Case {
    std::string name;
    bool default_path;
    std::string content;  // empty: no file
    bool as_folder;       // the path is a folder (a read failure)
    // Only the start of the message is compared, unlike in the tables above; empty means that
    // loading succeeds.
    std::string want_err;
    bool recovered;
    Link link = Link::kNone;
  };
  // Recovery needs the default path and a failure other than a file system error. Swapped shards
  // therefore count as damage although the JSON is well formed, while a folder at the default path
  // gives a read error that comes back unchanged.
  const std::vector<Case> cases = {
      {"missing default file", true, "", false, "", false},
      {"missing other file", false, "", false, "", false},
      {"trailing data in default file", true, "{}{}", false, "", true},
      {"wrong shards in default file", true, Fixture("config/swapped_shards.json"), false, "",
       true},
      {"oversized default file", true, std::string(kMaxConfigBytes + 1, ' '), false, "", true},
      {"trailing data in linked default file", true, "{}{}", false, "", true,
       Link::kSameFileSystem},
      {"linked default file on another file system", true, "{}{}", false, "", true,
       Link::kOtherFileSystem},
      {"corrupt other file", false, "{}{}", false, "client config contains trailing data", false},
      {"unreadable default path", true, "", true, "read", false},
  };
  // Rows this machine cannot run are collected and reported at the end, since skipping at once
  // would also drop the rows after them.
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHome home;
    const std::string path = c.default_path ? home.DefaultConfig() : home / "other/client.json";
    std::string why;
    std::optional<OtherFileSystem> other;
    if (c.link == Link::kOtherFileSystem) {
      other.emplace(home.path(), &why);
      if (!why.empty()) {
        skipped += c.name + ": " + why + "\n";
        continue;
      }
    }
    const std::string repo = other ? other->path() + "/dotfiles" : home / "dotfiles";
    const std::string repo_file = repo + "/client.json";
    if (c.as_folder) {
      std::filesystem::create_directories(path);
    } else if (c.link != Link::kNone) {
      WriteText(repo_file, c.content);
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      // The target on the other file system is given by its absolute path; the one in the home is
      // relative to the link's folder.
      std::filesystem::create_symlink(other ? repo_file : "../../dotfiles/client.json", path);
    } else if (!c.content.empty()) {
      WriteText(path, c.content);
    }
    // The damaged file itself: a linked one lies in the repository.
    const std::string damaged =
        c.link != Link::kNone ? std::filesystem::canonical(repo_file).string() : path;
    // The expected name was resolved above while the file was still in place; this call may move
    // it away, and canonical needs an existing path.
    auto cfg = LoadOrCreateConfig(path);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(cfg.ok());
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(cfg.error().Message().rfind(c.want_err, 0), 0u) << cfg.error().Message();
      if (!c.as_folder) {
        EXPECT_EQ(ReadText(path), c.content);
      }
      // A refused file must not leave a backup either.
      EXPECT_EQ(Listing(std::filesystem::path(path).parent_path()),
                std::vector<std::string>{"client.json"});
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->path, path);
    EXPECT_EQ(cfg->network.shards, (std::vector<std::string>{"Master", "Caves"}));
    if (!c.recovered) {
      EXPECT_TRUE(cfg->recovered.empty());
      // A fresh configuration exists in memory only until something saves it.
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    // The damaged file's own name, ".bad-" and a fifteen-character local time stamp: beside the
    // file, on its own file system.
    ASSERT_EQ(cfg->recovered.size(), damaged.size() + 5 + 15) << cfg->recovered;
    EXPECT_EQ(cfg->recovered.substr(0, damaged.size() + 5), damaged + ".bad-");
    // The stamp is eight date digits, a dash and six time digits, 15 characters in all, so the
    // dash sits at index 8 after ".bad-".
    EXPECT_EQ(cfg->recovered[damaged.size() + 5 + 8], '-');
    EXPECT_EQ(ReadText(cfg->recovered), c.content);
    // The damaged file itself must have been moved, not the link that leads to it.
    EXPECT_FALSE(std::filesystem::is_symlink(cfg->recovered));
    // exists follows links, so for the linked rows this says that the link now leads nowhere.
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_FALSE(SaveConfig(*cfg));
    EXPECT_TRUE(LoadConfig(path).ok());
    // The save went through the link into the repository, which holds the backup beside it.
    EXPECT_EQ(std::filesystem::is_symlink(path), c.link != Link::kNone);
    if (c.link != Link::kNone) {
      EXPECT_EQ(ReadText(repo_file), ConfigText(*cfg));
      // The backup's name begins with "client.json", so the shorter name sorts first.
      EXPECT_EQ(Listing(repo),
                (std::vector<std::string>{
                    "client.json", std::filesystem::path(cfg->recovered).filename().string()}));
      EXPECT_EQ(Listing(std::filesystem::path(path).parent_path()),
                std::vector<std::string>{"client.json"});
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:\n" << skipped;
}

TEST(LoadOrCreateConfig, BackupNeverReplacesAFile) {
  TestHome home;
  const std::string path = home.DefaultConfig();
  WriteText(path, "{}{}");
  // Occupy every backup name the next few seconds could produce.
  std::vector<std::string> taken;
  for (int s = 0; s < 5; ++s) {
    // Names the current second and the four after it, so the load must reach its rename within
    // that time to meet a taken name.
    std::time_t t = std::time(nullptr) + s;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    taken.push_back(path + ".bad-" + stamp);
    WriteText(taken.back(), "earlier backup");
  }
  auto cfg = LoadOrCreateConfig(path);
  // With the backup name taken the rename is refused, and the caller gets the original load error,
  // not one about the rename.
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(), "client config contains trailing data");
  EXPECT_EQ(ReadText(path), "{}{}");
  for (const std::string& t : taken) EXPECT_EQ(ReadText(t), "earlier backup");
}

}  // namespace
}  // namespace pellmora::app
