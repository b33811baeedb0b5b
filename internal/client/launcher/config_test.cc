// Game configuration checks, environment, process and port listings, and discovery.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/client/launcher/internal.h"
#include "internal/client/launcher/process.h"
#include "internal/client/launcher/test_util.h"

namespace pellmora::launcher {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::WriteText;

// Also expected when an explicit executable has an allowed name but is missing or is a folder.
constexpr char kNotFound[] =
    "normal DST game executable not found; set game_dir or executable to the installed game (no "
    "dedicated-server download is required)";
constexpr char kDedicated[] =
    "executable must be the normal dontstarve_steam game, not a dedicated server";

// Covers both ways to a path: the search through fixed candidates below game_dir, and an explicit
// executable, which is checked by name and then for being a regular file.
TEST(SelectExecutable, Choices) {
  TempDir dir;
  const std::string game = dir / "game";
  // Candidates 2 and 4 exist; the first bundle path is a folder, not a file.
  std::filesystem::create_directories(game +
                                      "/dontstarve_steam.app/Contents/MacOS/dontstarve_steam");
  WriteText(game + "/bin/dontstarve_steam.app/Contents/MacOS/dontstarve_steam", "x", 0755);
  WriteText(game + "/bin/dontstarve_steam", "x", 0755);
  // Present on disk, so its refusal below is due to the name and not to a missing file.
  WriteText(game + "/bin/dontstarve_dedicated_server_nullrenderer", "x", 0755);
  WriteText(dir / "afile", "x");
  // Lies outside the game folder and mixes upper and lower case; an absolute executable is still
  // accepted.
  WriteText(dir / "elsewhere/DontStarve_Steam_x64", "x", 0755);

  struct Case {
    const char* name;
    std::string game_dir;
    std::string executable;
    std::string want_path;  // empty when an error is expected
    // Null when a path is expected; this field decides which branch the loop takes.
    const char* want_error;
  } cases[] = {
      {"blank game_dir", "  \t", "", "",
       "game_dir must point to the installed Don't Starve Together directory"},
      {"game_dir is a file", dir / "afile", "", "", "game_dir is not an accessible directory"},
      {"game_dir missing", dir / "nothing", "", "", "game_dir is not an accessible directory"},
      {"first existing regular candidate in order", game, "",
       game + "/bin/dontstarve_steam.app/Contents/MacOS/dontstarve_steam", nullptr},
      {"untidy game_dir is cleaned", dir.path() + "//game/./", "",
       game + "/bin/dontstarve_steam.app/Contents/MacOS/dontstarve_steam", nullptr},
      {"explicit relative executable", game, "bin/dontstarve_steam", game + "/bin/dontstarve_steam",
       nullptr},
      {"explicit absolute executable, allowed name in any case", game,
       dir / "elsewhere/DontStarve_Steam_x64", dir / "elsewhere/DontStarve_Steam_x64", nullptr},
      {"explicit dedicated server, even though it exists", game,
       "bin/dontstarve_dedicated_server_nullrenderer", "", kDedicated},
      {"explicit allowed name that does not exist", game, "bin64/dontstarve_steam", "", kNotFound},
      {"explicit executable that is a folder", game,
       "dontstarve_steam.app/Contents/MacOS/dontstarve_steam", "", kNotFound},
      {"no candidate", dir / "elsewhere", "", "", kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.game_dir = c.game_dir;
    cfg.executable = c.executable;
    base::Result<std::string> got = SelectExecutable(cfg);
    if (c.want_error != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want_path);
    }
  }

  // A relative game_dir is taken from the working directory.
  auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is put back before the first assertion,
  // because a failing ASSERT returns at once and would leave later tests in a temporary folder.
  std::filesystem::current_path(dir.path());
  Config relative;
  relative.game_dir = "game";
  base::Result<std::string> got = SelectExecutable(relative);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The result is absolute although game_dir was given as a bare name.
  EXPECT_EQ(*got, game + "/bin/dontstarve_steam.app/Contents/MacOS/dontstarve_steam");
}

// An argument's name is what precedes the equals sign, compared whole and without regard to case:
// -PORT=10999 is refused as -port, while -portal and -port_x=1 pass. The message gives the name in
// lower case, however it was typed.
TEST(CheckArgs, OverridesAndNul) {
  struct Case {
    // Arguments with a NUL are built with an explicit length, 9 and 8 bytes, since a string made
    // from the bare literal would end at the NUL.
    std::vector<std::string> args;
    const char* want;  // "" for success
  } cases[] = {
      {{}, ""},
      {{"-PORT=10999"}, "extra_args cannot override -port in built-in Host Game mode"},
      {{"-portal", "-port_x=1", "-lanes"}, ""},
      {{"-skip_news", "-Monitor_Parent_Process"},
       "extra_args cannot override -monitor_parent_process in built-in Host Game mode"},
      {{"-bind_ip=0.0.0.0"}, "extra_args cannot override -bind_ip in built-in Host Game mode"},
      {{"-dedicated"}, "extra_args cannot override -dedicated in built-in Host Game mode"},
      {{std::string("-name=a\0b", 9)}, "extra_args contains a NUL byte"},
      // The override check runs first for each argument.
      {{std::string("-shard=\0", 8)},
       "extra_args cannot override -shard in built-in Host Game mode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckArgs(c.args).Message(), c.want);
  }
}

// Two errors divide the refusals. A wrong scheme, user info, a path beyond a single slash, a
// query, a fragment or unreadable text is not a proxy URL; a well-formed URL with an unsuitable
// host or port is not a loopback one. The port must be given and lie in 1 to 65535, so 0 and 65536
// both fail. The scheme may be in capitals, but localhost may not.
TEST(GameEnvironment, ProxyURLs) {
  constexpr char kNotProxy[] = "proxy must be a local HTTP CONNECT proxy URL";
  constexpr char kNotLoopback[] = "proxy must listen on a loopback address with an explicit port";
  struct Case {
    const char* url;
    const char* want;  // "" when accepted
  } cases[] = {
      {"http://127.0.0.1:8080/", ""},
      {"http://127.0.0.1:8080", ""},
      {"HTTP://127.9.8.7:1", ""},
      {"http://[::1]:65535", ""},
      {"http://localhost:3128", ""},
      {"http://127.0.0.1", kNotLoopback},
      {"http://127.0.0.1:", kNotLoopback},
      {"http://127.0.0.1:0", kNotLoopback},
      {"http://127.0.0.1:65536", kNotLoopback},
      {"http://LOCALHOST:8080", kNotLoopback},
      {"http://192.168.1.2:8080", kNotLoopback},
      {"http://[::2]:8080", kNotLoopback},
      {"http://example.com:8080", kNotLoopback},
      {"https://127.0.0.1:8080", kNotProxy},
      {"socks5://127.0.0.1:8080", kNotProxy},
      {"http://user:pw@127.0.0.1:8080", kNotProxy},
      {"http://127.0.0.1:8080/proxy", kNotProxy},
      {"http://127.0.0.1:8080/?a=b", kNotProxy},
      {"http://127.0.0.1:8080/#top", kNotProxy},
      {"127.0.0.1:8080", kNotProxy},
      {"", kNotProxy},
      {"http://127.0.0.1:80 80", kNotProxy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The inherited environment is empty, so the URL alone decides the outcome.
    auto env = GameEnvironment({}, c.url);
    EXPECT_EQ(env.ok() ? "" : env.error().Message(), c.want);
  }
}

TEST(GameEnvironment, DropsProxiesAndSetsSteamIdentity) {
  // Proxy and Steam variables are dropped whatever their case, as steamappid and All_Proxy show.
  // PROXY stays, because whole names are matched and not parts of them.
  const std::vector<std::string> inherited = {
      "HOME=/home/p",
      "http_proxy=http://corp:1",
      "NO_PROXY=*",
      "steamappid=1",
      "PATH=/bin",
      "All_Proxy=socks://x",
      "SteamGameId=2",
      "PROXY=kept",
      "https_proxy=http://old:2",
      "LANG=zh_CN.UTF-8",
  };
  auto env = GameEnvironment(inherited, "http://127.0.0.1:9000");
  ASSERT_TRUE(env.ok()) << env.error().Message();
  // Kept entries hold their order and the new ones follow. The proxy is set in both spellings,
  // since programs differ in which one they read; the old http_proxy gets no replacement.
  const std::vector<std::string> want = {
      "HOME=/home/p",
      "PATH=/bin",
      "PROXY=kept",
      "LANG=zh_CN.UTF-8",
      "https_proxy=http://127.0.0.1:9000",
      "HTTPS_PROXY=http://127.0.0.1:9000",
      "SteamAppId=322330",
      "SteamGameId=322330",
  };
  EXPECT_EQ(*env, want);
}

TEST(ProcessListing, ParsePS) {
  // Ten rows, of which four survive: 1, 501, 777 and 14. The others are blank, lack columns, or
  // have a process id or parent id that is not a usable number. A parent of 0 is fine, as the
  // first row shows, but a process id of 0 is not. The last row has no newline and must still be
  // read.
  const std::string out =
      "    1     0 /sbin/launchd\n"
      "  501     1 /Applications/Steam.app/Contents/MacOS/steam_osx\n"
      "  777   501 /Users/p/Library/Application Support/Steam/steamapps/common/Don't Starve "
      "Together/dontstarve_steam.app/Contents/MacOS/dontstarve_steam\n"
      "\n"
      "  abc     1 /bin/bad-pid\n"
      "    0     0 kernel_task\n"
      "   -5     1 /bin/negative\n"
      "   12\n"
      "   13    x /bin/bad-ppid\n"
      "   14     1 name   with\ttabs";
  std::vector<ProcessInfo> got = ParsePS(out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].pid, 1);
  EXPECT_EQ(got[1].name, "/Applications/Steam.app/Contents/MacOS/steam_osx");
  EXPECT_EQ(got[2].pid, 777);
  EXPECT_EQ(got[2].ppid, 501);
  // The name is the whole rest of the row, so a path with spaces is not cut at the first one.
  EXPECT_EQ(got[2].name,
            "/Users/p/Library/Application Support/Steam/steamapps/common/Don't Starve "
            "Together/dontstarve_steam.app/Contents/MacOS/dontstarve_steam");
  // Runs of spaces and tabs inside a name come out as one space.
  EXPECT_EQ(got[3].name, "name with tabs");
}

// Only the last path component counts, in any case: a program called other inside
// dontstarve_steam.app is not the game, while /opt/steam/ still ends in steam despite its slash. A
// steam prefix is not enough, so steamcmd and steam_helper fail.
TEST(ProcessListing, NameTests) {
  struct Case {
    const char* name;
    bool dst;
    bool steam;
  } cases[] = {
      {"/a/b/dontstarve_steam", true, false},
      {"/a/b/DontStarve_Steam_x64.exe", true, false},
      {"dontstarve_dedicated_server_nullrenderer", true, false},
      {"/a/dontstarve_steam.app/Contents/MacOS/other", false, false},
      {"/Applications/Steam.app/Contents/MacOS/STEAM_OSX", false, true},
      {"/usr/bin/steam", false, true},
      {"steamwebhelper.exe", false, true},
      {"/usr/bin/steamcmd", false, false},
      {"/usr/bin/steam_helper", false, false},
      {"/opt/steam/", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDSTProcess(c.name), c.dst);
    EXPECT_EQ(IsSteamProcess(c.name), c.steam);
  }
}

// Runs the real listing and looks for the test process in it, which checks the configured ps tool
// and the parser together.
TEST(ProcessListing, StandInPSShowsFullPaths) {
  auto list = ProcessList();
  ASSERT_TRUE(list.ok()) << list.error().Message();
  auto self = OwnExecutable();
  ASSERT_TRUE(self.ok());
  bool found = false;
  for (const ProcessInfo& p : *list) {
    if (p.pid == ::getpid()) {
      found = true;
      EXPECT_EQ(p.name, *self);  // longer than the kernel's 15-character name
      EXPECT_EQ(p.ppid, ::getppid());
    }
  }
  // Without this, a listing that left out the test process would pass with nothing compared.
  EXPECT_TRUE(found);
}

TEST(ListeningPorts, ParseLSOF) {
  // In lsof's field output a p line names a process and the n lines after it belong to that
  // process. The unreadable pxyz must not leave port 12003 with a process of the group. The lines
  // near the end (no port number, no colon, 99999, which is too large for a port, and an empty
  // name) must be passed over without harm.
  const std::string out =
      "p100\n"
      "n127.0.0.1:10999\n"
      "n*:10998\n"
      "p200\n"
      "n[::1]:12000\n"
      "n127.0.0.1:12001->127.0.0.1:40000\n"
      "p300\n"
      "n127.0.0.1:12002\n"
      "pxyz\n"
      "n127.0.0.1:12003\n"
      "p200\n"
      "n127.0.0.1:10999\n"
      "n127.0.0.1:notaport\n"
      "nno-colon\n"
      "n127.0.0.1:99999\n"
      "n\n"
      "f12\n";
  // Process 300 is left out on purpose, so its port 12002 must never be reported.
  const std::set<int> group = {100, 200};
  struct Case {
    const char* name;
    std::vector<uint16_t> expected;
    // Follows the order of expected and not that of the listing: 10999 comes first in the output,
    // yet asking for 10998 and 10999 returns them in that order.
    std::vector<uint16_t> want;
  } cases[] = {
      {"both room ports, in expected order", {10998, 10999}, {10998, 10999}},
      {"an expected port listed twice is reported once", {10999, 10999, 10998}, {10999, 10998}},
      {"port 0 is never reported", {0, 10999}, {10999}},
      {"IPv6 and the local side of a connected socket", {12000, 12001}, {12000, 12001}},
      {"ports of processes outside the group", {12002, 12003}, {}},
      {"nothing expected", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseLSOFPorts(out, group, c.expected), c.want);
  }
}

TEST(ListeningPorts, LsofOutcomes) {
  TempDir dir;
  // Tools() gives access to shared settings, so a changed path would carry over into later tests
  // unless put back.
  const std::string saved = Tools().lsof;
  struct Case {
    const char* name;
    // lsof exits with 1 both when it finds nothing and when it fails, so status 1 counts as an
    // empty result only if nothing was written to standard error. In the time-out script, exec
    // puts sleep in the shell's place, so that stopping the tool leaves no child behind.
    const char* script;
    bool ok;
    std::vector<uint16_t> want;
    const char* want_error;
  } cases[] = {
      {"nothing open", "#!/bin/sh\nexit 1\n", true, {}, ""},
      {"failure with a message",
       "#!/bin/sh\necho 'lsof: bad pid' >&2\nexit 1\n",
       false,
       {},
       "exit status 1"},
      {"other status", "#!/bin/sh\nexit 2\n", false, {}, "exit status 2"},
      {"ports found", "#!/bin/sh\nprintf 'p42\\nn127.0.0.1:10999\\n'\n", true, {10999}, ""},
      {"time-out", "#!/bin/sh\nexec sleep 10\n", false, {}, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array is the case's index, which gives every script its
    // own file: lsof-0, lsof-1 and so on.
    const std::string tool = dir / (std::string("lsof-") + std::to_string(&c - cases));
    WriteText(tool, c.script, 0755);
    Tools().lsof = tool;
    auto begin = std::chrono::steady_clock::now();
    // Process 42 matches the p42 line of the script that finds a port. 10998 is asked for as well
    // but not listed, so only 10999 comes back.
    auto got = ListeningPortsOf({42}, {10999, 10998});
    // The time-out script would sleep for ten seconds; this bound shows that the call gave up at
    // its limit and did not wait for the tool to end.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kToolTimeout + 1s);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }
  Tools().lsof = saved;

  // Without process ids lsof is not run at all.
  Tools().lsof = dir / "missing";
  // Starting the missing tool would give an error, so a good and empty result proves that it was
  // not started.
  auto none = ListeningPortsOf({}, {10999});
  Tools().lsof = saved;
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(Discover, SteamLibraries) {
  TempDir home;
  const std::string game = "steamapps/common/Don't Starve Together";
  // One executable is enough for a folder to count as an installed game.
  auto install = [](const std::string& dir) {
    WriteText(dir + "/bin/dontstarve_steam", "x", 0755);
  };
  // The macOS root holds the game and names two more libraries, one of them twice and one with
  // doubled backslashes; ~/.steam/steam names a library with a 1 MiB path value; ~/.local's file
  // is larger than 1 MiB and is ignored.
  install(home / ("Library/Application Support/Steam/" + game));
  install(home / ("lib1/" + game));
  install(home / ("lib\\2/" + game));
  // A complete installation, so if a rule for skipping entries breaks, this folder turns up as an
  // extra result.
  install(home / ("ignored/" + game));
  // The second path is written to the file with two backslashes and must be read as lib\2. The
  // capitalised PATH key and the empty path add nothing, and the repeated lib1 is reported once.
  WriteText(home / "Library/Application Support/Steam/steamapps/libraryfolders.vdf",
            "\"libraryfolders\"\n{\n \"0\"\n {\n  \"path\"\t\t\"" + home.path() +
                "/lib1\"\n }\n \"1\" { \"path\" \"" + home.path() +
                "/lib\\\\2\" }\n"
                " \"2\" { \"path\" \"" +
                home.path() + "/lib1\" \"PATH\" \"" + home.path() +
                "/ignored\" \"path\" \"\" }\n}\n");
  // The file is 9 + 1048556 + 1 = 1048566 bytes long, ten below 1 MiB, so it is still read. The
  // folder it names does not exist and yields no result.
  WriteText(home / ".steam/steam/steamapps/libraryfolders.vdf",
            "\"path\" \"/" + std::string((1 << 20) - 20, 'a') + "\"");
  // The entry comes first and is valid; only the padding of 1 MiB of spaces takes the file over
  // the limit.
  WriteText(home / ".local/share/Steam/steamapps/libraryfolders.vdf",
            "\"path\" \"" + home.path() + "/ignored\"" + std::string(1 << 20, ' '));

  std::vector<std::string> got = DiscoverIn(home.path());
  // The Steam root's own game comes first, then the libraries in the order the file names them.
  const std::vector<std::string> want = {
      home / ("Library/Application Support/Steam/" + game),
      home / ("lib1/" + game),
      home / ("lib\\2/" + game),
  };
  EXPECT_EQ(got, want);
  // With no home folder there is nothing to search, and the result is an empty list.
  EXPECT_TRUE(DiscoverIn("").empty());
}

}  // namespace
}  // namespace pellmora::launcher
