/*
 * Pins the wording shown for a page state, plus the arithmetic behind the rate chart, with tables
 * of inputs and expected results. In the page test each row's setup changes a new Model, and
 * status, chip, hero, step and main button are then read from that same model, so a row fixes
 * which texts appear together. Ready prepares an idle page; rows in the middle of a run then
 * replace the whole state with one from Running or Hosting. The other tests call ShortFailure,
 * NiceCeil, PlanLabel and ChartPoints directly, without a model.
 */
#include <gtest/gtest.h>

#include <functional>

#include "internal/client/desktop/fake_controller_test_util.h"
#include "internal/client/desktop/ui.h"

namespace pellmora::desktop {
namespace {

const Time kT0 = Time{} + std::chrono::seconds(1'800'000'000);

// Sets the account fields as well, because rows assign the result to g.state and so lose what
// Ready put there. The hosting flag and the active ports stay at their defaults; Hosting adds
// them.
app::State Running(app::Phase phase) {
  app::State s;
  s.running = true;
  s.phase = phase;
  s.started_at = kT0;
  s.public_ip = "203.0.113.7";
  s.ports = {10999, 10998};
  s.account.logged_in = true;
  s.account.service_ready = true;
  return s;
}

// The online texts need both the flag and an active port: the row that sets hosting alone still
// expects the waiting texts. One active port out of the two in ports is enough.
app::State Hosting() {
  app::State s = Running(app::Phase::kForwarding);
  s.hosting = true;
  s.active_ports = {10999};
  return s;
}

struct PageCase {
  std::string name;
  std::function<void(Model&)> setup;
  std::string status;
  Tone tone;
  std::string chip;
  std::string title, subtitle;
  StepPosition step;
  std::string main;
};

// Logged in, configuration loaded and usable: the usual idle page.
void Ready(Model& g) {
  g.configuration_loaded = true;
  g.configured = true;
  g.state.account.logged_in = true;
  g.state.account.service_ready = true;
  g.state.phase = app::Phase::kIdle;
}

TEST(PageTextTest, StatusChipHeroStepsAndMainButton) {
  const std::vector<PageCase> cases = {
      {"configuration not loaded",
       [](Model& g) {},
       "读取配置中",
       Tone::kMuted,
       "读取配置",
       "一键公网开房",
       "自动启动 Steam 和饥荒",
       {0, false},
       "开始转发"},
      {"logged out",
       [](Model& g) { g.configuration_loaded = true; },
       "未登录",
       Tone::kMuted,
       "未登录",
       "登录后开始",
       "使用 corvyn 账号，一次授权长期有效",
       {0, true},
       "登录"},
      {"login expired",
       [](Model& g) {
         g.configuration_loaded = true;
         g.state.account.expired = true;
       },
       "登录已失效，请重新登录",
       Tone::kDanger,
       "需要处理",
       "登录后开始",
       "使用 corvyn 账号，一次授权长期有效",
       {0, true},
       "登录"},
      {"idle",
       Ready,
       "准备就绪",
       Tone::kInk,
       "就绪",
       "一键公网开房",
       "自动启动 Steam 和饥荒",
       {1, false},
       "开始转发"},
      {"game detected",
       [](Model& g) {
         Ready(g);
         g.state.game_detected = true;
       },
       "请先退出已打开的饥荒",
       Tone::kDanger,
       "需要处理",
       "请先关闭饥荒",
       "需由本软件启动游戏",
       {1, false},
       "开始转发"},
      {"not configured with service",
       [](Model& g) {
         Ready(g);
         // With the service ready, a missing configuration is put down to the game; the next row
         // clears service_ready too and gets the text about the relay service instead.
         g.configured = false;
       },
       "未找到游戏，请检查安装",
       Tone::kDanger,
       "需要处理",
       "未找到游戏，请检查安装",
       "处理后可重试",
       {1, false},
       "开始转发"},
      {"not configured without service",
       [](Model& g) {
         Ready(g);
         g.configured = false;
         g.state.account.service_ready = false;
       },
       "客户端缺少中转服务配置",
       Tone::kDanger,
       "需要处理",
       "客户端缺少中转服务配置",
       "处理后可重试",
       {1, false},
       "开始转发"},
      {"failed start",
       [](Model& g) {
         Ready(g);
         g.action_error = "连接超时";
       },
       "连接超时",
       Tone::kDanger,
       "需要处理",
       "连接超时",
       "处理后可重试",
       {1, false},
       "开始转发"},
      {"stopped",
       [](Model& g) {
         Ready(g);
         g.state.phase = app::Phase::kStopped;
       },
       "转发已停止",
       Tone::kMuted,
       "就绪",
       "一键公网开房",
       "自动启动 Steam 和饥荒",
       {1, false},
       "开始转发"},
      {"error phase after the run",
       [](Model& g) {
         Ready(g);
         // The run is over here, so the shortened message also takes the hero title; the error row
         // with running set keeps the hero about creating a room.
         g.state.phase = app::Phase::kError;
         g.state.message = "Steam did not start: timeout";
       },
       "Steam 未就绪，请手动打开后重试",
       Tone::kDanger,
       "需要处理",
       "Steam 未就绪，请手动打开后重试",
       "处理后可重试",
       {1, false},
       "开始转发"},
      {"busy start",
       [](Model& g) {
         Ready(g);
         g.busy = Busy::kStart;
       },
       "正在启动",
       Tone::kAccent,
       "启动中",
       "一键公网开房",
       "自动启动 Steam 和饥荒",
       {1, false},
       "启动中…"},
      {"busy logout",
       [](Model& g) {
         Ready(g);
         g.busy = Busy::kLogout;
       },
       "正在退出登录",
       Tone::kMuted,
       "就绪",
       "一键公网开房",
       "自动启动 Steam 和饥荒",
       {1, false},
       "开始转发"},
      {"busy stop",
       [](Model& g) {
         Ready(g);
         // The pending stop outranks the online room: the expected texts equal those of the next
         // row, where the phase itself is stopping and nothing is busy.
         g.state = Hosting();
         g.busy = Busy::kStop;
       },
       "正在停止并清理",
       Tone::kMuted,
       "正在停止",
       "正在停止…",
       "游戏有 20 秒保存时间",
       {3, true},
       "停止中…"},
      {"phase stopping",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kStopping);
       },
       "正在停止并清理",
       Tone::kMuted,
       "正在停止",
       "正在停止…",
       "游戏有 20 秒保存时间",
       {3, true},
       "停止中…"},
      {"closing",
       [](Model& g) {
         Ready(g);
         g.state = Hosting();
         g.closing = true;
       },
       "正在退出并清理",
       Tone::kMuted,
       "正在退出",
       "正在退出…",
       "",
       {3, true},
       "停止"},
      {"steam",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kSteam);
       },
       "启动 Steam",
       Tone::kAccent,
       "启动中",
       "正在启动 Steam…",
       "",
       {1, true},
       "停止"},
      {"connecting",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kConnecting);
       },
       "连接中继",
       Tone::kAccent,
       "启动中",
       "正在连接中转…",
       "",
       {1, true},
       "停止"},
      {"preparing",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kPreparing);
       },
       "准备游戏",
       Tone::kAccent,
       "启动中",
       "正在准备游戏…",
       "首次需要稍等片刻",
       {2, true},
       "停止"},
      {"ready",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kReady);
       },
       "等待开房",
       Tone::kAccent,
       "等待开房",
       "已接管 · 请创建房间",
       "游戏内：创建世界 → 生成世界",
       {3, true},
       "停止"},
      {"forwarding without listening ports",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kForwarding);
         // Without an active port the status and hero match the ready phase, but the chip does
         // not: it says starting, not waiting for a room.
         g.state.hosting = true;
       },
       "等待开房",
       Tone::kAccent,
       "启动中",
       "已接管 · 请创建房间",
       "游戏内：创建世界 → 生成世界",
       {3, true},
       "停止"},
      {"forwarding",
       [](Model& g) {
         Ready(g);
         g.state = Hosting();
       },
       "正在转发",
       Tone::kSuccess,
       "房间在线",
       "流量转发中",
       "朋友在大厅搜索房间名即可加入",
       {5, false},
       "停止"},
      {"degraded monitor",
       [](Model& g) {
         Ready(g);
         g.state = Hosting();
         g.state.monitor_degraded = true;
       },
       "开房状态暂不可用",
       Tone::kMuted,
       "启动中",
       "已接管 · 请创建房间",
       "游戏内：创建世界 → 生成世界",
       {3, true},
       "停止"},
      {"running error phase ignores an old start failure",
       [](Model& g) {
         Ready(g);
         // The two failures lead to different texts, so the expected status shows which one was
         // used: the refused dial from message, not the timeout from action_error.
         g.state = Running(app::Phase::kError);
         g.state.message = "dial relay: connection refused";
         g.action_error = "连接超时";
       },
       "无法连接中继",
       Tone::kDanger,
       "需要处理",
       "已接管 · 请创建房间",
       "游戏内：创建世界 → 生成世界",
       {3, true},
       "停止"},
      {"disconnected retrying",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kDisconnected);
         g.state.reconnect = app::Reconnect::kRetrying;
       },
       "公网连接已断开",
       Tone::kDanger,
       "已断线",
       "正在自动重连…",
       "游戏仍在运行，恢复后朋友即可重新加入",
       {1, false},
       "停止"},
      {"disconnected awaiting the world",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kDisconnected);
         g.state.reconnect = app::Reconnect::kAwaitWorld;
       },
       "公网连接已断开",
       Tone::kDanger,
       "已断线",
       "房间关闭过久，端口已释放",
       "再次「创建世界」后自动恢复公网连接",
       {1, false},
       "停止"},
      {"disconnected for good",
       [](Model& g) {
         Ready(g);
         g.state = Running(app::Phase::kDisconnected);
       },
       "公网连接已断开",
       Tone::kDanger,
       "已断线",
       "公网连接已断开",
       "游戏仍在运行：请在游戏内保存并退出，再重新开始",
       {1, false},
       "停止"},
      {"unknown running phase",
       [](Model& g) {
         Ready(g);
         // Running with an idle phase: the status follows the phase, while chip, hero, step and
         // button follow the running flag.
         g.state = Running(app::Phase::kIdle);
       },
       "准备就绪",
       Tone::kInk,
       "启动中",
       "已接管 · 请创建房间",
       "游戏内：创建世界 → 生成世界",
       {3, true},
       "停止"},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model g;
    c.setup(g);
    const StatusLine st = g.StatusText();
    EXPECT_EQ(st.text, c.status);
    EXPECT_EQ(st.tone, c.tone);
    // The chip text takes the tone as an argument, so it has to get the one StatusText returned
    // for this same model.
    EXPECT_EQ(g.ChipText(st.tone), c.chip);
    EXPECT_EQ(g.HeroText(), std::make_pair(c.title, c.subtitle));
    EXPECT_EQ(g.StepIndex(), c.step);
    EXPECT_EQ(g.MainLabel(), c.main);
  }
}

