/*
 * Turns a state change into at most one notice, passes it on only while the window is hidden, and
 * decides from frame readings when a hidden window counts as shown again.
 */
#include "internal/client/desktop/shell.h"

namespace pellmora::desktop {

std::optional<Notice> TransitionNotice(const Transition& t) {
  // Tested before the phases, so going online is announced even when the phase stays the same, and
  // wins when both change.
  if (!t.was_online && t.online) return Notice{"房间已上线", "朋友现在可以从大厅加入了。"};
  // An empty old phase never equals a phase, so the first state goes on to the switch.
  if (t.phase == t.old_phase) return std::nullopt;
  switch (t.phase) {
    case app::Phase::kDisconnected:
      if (t.reconnect != app::Reconnect::kNone) {
        return Notice{"公网连接已断开", "朋友暂时无法加入。游戏仍在运行，正在自动恢复连接。"};
      }
      return Notice{"公网连接已断开", "朋友暂时无法加入。请在游戏内保存并退出，再重新开始转发。"};
    case app::Phase::kError:
      return Notice{"转发已停止", t.failure};
    case app::Phase::kStopped:
      // The first state seen is no end of a run the player watched.
      if (!t.old_phase) return std::nullopt;
      return Notice{"转发已停止", "游戏已退出，公网端口已释放。"};
    case app::Phase::kIdle:
    case app::Phase::kConnecting:
    case app::Phase::kSteam:
    case app::Phase::kPreparing:
    case app::Phase::kReady:
    case app::Phase::kForwarding:
    case app::Phase::kStopping:
      return std::nullopt;
  }
  return std::nullopt;
}

void NotifyTransition(Shell* shell, bool hidden, bool closing, const Transition& t) {
  if (!shell || !hidden || closing) return;
  if (std::optional<Notice> n = TransitionNotice(t)) shell->Notify(n->title, n->body);
}

void HiddenTracker::Frame(bool focused, bool visible) {
  if (!hidden_) return;
  // After a hide, focused frames change nothing until one reading is unfocused or invisible; the
  // next focused, visible one ends hiding.
  if (!focused || !visible) {
    away_seen_ = true;
    return;
  }
  if (away_seen_) hidden_ = false;
}

}  // namespace pellmora::desktop
