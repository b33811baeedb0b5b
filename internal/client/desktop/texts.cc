// The words of the page, derived from the applied state and the window's flags by fixed rules,
// and the chart's numbers.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "internal/base/utf8.h"
#include "internal/client/app/version.h"
#include "internal/client/desktop/flow_text.h"
#include "internal/client/desktop/login_flow.h"
#include "internal/client/desktop/model.h"

namespace pellmora::desktop {

namespace {

// Changes ASCII letters only, so the bytes of UTF-8 Chinese text pass through intact and can still
// be matched afterwards.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// The first matching fragment decides, so the order of the tests is part of the result: "relay
// dial timeout" gives 连接超时 because timeout is tested before relay. Text that matches nothing gets
// the general line at the end.
std::string ShortFailure(const std::string& text) {
  static const std::string kRelayPrefix = "申请中转节点失败：";
  if (text.rfind(kRelayPrefix, 0) == 0) {
    const std::string rest = text.substr(kRelayPrefix.size());
    // The reason after the prefix is shown as it is only when it has Chinese characters and at
    // most 40 characters; otherwise the whole text, prefix included, goes through the rules below.
    if (HasHanzi(rest) && CharCount(rest) <= 40) return rest;
  }
  const std::string l = Lower(text);
  if (Has(l, "unsupported or unverified dst build")) return "饥荒已更新，请更新 Pellmora";
  // Matched against the original text, so a lowercase "steam", for example inside a path, does not
  // count.
  if (Has(text, "Steam")) return "Steam 未就绪，请手动打开后重试";
  if (Has(text, "登录已失效")) return "登录已失效，请重新登录";
  if (Has(text, "账号服务")) return "账号服务暂时不可用";
  if (Has(l, "already running")) return "请先退出已运行的饥荒";
  if (Has(l, "强制清理") || Has(l, "强制关闭")) return "游戏已强制关闭，请检查存档";
  if (Has(l, "cleanup") || Has(l, "terminate owned")) return "游戏清理未完成，请检查游戏";
  if (Has(l, "game_dir") || Has(l, "game executable not found") || Has(l, "game directory")) {
    return "未找到游戏，请检查安装";
  }
  if (Has(l, "公网连接已断开")) return "连接已断开，可重新启动";
  if (Has(l, "certificate") || Has(l, "fingerprint") || Has(l, "authentication") ||
      Has(l, "token")) {
    return "连接认证失败";
  }
  if (Has(l, "timeout") || Has(l, "deadline")) return "连接超时";
  if (Has(l, "relay") || Has(l, "dial")) return "无法连接中继";
  return "无法启动转发";
}

// Goes by active ports, not by the phase. Closing or a pending stop turns it false at once, even
// while the applied state still lists ports.
bool Model::Forwarding() const {
  return !closing && busy != Busy::kStop && !ActivePorts(state).empty();
}

bool Model::RoomSessionActive() const { return Forwarding() && MasterListening(state); }

// A pending start counts before state.running turns true, and a pending stop ends the session
// before it turns false, so the answer follows the click without waiting for a new state.
bool Model::SessionActive() const {
  return busy != Busy::kStop && state.phase != app::Phase::kStopping &&
         (state.running || busy == Busy::kStart);
}

bool Model::UpdateModal() const { return desktop::UpdateModal(update, View()); }

std::string Model::UpdateNotice() const { return desktop::UpdateNotice(update, View()); }

// The first match wins. Closing and pending actions outrank the applied state, and account or
// setup problems are considered only while nothing runs, so an expired login does not hide a live
// session's status.
StatusLine Model::StatusText() const {
  const app::State& s = state;
  if (closing) return {"正在退出并清理", Tone::kMuted};
  if (busy == Busy::kStop || s.phase == app::Phase::kStopping)
    return {"正在停止并清理", Tone::kMuted};
  if (busy == Busy::kStart) return {"正在启动", Tone::kAccent};
  if (busy == Busy::kLogout) return {"正在退出登录", Tone::kMuted};
  if (!s.running) {
    if (!configuration_loaded) return {"读取配置中", Tone::kMuted};
    if (s.account.expired && !s.account.logged_in) return {"登录已失效，请重新登录", Tone::kDanger};
    if (!s.account.logged_in) return {"未登录", Tone::kMuted};
    if (s.game_detected) return {"请先退出已打开的饥荒", Tone::kDanger};
    if (!configured) {
      if (s.account.service_ready) return {"未找到游戏，请检查安装", Tone::kDanger};
      return {"客户端缺少中转服务配置", Tone::kDanger};
    }
    // When there is no action error, control falls through to the phase rules, so a session that
    // ended in kError or kStopped still gets its own text.
    if (!action_error.empty()) return {action_error, Tone::kDanger};
  }
  if (s.phase == app::Phase::kDisconnected) return {"公网连接已断开", Tone::kDanger};
  if (s.monitor_degraded) return {"开房状态暂不可用", Tone::kMuted};
  if (s.phase == app::Phase::kError) return {ShortFailure(s.message), Tone::kDanger};
  if (s.phase == app::Phase::kReady) return {"等待开房", Tone::kAccent};
  if (s.phase == app::Phase::kSteam) return {"启动 Steam", Tone::kAccent};
  if (s.phase == app::Phase::kStopped) return {"转发已停止", Tone::kMuted};
  if (s.phase == app::Phase::kConnecting) return {"连接中继", Tone::kAccent};
  if (s.phase == app::Phase::kPreparing) return {"准备游戏", Tone::kAccent};
  if (s.phase == app::Phase::kForwarding) {
    // The phase alone is not enough: kForwarding without active ports still reads as waiting for a
    // room.
    return Forwarding() ? StatusLine{"正在转发", Tone::kSuccess}
                        : StatusLine{"等待开房", Tone::kAccent};
  }
  return {"准备就绪", Tone::kInk};
}

std::string Model::ChipText(Tone tone) const {
  if (closing) return "正在退出";
  if (busy == Busy::kStop || state.phase == app::Phase::kStopping) return "正在停止";
  if (Forwarding()) return "房间在线";
  if (state.running && state.phase == app::Phase::kDisconnected) return "已断线";
  // Placed before the running checks, so a running session in kError shows 需要处理 and not 启动中.
  if (tone == Tone::kDanger) return "需要处理";
  if (state.running && state.phase == app::Phase::kReady) return "等待开房";
  if (state.running) return "启动中";
  if (busy == Busy::kStart) return "启动中";
  if (NeedsLogin()) return "未登录";
  if (configuration_loaded) return "就绪";
  return "读取配置";
}

std::pair<std::string, std::string> Model::HeroText() const {
  const app::State& s = state;
  if (closing) return {"正在退出…", ""};
  if (busy == Busy::kStop || s.phase == app::Phase::kStopping) {
    return {"正在停止…", base::Sprintf("游戏有 %d 秒保存时间", kSaveGrace)};
  }
  if (!s.running) {
    if (NeedsLogin()) return {"登录后开始", "使用 corvyn 账号，一次授权长期有效"};
    if (s.game_detected) return {"请先关闭饥荒", "需由本软件启动游戏"};
    // Danger texts are taken from StatusText so both places name the same problem; other tones
    // fall through to the invitation to start.
    const StatusLine st = StatusText();
    if (st.tone == Tone::kDanger) return {st.text, "处理后可重试"};
    return {"一键公网开房", "自动启动 Steam 和饥荒"};
  }
  if (s.phase == app::Phase::kDisconnected) {
    switch (s.reconnect) {
      case app::Reconnect::kRetrying:
        return {"正在自动重连…", "游戏仍在运行，恢复后朋友即可重新加入"};
      case app::Reconnect::kAwaitWorld:
        return {"房间关闭过久，端口已释放", "再次「创建世界」后自动恢复公网连接"};
      // Nothing recovers by itself here, so the text after the switch tells the player to save,
      // quit and start again.
      case app::Reconnect::kNone:
        break;
    }
    return {"公网连接已断开", "游戏仍在运行：请在游戏内保存并退出，再重新开始"};
  }
  if (Forwarding()) return {"流量转发中", "朋友在大厅搜索房间名即可加入"};
  if (s.phase == app::Phase::kSteam) return {"正在启动 Steam…", ""};
  if (s.phase == app::Phase::kPreparing) return {"正在准备游戏…", "首次需要稍等片刻"};
  if (s.phase == app::Phase::kConnecting) return {"正在连接中转…", ""};
  return {"已接管 · 请创建房间", "游戏内：创建世界 → 生成世界"};
}

// Active ports are tested before the phase and give 5 whatever it says. Steam and connecting share
// 1, a disconnect falls back to 1 with the flag cleared, and remaining running phases such as
// kReady give 3.
StepPosition Model::StepIndex() const {
  if (!state.running) {
    if (NeedsLogin()) return {0, true};
    if (configuration_loaded) return {1, false};
    return {0, false};
  }
  if (Forwarding()) return {5, false};
  const app::Phase p = state.phase;
  if (p == app::Phase::kSteam || p == app::Phase::kConnecting) return {1, true};
  if (p == app::Phase::kPreparing) return {2, true};
  if (p == app::Phase::kDisconnected) return {1, false};
  return {3, true};
}

std::string Model::MainLabel() const {
  if (busy == Busy::kStart) return "启动中…";
  if (busy == Busy::kStop || state.phase == app::Phase::kStopping) return "停止中…";
  if (state.running) return "停止";
  // Until the configuration is loaded the label is 开始转发 even when logged out, so 登录 does not
  // appear too early.
  if (!configuration_loaded || LoggedIn()) return "开始转发";
  return "登录";
}

std::optional<lobby::Room> Model::CurrentRoom() const {
  // The answer expires: at now == rooms_until the room is already gone, and a default rooms_until
  // means there is no valid answer.
  if (RoomSessionActive() && rooms_until != Time{} && now < rooms_until && !rooms.empty()) {
    return rooms.front();
  }
  return std::nullopt;
}

std::string Model::FooterText() const {
  std::string text = SiteHost() + " · v" + std::string(app::kClientVersion);
  if (LoggedIn() && !state.account.public_id.empty()) text += " · " + state.account.public_id;
  return text;
}

// Rounds up to 1, 2, 5 or 10 times a power of ten, in units of 1024. For 300 * 1024, p is 100, the
// factors 1 and 2 are too small, and 5 gives 500 * 1024. Values up to 1024, zero and negatives
// included, give 1024, which also keeps them away from the logarithm.
double NiceCeil(double v) {
  const double k = v / 1024;
  if (k <= 1) return 1024;
  const double p = std::pow(10.0, std::floor(std::log10(k)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= k) return 1024 * m * p;
  }
  return 1024 * 10 * p;
}

// Whole megabits print without decimals: 5000 gives "5 Mbps", 500 gives "500 kbps" and 2500 gives
// "2.5 Mbps". An unknown plan or a rate of zero or less leaves its half empty.
std::string PlanLabel(const std::string& plan, int64_t kbps) {
  std::string name;
  if (plan == "free") name = "免费版";
  if (plan == "pro") name = "专业版";
  std::string rate;
  if (kbps > 0) {
    if (kbps % 1000 == 0) {
      rate = std::to_string(kbps / 1000) + " Mbps";
    } else if (kbps < 1000) {
      rate = std::to_string(kbps) + " kbps";
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f Mbps", static_cast<double>(kbps) / 1000);
      rate = buf;
    }
  }
  std::string out = name + " " + rate;
  // Trims the joining space when one half is empty; with both empty only that space is left and
  // the result is "".
  const size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  const size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

// Maps the 60 seconds before end onto the plot's width. Samples must be in ascending time order,
// because the left edge is worked out from the neighbour just before it.
std::vector<ChartPoint> ChartPoints(const std::vector<RateSample>& samples, Time end, bool sent,
                                    const PlotArea& a, double scale) {
  const Time start = end - std::chrono::seconds(60);
  auto value = [&](const RateSample& r) { return sent ? r.out : r.in; };
  auto point = [&](Time t, double v) {
    const double x = a.px + std::chrono::duration<double>(t - start).count() * a.pw / 60.0;
    // y grows downwards: zero lies at top + ph and scale at top. Values outside that range are
    // clamped to the edges, and scale must not be zero.
    const double y = a.top + a.ph - std::min(std::max(v / scale, 0.0), 1.0) * a.ph;
    return ChartPoint{static_cast<float>(x), static_cast<float>(y)};
  };
  std::vector<ChartPoint> out;
  for (size_t i = 0; i < samples.size(); ++i) {
    const RateSample& s = samples[i];
    if (s.at < start) continue;
    // Starts the line at the left edge by interpolating across it. With 100 taken 4 s before start
    // and 200 taken 6 s after, f is 0.4 and the edge value 140. The previous sample was skipped as
    // older than start, so the divisor is positive; without one, the line begins at the first
    // sample.
    if (out.empty() && i > 0 && s.at > start) {
      const RateSample& prev = samples[i - 1];
      const double f = std::chrono::duration<double>(start - prev.at).count() /
                       std::chrono::duration<double>(s.at - prev.at).count();
      out.push_back(point(start, value(prev) + f * (value(s) - value(prev))));
    }
    out.push_back(point(s.at, value(s)));
  }
  return out;
}

}  // namespace pellmora::desktop