TEST(ShortFailureTest, FirstMatchingRuleWins) {
  std::string han40, han41;
  // Forty characters after the prefix come back whole; the forty-first in han41 turns the answer
  // into the general failure text.
  for (int i = 0; i < 40; ++i) han40 += "节";
  han41 = han40 + "点";
  // Several inputs fit more than one rule and so fix the order: "token rejected by relay" gives
  // the authentication text, not the relay one. Letter case matters for some rules only: "steam
  // start: timeout" misses the Steam text and gets the timeout one, while "bad FINGERPRINT" still
  // matches. Empty input ends at the general text.
  const struct {
    std::string in, want;
  } cases[] = {
      {"申请中转节点失败：账号额度已用完", "账号额度已用完"},
      {"申请中转节点失败：" + han40, han40},
      {"申请中转节点失败：" + han41, "无法启动转发"},
      {"申请中转节点失败：relay dial timeout", "连接超时"},
      {"申请中转节点失败：coordinator said 503", "无法启动转发"},
      {"申请中转节点失败：relay refused", "无法连接中继"},
      {"prepare copy: unsupported or unverified DST build", "饥荒已更新，请更新 Pellmora"},
      {"Steam start: timeout after 60s", "Steam 未就绪，请手动打开后重试"},
      {"steam start: timeout", "连接超时"},
      {"登录已失效，请重新登录 corvyn", "登录已失效，请重新登录"},
      {"无法连接账号服务：dial tcp", "账号服务暂时不可用"},
      {"game Already Running", "请先退出已运行的饥荒"},
      {"游戏未在宽限内退出，已强制关闭", "游戏已强制关闭，请检查存档"},
      {"已强制清理游戏进程", "游戏已强制关闭，请检查存档"},
      {"Cleanup: process group alive", "游戏清理未完成，请检查游戏"},
      {"terminate owned process: busy", "游戏清理未完成，请检查游戏"},
      {"invalid game_dir", "未找到游戏，请检查安装"},
      {"Game executable not found", "未找到游戏，请检查安装"},
      {"no game directory", "未找到游戏，请检查安装"},
      {"公网连接已断开", "连接已断开，可重新启动"},
      {"relay certificate mismatch", "连接认证失败"},
      {"bad FINGERPRINT", "连接认证失败"},
      {"token rejected by relay", "连接认证失败"},
      {"authentication failed", "连接认证失败"},
      {"context deadline exceeded", "连接超时"},
      {"dial udp: refused", "无法连接中继"},
      {"", "无法启动转发"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortFailure(c.in), c.want) << c.in;
  }
}

