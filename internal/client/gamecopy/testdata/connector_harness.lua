-- Runs a generated host-connector modmain.lua (path in arg[1], Master port in arg[2]) against
-- stubbed game objects through its cases. Exits with status 0 when every case holds.
local modmain_path = assert(arg[1], "modmain.lua path required")
local port = assert(tonumber(arg[2]), "Master port required")
local failures, cases = 0, 0

local function check(cond, name, detail)
  if not cond then
    failures = failures + 1
    io.stderr:write("FAIL: " .. name .. (detail and (": " .. tostring(detail)) or "") .. "\n")
  end
end

-- A fresh game: options choose what the stubs look like.
local function game(opts)
  opts = opts or {}
  local G = { type = type, next = next, error = error, math = math, tostring = tostring }
  local log = { joins = {}, dlc = 0, printed = {} }
  G.print = function(...)
    local parts = {}
    for i = 1, select("#", ...) do parts[#parts + 1] = tostring(select(i, ...)) end
    log.printed[#log.printed + 1] = table.concat(parts, "\t")
  end
  if not opts.no_net then
    G.TheNet = {
      IsDedicated = function() return opts.dedicated == true end,
      StartClient = function(_, ip, p, idx, pw)
        log.joins[#log.joins + 1] = { ip = ip, port = p, idx = idx, pw = pw }
        if opts.start_result == "nil" then return nil end
        if opts.start_result == nil then return true end
        return opts.start_result
      end,
    }
  end
  G.DEFAULT_JOIN_IP = opts.join_ip or "127.0.0.1"
  if not opts.no_dlc then G.DisableAllDLC = function() log.dlc = log.dlc + 1 end end
  local data = { password = "secret" }
  if opts.password ~= nil then data.password = opts.password end
  if opts.no_password then data.password = nil end
  local screen = {
    name = opts.screen_name or "ServerCreationScreen",
    save_slot = opts.save_slot == nil and 1 or opts.save_slot,
    saveslot = opts.saveslot,
    server_settings_tab = { GetServerData = function() return data end },
  }
  if opts.save_slot == false then screen.save_slot = nil end
  if opts.no_settings then screen.server_settings_tab = nil end
  if not opts.no_frontend then
    G.TheFrontEnd = { GetActiveScreen = function() return not opts.no_screen and screen or nil end }
  end
  return G, log, data
end

-- Loads the mod into an environment like the game's mod loader gives.
local function load_mod(G)
  local hooks = {}
  local env = {
    GLOBAL = G,
    AddClassPostConstruct = function(pkg, fn) hooks[#hooks + 1] = { pkg = pkg, fn = fn } end,
  }
  local chunk = assert(loadfile(modmain_path))
  setfenv(chunk, env)
  chunk()
  return hooks
end

-- A popup as the game constructs it, then the hook run on it.
local function popup(hooks, opts)
  opts = opts or {}
  local serverinfo = {}
  local success = function() return "game success" end
  local failure = function() return "game error" end
  local p = {
    name = opts.popup_name or "LaunchingServerPopup",
    serverinfo = serverinfo,
    successCallback = success,
    errorCallback = failure,
  }
  if opts.serverinfo then serverinfo.name = "x" end
  if opts.other_success then p.successCallback = function() end end
  local ok, err = pcall(hooks[opts.hook or 1].fn, p, serverinfo, success, failure)
  return p, ok, err, success, failure
end

local function case(name, fn)
  cases = cases + 1
  local ok, err = pcall(fn)
  check(ok, name, err)
end

local suffix = "; please close the game normally and report this compatibility error."

case("dedicated server registers nothing", function()
  local G, log = game({ dedicated = true })
  check(#load_mod(G) == 0 and #log.printed == 0, "dedicated")
end)

case("no network object registers nothing", function()
  local G = game({ no_net = true })
  check(#load_mod(G) == 0, "no TheNet")
end)

case("both popup classes hooked and load announced", function()
  local G, log = game()
  local hooks = load_mod(G)
  check(#hooks == 2, "hook count", #hooks)
  check(hooks[1].pkg == "screens/redux/launchingserverpopup", "first package", hooks[1].pkg)
  check(hooks[2].pkg == "screens/launchingserverpopup", "second package", hooks[2].pkg)
  check(log.printed[1] == "[Pellmora] private client host connector loaded; Master port " .. port,
    "load text", log.printed[1])
end)

for _, hook in ipairs({ 1, 2 }) do
  case("host popup joins the Master port through hook " .. hook, function()
    local G, log, data = game()
    local hooks = load_mod(G)
    local p, ok, err, success, failure = popup(hooks, { hook = hook })
    check(ok, "hook ran", err)
    check(p.successCallback ~= success, "success replaced")
    check(p.errorCallback == failure, "error callback kept")
    data.password = "changed later"
    p.successCallback()
    check(#log.joins == 1, "one join")
    local j = log.joins[1]
    check(j.ip == "127.0.0.1" and j.port == port and j.idx == -1 and j.pw == "secret",
      "join arguments", j.ip .. " " .. tostring(j.port) .. " " .. tostring(j.pw))
    check(log.dlc == 1, "DLC disabled after join")
    check(log.printed[2] == "[Pellmora] host popup configured for allocated Master port " .. port,
      "configured text", log.printed[2])
  end)
end

for _, r in ipairs({ false, "nil" }) do
  case("failed join leaves DLC alone (" .. tostring(r) .. ")", function()
    local G, log = game({ start_result = r })
    local p = popup(load_mod(G))
    p.successCallback()
    check(#log.joins == 1 and log.dlc == 0, "no DLC call")
  end)
end

for _, opts in ipairs({ { screen_name = "MainScreen" }, { no_screen = true }, { no_frontend = true } }) do
  case("popup outside the host screen is left alone", function()
    local G, log = game(opts)
    local p, ok, err, success = popup(load_mod(G))
    check(ok, "no failure", err)
    check(p.successCallback == success and #log.printed == 1, "unchanged")
  end)
end

local failing = {
  { "unexpected or modified host popup callbacks", {}, { popup_name = "OtherPopup" } },
  { "unexpected or modified host popup callbacks", {}, { serverinfo = true } },
  { "unexpected or modified host popup callbacks", {}, { other_success = true } },
  { "host screen settings are unavailable", { save_slot = 0 }, {} },
  { "host screen settings are unavailable", { save_slot = 1.5 }, {} },
  { "host screen settings are unavailable", { save_slot = "1" }, {} },
  { "host screen settings are unavailable", { save_slot = false }, {} },
  { "host screen settings are unavailable", { no_settings = true }, {} },
  { "unsupported local-host connection parameters", { password = 1234 }, {} },
  { "unsupported local-host connection parameters", { join_ip = "10.0.0.2" }, {} },
  { "unsupported local-host connection parameters", { no_dlc = true }, {} },
}
for i, f in ipairs(failing) do
  case("failure " .. i .. ": " .. f[1], function()
    local G = game(f[2])
    local _, ok, err = popup(load_mod(G), f[3])
    check(not ok, "hook failed")
    check(err == "Pellmora host connector: " .. f[1] .. suffix, "error text", err)
  end)
end

local passing = {
  { save_slot = false, saveslot = 2 },
  { join_ip = "localhost" },
  { join_ip = "::1" },
  { no_password = true },
}
for i, opts in ipairs(passing) do
  case("accepted variant " .. i, function()
    local G, log = game(opts)
    local p, ok, err = popup(load_mod(G))
    check(ok, "hook ran", err)
    p.successCallback()
    check(#log.joins == 1 and log.joins[1].ip == G.DEFAULT_JOIN_IP, "joined")
  end)
end

print(string.format("%d cases, %d failures", cases, failures))
os.exit(failures == 0 and 0 or 1)
