// Writes the stand-in scripts archive: a ZIP file written by hand so that duplicate entry names
// (which ZIP libraries refuse to add) can be produced.
#include <zlib.h>

#include <algorithm>

#include "testing/gamefixture/gamefixture.h"

namespace pellmora::gamefixture {
namespace {

// Builds the whole archive in memory as one string. BuildScripts turns a plan into an ordered list
// of entries with small Lua bodies, and Zip serialises that list. Zip appends the local records to
// its output while collecting the central directory in a second string, then joins the two and
// adds the end record. Le writes each header field low byte first and drops bits beyond the width,
// so 0x5921 at width 2 becomes the bytes 21 59. Entries sit in a vector and are not keyed by name,
// which lets a name occur twice.
void Le(std::string* out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Compresses in a single call: the output is sized from deflateBound, so Z_FINISH can complete
// without a loop. Window bits of -15 give a raw stream without the zlib header and checksum, the
// form that ZIP method 8 expects.
std::string Deflate(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  // Cuts the buffer from its upper bound to the bytes produced, because Zip takes the body size
  // from this string.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

struct Entry {
  std::string name;
  std::string data;
};

std::string Zip(const std::vector<Entry>& entries, bool compress) {
  std::string out;
  std::string central;
  for (const Entry& e : entries) {
    // The checksum covers the uncompressed data, whichever method is used.
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), e.data.size());
    std::string body = compress ? Deflate(e.data) : e.data;
    uint16_t method = compress ? 8 : 0;
    // Taken before anything is appended for this entry, so it is the offset of the local header;
    // the first entry gets 0. The central record stores it below.
    uint64_t local = out.size();
    Le(&out, 0x04034b50, 4);
    Le(&out, 20, 2);
    Le(&out, 0, 2);
    Le(&out, method, 2);
    Le(&out, 0, 2);       // time
    Le(&out, 0x5921, 2);  // date 2024-09-01
    Le(&out, crc, 4);
    Le(&out, body.size(), 4);
    Le(&out, e.data.size(), 4);
    Le(&out, e.name.size(), 2);
    Le(&out, 0, 2);
    out += e.name;
    out += body;

    // Method, checksum, sizes and name repeat the local header and must agree with it. The fixed
    // part is 46 bytes here against 30 in the local header.
    Le(&central, 0x02014b50, 4);
    Le(&central, 20, 2);
    Le(&central, 20, 2);
    Le(&central, 0, 2);
    Le(&central, method, 2);
    Le(&central, 0, 2);
    Le(&central, 0x5921, 2);
    Le(&central, crc, 4);
    Le(&central, body.size(), 4);
    Le(&central, e.data.size(), 4);
    Le(&central, e.name.size(), 2);
    Le(&central, 0, 2);  // extra
    Le(&central, 0, 2);  // comment
    Le(&central, 0, 2);  // disk
    Le(&central, 0, 2);  // internal attributes
    Le(&central, 0, 4);  // external attributes
    Le(&central, local, 4);
    central += e.name;
  }
  // The directory's offset has to be read before the directory is appended.
  uint64_t cd = out.size();
  out += central;
  Le(&out, 0x06054b50, 4);
  Le(&out, 0, 2);
  Le(&out, 0, 2);
  // The count is written for this disk and again in total; two bytes hold at most 65535 entries.
  Le(&out, entries.size(), 2);
  Le(&out, entries.size(), 2);
  Le(&out, central.size(), 4);
  Le(&out, cd, 4);
  Le(&out, 0, 2);
  return out;
}

std::string ServerCreationScreen(const ScriptsPlan& plan) {
  std::string start = "TheNet:StartClient(DEFAULT_JOIN_IP, 10999, -1, serverdata.password)";
  if (plan.start_client_broken) {
    start = "TheNet:StartClient(DEFAULT_JOIN_IP,\n\t\t\t\t10999, -1, serverdata.password)";
  }
  std::string dedicated = "TheSystemService:StartDedicatedServers";
  // Tested after start_client_broken, so this form wins when both are set. The escapes are UTF-8
  // for the ideographic space U+3000 and the no-break space U+00A0.
  if (plan.unicode_spaces) {
    start =
        "TheNet:StartClient(DEFAULT_JOIN_IP,\xE3\x80\x80"
        "10999,\xC2\xA0-1, serverdata.password)";
  }
  std::string s =
      "local Screen = require \"widgets/screen\"\n"
      "local ServerCreationScreen = Class(Screen, function(self, prev_screen)\n"
      "    Screen._ctor(self, \"ServerCreationScreen\")\n"
      "    self.save_slot = 1\n"
      "end)\n\n"
      "function ServerCreationScreen:Create(warnedOffline, warnedDisabledMods, "
      "warnedOutOfDateMods)\n"
      "    local serverdata = self.server_settings_tab:GetServerData()\n"
      "    local function onsaved()\n"
      "        if " +
      dedicated +
      "(self.save_slot, self:GetClusterOptions()) then\n"
      "            DisableAllDLC()\n"
      "            " +
      start +
      "\n"
      "        end\n"
      "    end\n"
      "    onsaved()\n"
      "end\n";
  // Repeats whichever form was chosen above, outside the Create function.
  if (plan.start_client_twice) s += "-- retry\n" + start + "\n";
  return s + "\nreturn ServerCreationScreen\n";
}

std::string LaunchingServerPopup() {
  return "local Screen = require \"widgets/screen\"\n"
         "local LaunchingServerPopup = Class(Screen, function(self, serverinfo, successCallback, "
         "errorCallback)\n"
         "    Screen._ctor(self, \"LaunchingServerPopup\")\n"
         "    self.serverinfo = serverinfo\n"
         "    self.successCallback = successCallback\n"
         "    self.errorCallback = errorCallback\n"
         "    self.started = GetTime()\n"
         "end)\n\n"
         "return LaunchingServerPopup\n";
}

}  // namespace

// The order here is the order in the archive. BuildScripts chooses a body from the name, and a
// name that matches none of its tests gets the ForceEnableMod body.
std::vector<std::string> TargetScripts() {
  return {"scripts/screens/servercreationscreen.lua",
          "scripts/screens/redux/servercreationscreen.lua",
          "scripts/screens/redux/launchingserverpopup.lua",
          "scripts/screens/launchingserverpopup.lua",
          "scripts/modutil.lua",
          "scripts/modindex.lua"};
}

std::string BuildScripts(const ScriptsPlan& plan) {
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::vector<Entry> entries;
  // Not among the target scripts, so omit, duplicate and oversize have no effect on it.
  entries.push_back({"scripts/main.lua", "-- stand-in game entry point\nprint(\"main\")\n"});
  for (const std::string& name : TargetScripts()) {
    std::string body;
    if (name.find("servercreationscreen") != std::string::npos) {
      body = ServerCreationScreen(plan);
    } else if (name.find("launchingserverpopup") != std::string::npos) {
      body = LaunchingServerPopup();
    } else if (name == "scripts/modutil.lua") {
      body =
          "local function InsertPostInitFunctions(env)\n"
          "    env.AddClassPostConstruct = function(package, fn)\n"
          "        require(package)\n"
          "    end\n"
          "end\n";
    } else {
      body =
          "local function ForceEnableMod(modname)\n"
          "    KnownModIndex:Enable(modname)\n"
          "end\n";
    }
    // The padding is one long Lua comment of 1048576 characters, so the script's meaning stays the
    // same. It is added before the entry is stored, so a duplicate carries it too.
    if (has(plan.oversize, name)) body += "--" + std::string(1048576, 'x') + "\n";
    // Omitting wins over duplicating, since the name is skipped before either copy is stored.
    if (has(plan.omit, name)) continue;
    entries.push_back({name, body});
    if (has(plan.duplicate, name)) entries.push_back({name, body});
  }
  for (int i = 0; i < plan.filler_entries; ++i) {
    entries.push_back({"scripts/filler/prefab_" + std::to_string(i) + ".lua",
                       "return Prefab(\"filler" + std::to_string(i) + "\", function() end)\n"});
  }
  return Zip(entries, plan.deflate);
}

}  // namespace pellmora::gamefixture