TEST(ChartMathTest, NiceCeilAndPlanLabel) {
  const struct {
    // A value on a step stays there and one above it goes to the next: 5.5 * 1024 becomes 10 *
    // 1024. 1.1e6 is about 1074 * 1024, so it goes to 2000 * 1024. Zero still yields a scale of
    // 1024.
    double v, want;
  } scales[] = {
      {0, 1024},
      {1024, 1024},
      {1025, 2048},
      {1.1e6, 2000 * 1024.0},
      {5 * 1024, 5 * 1024},
      {5.5 * 1024, 10 * 1024},
      {10 * 1024, 10 * 1024},
      {10.5 * 1024, 20 * 1024},
  };
  for (const auto& c : scales) EXPECT_EQ(NiceCeil(c.v), c.want) << c.v;

  // A rate of 0 or below is left out, and so is the name of an unknown plan. Megabit rates are
  // rounded to one decimal without a trailing zero: 1050 gives 1.1, 2000 gives 2.
  const struct {
    std::string plan;
    int64_t kbps;
    std::string want;
  } plans[] = {
      {"pro", 20000, "专业版 20 Mbps"},  {"free", 512, "免费版 512 kbps"},
      {"free", 1500, "免费版 1.5 Mbps"}, {"", 0, ""},
      {"team", 2000, "2 Mbps"},          {"pro", -5, "专业版"},
      {"free", 1050, "免费版 1.1 Mbps"},
  };
  for (const auto& c : plans) EXPECT_EQ(PlanLabel(c.plan, c.kbps), c.want) << c.plan << c.kbps;
}

