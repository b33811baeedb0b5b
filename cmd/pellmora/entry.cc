/*
 * Looks a command word up in a static table, runs the function found and turns every failure into
 * one base::Error. RunWithPresenter owns the Invocation, calls its Run inside RunSafely, hands a
 * failure to the presenter and lets a local object release the guard last. Run passes the context
 * and the Invocation itself to the command through CommandEnv, which is how a gui start can leave
 * close_guard behind. Present writes to standard error before it tries the alert, which may block.
 */
#include "cmd/pellmora/entry.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>

#include "cmd/pellmora/alert.h"
#include "cmd/pellmora/commands.h"
#include "cmd/pellmora/signal_watch.h"
#include "internal/base/context.h"
#include "internal/client/app/version.h"
#include "internal/gfx/display.h"

namespace pellmora::cmd {

const base::Error ErrCommandCrashed =
    base::NewError("客户端发生异常，已结束本次操作。请重新启动 Pellmora");

namespace {

// Waiting for the alert: its own 30-second give-up, plus a margin, plus the abandon grace.
constexpr std::chrono::seconds kAlertLimit{35};
constexpr std::chrono::seconds kAlertGrace{1};

}  // namespace

std::string HelpText() {
  std::string text;
  text += "Pellmora " + std::string(app::kClientVersion) + " — 原生桌面内置开房公网转发\n";
  text += "\n";
  text += "  pellmora [gui] --config client.local.json\n";
  text += "  pellmora doctor --config client.local.json\n";
  text += "  pellmora probe --config client.local.json\n";
  text += "  pellmora init-server --public-ip <IPv4> --dir <directory>\n";
  text += "  pellmora server --config <directory>/server.json\n";
  text += "  pellmora init-coordinator --public-ip <IPv4> --dir <directory>\n";
  text += "  pellmora coordinator --config <directory>/coordinator.json\n";
  text += "\n";
  text +=
      "Windows/macOS GUI 直接打开客户端窗口，不打开浏览器。请先登录 "
      "Steam，再从客户端启动正常游戏。";
  // The room ports that clients accept, then the default port range of a new relay.
  text += base::Sprintf(
      "中转节点动态分配成对的房间端口（客户端接受 %d–%d，新建中转默认 %d–%d），一个公网 IP "
      "支持多个独立房间。",
      10000, 65535, 40004, 49151);
  text += "\n";
  return text;
}

const std::vector<Command>& CommandTable() {
  // Built on the first call. Run takes the first entry whose name matches, so a duplicate added
  // further down would never run.
  static const std::vector<Command> table = {
      {"gui", RunGui},
      {"doctor", RunDoctor},
      {"probe", RunProbe},
      {"login", RunLogin},
      {"server", RunServer},
      {"coordinator", RunCoordinator},
      {"init-server", RunInitServer},
      {"init-coordinator", RunInitCoordinator},
      {"version", RunVersion},
      {"help", RunHelp},
      {"-h", RunHelp},
      {"--help", RunHelp},
  };
  return table;
}

base::Error RunVersion(CommandEnv&) {
  std::cout << "Pellmora " << app::kClientVersion << "\n" << std::flush;
  return {};
}

base::Error RunHelp(CommandEnv&) {
  std::cout << HelpText() << std::flush;
  return {};
}

base::Error Invocation::Run() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Error result;
  {
    // The inner block destroys the watch before the closing cancel() ends whatever still waits on
    // ctx.
    SignalWatch watch(cancel);
    const std::string word = args.empty() ? "gui" : args[0];
    std::span<const std::string> rest;
    // The span points into args, so args must not change while the command runs. For {"server",
    // "--config", "x"} it holds the last two.
    if (!args.empty()) rest = std::span<const std::string>(args).subspan(1);
    CommandEnv env{ctx, *this, rest};
    bool found = false;
    for (const Command& c : CommandTable()) {
      if (c.name == word) {
        found = true;
        result = c.run(env);
        break;
      }
    }
    if (!found) result = base::Errorf("unknown command %q; use help", word);
  }
  cancel();
  return result;
}

base::Error RunSafely(const std::function<base::Error()>& fn) {
  try {
    return fn();
  } catch (...) {
    // The exception's type and text are dropped, so callers see just this fixed error.
    return ErrCommandCrashed;
  }
}

base::Error RunWithPresenter(std::vector<std::string> args, const Presenter& presenter) {
  Invocation inv{std::move(args), nullptr};
  // The guard is released after the failure was presented, on every way out.
  struct ReleaseGuard {
    // A reference, because close_guard is still empty here and is set during Run; a copy would
    // miss it.
    Invocation& inv;
    ~ReleaseGuard() {
      if (inv.close_guard) inv.close_guard();
    }
  } release{inv};
  base::Error err = RunSafely([&] { return inv.Run(); });
  if (err && presenter) presenter(err);
  return err;
}

void Present(const std::vector<std::string>& args, const base::Error& err) {
  // Flushing first keeps the command's own output ahead of the error when both streams share a
  // terminal.
  std::cout << std::flush;
  std::cerr << "Pellmora: " << err.Message() << "\n" << std::flush;
  ShowGUIError(args, err);
}

bool IsDesktopStart(const std::vector<std::string>& args) {
  // The empty() test must come first, as args[0] does not exist without arguments.
  return args.empty() || args[0] == "gui";
}

void ShowGUIError(const std::vector<std::string>& args, const base::Error& err) {
  if (!IsDesktopStart(args)) return;
  // The alert would need the very display the window could not open on.
  if (base::As<gfx::DisplayError>(err) != nullptr) return;
  const std::vector<std::string> argv = AlertArgv(err.Message());
  // With no alert command, the text on standard error is all the user gets.
  if (argv.empty()) return;
  RunTool(argv, kAlertLimit, kAlertGrace);
}

}  // namespace pellmora::cmd
