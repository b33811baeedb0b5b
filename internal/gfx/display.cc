#include "internal/gfx/display.h"

#if defined(__linux__)
#include <wayland-client.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#endif

namespace pellmora::gfx {

#if defined(__linux__)
namespace {

// One display server to ask: the window library's driver name and how to ask it.
struct Candidate {
  std::string driver;
  std::string label;  // "the X server of DISPLAY \":0\"" and the like, for the failure texts
  std::function<std::string()> ask;  // empty text: it answered; otherwise why not
};

std::string AskX11(const std::string& name) {
  int screen = 0;
  // Connecting includes the server's setup answer, so a server that never answers blocks here.
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen);
  const int err = xcb_connection_has_error(c);
  xcb_disconnect(c);
  const std::string quoted = base::Sprintf("%q", name);
  switch (err) {
    case 0:
      return {};
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "DISPLAY " + quoted + " is not a display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "DISPLAY " + quoted + " names a screen its X server does not have";
    case XCB_CONN_ERROR:
      return "cannot connect to the X server of DISPLAY " + quoted;
    default:
      return "the X server of DISPLAY " + quoted + " closed the connection";
  }
}

std::string AskWayland(const std::string& name) {
  const std::string quoted = base::Sprintf("%q", name);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Checked here: the library would print its own complaint on standard error.
  if (name.front() != '/' && (runtime == nullptr || *runtime == '\0')) {
    return "WAYLAND_DISPLAY " + quoted + " needs XDG_RUNTIME_DIR, which is not set";
  }
  wl_display* d = wl_display_connect(name.c_str());
  if (d == nullptr) {
    return "no Wayland compositor at WAYLAND_DISPLAY " + quoted + ": " + base::ErrnoText(errno);
  }
  const int rc = wl_display_roundtrip(d);
  wl_display_disconnect(d);
  if (rc < 0)
    return "the Wayland compositor of WAYLAND_DISPLAY " + quoted + " closed the connection";
  return {};
}

std::string LimitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace

base::Result<std::string> ReachDisplay(const base::Context& ctx, std::chrono::milliseconds limit) {
  std::vector<Candidate> candidates;
  if (const char* x = std::getenv("DISPLAY"); x != nullptr && *x != '\0') {
    const std::string name = x;
    candidates.push_back({"x11", "the X server of DISPLAY " + base::Sprintf("%q", name),
                          [name] { return AskX11(name); }});
  }
  if (const char* w = std::getenv("WAYLAND_DISPLAY"); w != nullptr && *w != '\0') {
    const std::string name = w;
    candidates.push_back({"wayland",
                          "the Wayland compositor of WAYLAND_DISPLAY " + base::Sprintf("%q", name),
                          [name] { return AskWayland(name); }});
  }
  if (candidates.empty()) return base::MakeError<DisplayError>("no display");
  if (ctx.Done()) return ctx.Err();

  // Every server is asked at once on a thread of its own; one that never answers keeps its thread.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<std::string>> answers;  // guarded by mu
  };
  auto shared = std::make_shared<Shared>();
  shared->answers.resize(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    std::thread([shared, i, ask = candidates[i].ask] {
      std::string answer = ask();
      std::lock_guard lock(shared->mu);
      shared->answers[i] = std::move(answer);
      shared->cv.notify_all();
    }).detach();
  }
  base::DoneRegistration on_done = ctx.OnDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->cv.notify_all();
  });

  // The first server in order that answers wins; the others' failures only matter when none does.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string causes;
  std::unique_lock lock(shared->mu);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool answered =
        shared->cv.wait_until(lock, deadline, [&] { return shared->answers[i] || ctx.Done(); });
    if (ctx.Done()) return ctx.Err();
    const std::string cause =
        answered ? *shared->answers[i]
                 : candidates[i].label + " did not answer within " + LimitText(limit);
    if (cause.empty()) return candidates[i].driver;
    causes += (causes.empty() ? "" : "; ") + cause;
  }
  return base::MakeError<DisplayError>(causes);
}

#else

base::Result<std::string> ReachDisplay(const base::Context& ctx, std::chrono::milliseconds) {
  if (ctx.Done()) return ctx.Err();
  return std::string();
}

#endif

}  // namespace pellmora::gfx