TEST(ChartMathTest, PointsInterpolateTheLeftEdgeAndSkipOlderSamples) {
  // The plot spans x 20 to 620 and y 100 to 200, with zero at the bottom. The 60-second window up
  // to end gives 10 pixels a second.
  const PlotArea a{20, 100, 600, 100};
  const Time end = kT0 + std::chrono::seconds(100);
  // 50 s before the window start, 30 s before, then 20 s after it: the left edge lies between the
  // second and third sample.
  const std::vector<RateSample> samples = {
      {kT0 - std::chrono::seconds(10), 9000, 0},
      {kT0 + std::chrono::seconds(30), 1000, 0},
      {kT0 + std::chrono::seconds(60), 4000, 0},
      {kT0 + std::chrono::seconds(100), 8000, 0},
  };
  // The false argument picks the first rate of a sample. With 8000 as the top of the scale, 4000
  // lands at 200 - 100 * 4000 / 8000 = 150.
  const std::vector<ChartPoint> in = ChartPoints(samples, end, false, a, 8000);
  // One edge point plus the two samples inside the window; the assertion stops the test before the
  // indexing below could read past the end.
  ASSERT_EQ(in.size(), 3u);
  // start = kT0 + 40 s: 1000 + 10/30 * 3000 = 2000 -> a quarter of the scale.
  EXPECT_FLOAT_EQ(in[0].x, 20);
  EXPECT_FLOAT_EQ(in[0].y, 175);
  EXPECT_FLOAT_EQ(in[1].x, 20 + 20 * 10);
  EXPECT_FLOAT_EQ(in[1].y, 150);
  EXPECT_FLOAT_EQ(in[2].x, 620);
  EXPECT_FLOAT_EQ(in[2].y, 100);
  // Values above the scale or below zero are clamped to the plot.
  const std::vector<RateSample> wild = {{end - std::chrono::seconds(5), 1e9, -5}, {end, -1, 1e9}};
  const std::vector<ChartPoint> w = ChartPoints(wild, end, false, a, 8000);
  ASSERT_EQ(w.size(), 2u);  // the first sample is inside the window: no edge point
  // The second rates are extreme the other way round, so reading the wrong series would swap these
  // two heights.
  EXPECT_FLOAT_EQ(w[0].y, 100);
  EXPECT_FLOAT_EQ(w[1].y, 200);
}

}  // namespace
}  // namespace pellmora::desktop
