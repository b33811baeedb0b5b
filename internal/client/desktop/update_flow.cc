/*
 * Carries an update from the check to the restart, with its state held in one UpdateFlow value.
 * CheckUpdate and RunUpdate make the slow calls through UpdateHooks and do not touch the flow;
 * ApplyUpdateFound, ApplyUpdateProgress and ApplyUpdateDone bring their results into it.
 * PrepareUpdate has to set kDownloading before progress or an outcome arrives, because both are
 * ignored in other phases. UpdateModal, UpdateNotice and UpdateButtons derive what is visible from
 * the flow, and DrawUpdate paints it and reports a click without changing the flow.
 */
#include "internal/client/desktop/update_flow.h"

#include <algorithm>
#include <cmath>

#include "internal/base/context.h"
#include "internal/base/utf8.h"
#include "internal/client/app/version.h"
#include "internal/client/desktop/flow_text.h"
#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/shapes.h"
#include "internal/client/update/update.h"
#include "internal/shared/services/services.h"

namespace pellmora::desktop {

using toolkit::Box;
using toolkit::Button;
using toolkit::ButtonKind;
using toolkit::ButtonStyle;
using toolkit::Color;
using toolkit::FormatBytes;
using toolkit::Frame;
using toolkit::kAccent;
using toolkit::kAccentDark;
using toolkit::kControlGap;
using toolkit::kControlRadius;
using toolkit::kDanger;
using toolkit::kDialogInset;
using toolkit::kInk;
using toolkit::kLeadNudge;
using toolkit::kMuted;
using toolkit::kNeutralSoft;
using toolkit::kTextBody;
using toolkit::kTextButton;
using toolkit::kTextCaption;
using toolkit::kTextEmphasis;
using toolkit::kTextHeading;
using toolkit::kTextLabel;
using toolkit::kUpdateSize;
using toolkit::Painter;
using toolkit::Rect;
using toolkit::VisibleText;
namespace {

// The result is a view into the caller's bytes, so those must outlive it.
std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s, 0);
    if (!base::IsUnicodeSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  // Trailing: step back over continuation bytes to the last character's start.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    base::Rune r = base::DecodeRune(s, start);
    // The length test stops at a malformed tail. For a space followed by a stray 0x80, start steps
    // back to the space, which decodes to 1 byte of the 2 left, so nothing is removed rather than
    // the wrong byte.
    if (start + r.len != s.size() || !base::IsUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

}  // namespace

std::string UpdateFailure(const base::Error& err) {
  // Is also matches a wrapped cause, so an error with added context still gets this text. The
  // specific rules come before the Chinese-text rule, which would otherwise let a wrapped message
  // through as it stands.
  if (base::Is(err, update::ErrDownloadDigest) || base::Is(err, update::ErrDownloadSize)) {
    return "下载的更新包不完整或已损坏，请重试";
  }
  if (base::Is(err, base::ErrCanceled)) return "更新已取消";
  std::string text = err.Message();
  // Text that already has Chinese in it, such as the restart failure built in RunUpdate, is taken
  // as written for the player and kept whole, cause included. Anything else is replaced by the
  // general sentence.
  if (HasHanzi(text)) return text;
  return "更新失败，请稍后重试或从下载页安装";
}

std::string UpdatePage(const std::string& release_page) {
  if (!release_page.empty()) return release_page;
  return std::string(services::kUpdateWebsite) + "/download";
}

UpdateLayout UpdateLayoutFor(double w, double h) {
  // In a 780 x 640 window the panel is {130, 155, 520, 330}; the 28-pixel inset puts x at 158 and
  // right at 622. The notes then end at 391, 24 above the buttons at 415. The progress bar
  // overlaps the notes area, which works because no phase draws both.
  const Rect panel = toolkit::DialogRect(kUpdateSize, w, h);
  const double x = panel.x + kDialogInset, top = panel.y;
  const double right = panel.x + panel.w - kDialogInset;
  const Rect first{x, top + 260, 150, 44};
  return UpdateLayout{
      .panel = panel,
      .notes = {x, top + 96, right - x, 140},
      .first = first,
      .second = {first.x + first.w + kControlGap, first.y, 140, first.h},
      .third = {right - 104, first.y, 104, first.h},
      .progress = {x, top + 140, right - x, 14},
  };
}

bool ProgressGate::Pass(int64_t done, int64_t total) {
  // Guards the division below. last_ stays unset, so the first call with a known size still
  // passes.
  if (total <= 0) return false;
  // A ratio past 100 % or below 0 is still a percentage to compare, never a division fault.
  const int64_t percent = static_cast<int64_t>(static_cast<__int128>(done) * 100 / total);
  // Compares for a change, not for growth, so a percentage that falls is passed on too.
  if (last_ && *last_ == percent) return false;
  last_ = percent;
  return true;
}

std::vector<std::string> WrapLines(std::string_view text, double width, double size,
                                   const TextWidth& measure, size_t max_lines) {
  // First turns each "\r\n" into "\n", so the loop below has one separator to look for. A '\r'
  // standing alone is copied and left to VisibleText.
  std::string joined;
  joined.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    joined += text[i];
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (lines.size() < max_lines) {
    size_t end = joined.find('\n', start);
    std::string_view piece = std::string_view(joined).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    const std::string visible = VisibleText(piece);
    // An empty piece has no characters for the inner loop to place, so its blank line is added
    // here. Text ending in "\n" has an empty last piece and therefore gives a blank last line.
    if (visible.empty()) lines.emplace_back();
    // Lines are measured in characters but cut in bytes; cutting only at these offsets keeps a
    // multibyte character whole.
    std::vector<size_t> ends;  // byte offset after each character
    for (size_t i = 0; i < visible.size();) {
      i += base::DecodeRune(visible, i).len;
      ends.push_back(i);
    }
    size_t first = 0;  // characters already placed
    while (first < ends.size() && lines.size() < max_lines) {
      const size_t from = first == 0 ? 0 : ends[first - 1];
      const size_t left = ends.size() - first;
      // Tests the next n characters after those placed. n must lie in 1..left, or the index into
      // ends leaves the vector.
      auto fits = [&](size_t n) {
        return measure(visible.substr(from, ends[first + n - 1] - from), size) <= width;
      };
      // Widths grow with the prefix: gallop to a prefix that does not fit, then bisect, so a
      // line costs measures of about its own length rather than of the whole rest.
      size_t lo = 1, hi = 2;
      // With 25 characters left and room for 10, prefixes of 2, 4 and 8 fit and 16 does not, so lo
      // is 8 and hi becomes 15. Bisecting tries 12 (too wide), 10 (fits) and 11 (too wide) and
      // ends at 10.
      while (hi <= left && fits(hi)) {
        lo = hi;
        hi *= 2;
      }
      // hi has either failed or run past the rest, so the answer is below it. The min matters when
      // it ran past: with 5 left, hi stops at 8 and 7 would still be too many.
      hi = std::min(hi - 1, left);
      while (lo < hi) {
        // Rounds up so that the range shrinks each time; with lo 4 and hi 5, rounding down would
        // give 4 again and never end.
        size_t mid = (lo + hi + 1) / 2;
        if (fits(mid)) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      // lo starts at 1 without being measured, so a character wider than the line is still placed
      // and first moves on in each round.
      lines.push_back(visible.substr(from, ends[first + lo - 1] - from));
      first += lo;
    }
    // Must come before the next step: npos + 1 wraps to 0 and would start over at the beginning of
    // the text.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> WrappedLines(
    std::string_view text, int n, double width, double size, const TextWidth& measure,
    const std::function<std::string(std::string_view, double, double)>& ellipsis) {
  // A negative n would become a huge limit once cast to size_t.
  n = std::max(n, 0);
  // One line more than allowed is enough to learn that text is left over, without wrapping all of
  // a long text.
  std::vector<std::string> lines =
      WrapLines(text, width, size, measure, static_cast<size_t>(n) + 1);
  if (lines.size() > static_cast<size_t>(n)) {
    lines.resize(n);
    // With room for 4 characters, a last line "6666" becomes "6666…" and is shortened to "666…".
    // The test on n protects back(), which must not be called on an empty vector.
    if (n > 0) lines.back() = ellipsis(lines.back() + "…", width, size);
  }
  return lines;
}

UpdateHooks DefaultUpdateHooks() { return UpdateHooksFor(std::string(services::kUpdateURL)); }

// The lambda keeps its own copy of base_url because the hook runs after this function has
// returned.
UpdateHooks UpdateHooksFor(std::string base_url) {
  return UpdateHooks{
      .check_for_update =
          [base_url](const base::Context& ctx) {
            return update::Check(ctx, base_url, app::kClientVersion, update::kBuildOS,
                                 update::kBuildArch);
          },
      .apply_update = update::Apply,
      .relaunch = update::RelaunchSelf,
      .self_update_supported = update::CanApply,
  };
}

std::optional<update::Info> CheckUpdate(const base::Context& ctx, const UpdateHooks& hooks,
                                        const std::function<void(const std::string&)>& log) {
  base::Result<update::Info> info = hooks.check_for_update(ctx);
  if (!info.ok()) {
    // log may be an empty function, and calling one would throw.
    if (!ctx.Err() && log) log(base::Sprintf("desktop update check failed: %v", info.error()));
    return std::nullopt;
  }
  if (!update::Newer(info->version, app::kClientVersion)) return std::nullopt;
  return *info;
}

base::Error RunUpdate(const base::Context& ctx, const UpdateHooks& hooks, const update::Info& info,
                      const ProgressFunc& progress) {
  // A new gate for each run lets a retry report 0 % again even if the failed run stopped there.
  ProgressGate gate;
  base::Error err = hooks.apply_update(
      ctx,
      [&](int64_t done, int64_t total) {
        // progress is called without a test for empty, so the caller has to supply one.
        if (gate.Pass(done, total)) progress(done, total);
      },
      info);
  // A failed install returns here, so the client is not restarted.
  if (err) return err;
  if (base::Error r = hooks.relaunch()) {
    // %w keeps the cause reachable for base::Is, and the Chinese lead-in is what lets
    // UpdateFailure show the text unchanged.
    return base::Errorf("新版本已安装，但无法自动重启，请手动打开 Pellmora：%w", r);
  }
  return {};
}

bool UpdateModal(const std::optional<UpdateFlow>& u, const UpdateView& v) {
  if (!u) return false;
  switch (u->phase) {
    case UpdatePhase::kError:
    case UpdatePhase::kDownloading:
      // An install under way or failed stays on screen even if a session runs; unlike kAvailable,
      // these phases ignore running, busy and dismissed.
      return !v.closing;
    case UpdatePhase::kRestarting:
      // The restart itself closes the window, so closing must not hide this phase.
      return true;
    case UpdatePhase::kAvailable:
      break;
  }
  // required outranks dismissed: a required dialog comes back as soon as the window is idle again.
  return !v.closing && !v.running && !v.busy && (u->required || !u->dismissed);
}

std::string UpdateNotice(const std::optional<UpdateFlow>& u, const UpdateView& v) {
  if (!u || UpdateModal(u, v)) return "";
  if (v.running) return "发现新版本 " + u->info.version + "，停止转发后可更新";
  return "新版本 " + u->info.version + " 可更新 ›";
}

bool ApplyUpdateFound(std::optional<UpdateFlow>* u, const update::Info& info, const UpdateView& v) {
  // The first release found is kept; a later one is dropped even if its version is higher, so a
  // dialog or download in progress keeps its info.
  if (*u) return false;
  *u = UpdateFlow{.info = info,
                  .required = update::Required(info, app::kClientVersion),
                  .phase = UpdatePhase::kAvailable};
  // The same condition UpdateModal applies to a new flow, whose dismissed is false. The two must
  // change together, or focus would go to a button that is not shown.
  return !v.closing && !v.running && !v.busy;
}

bool ApplyUpdateProgress(UpdateFlow* u, int64_t done, int64_t total) {
  // Progress that arrives after the outcome is dropped and cannot alter a finished flow.
  if (u->phase != UpdatePhase::kDownloading) return false;
  u->done = done;
  u->total = total;
  return true;
}

std::optional<UpdatePhase> ApplyUpdateDone(UpdateFlow* u, const base::Error& err) {
  if (u->phase != UpdatePhase::kDownloading) return std::nullopt;
  if (err) {
    u->phase = UpdatePhase::kError;
    u->message = UpdateFailure(err);
  } else {
    u->phase = UpdatePhase::kRestarting;
  }
  return u->phase;
}

UpdateStart PrepareUpdate(std::optional<UpdateFlow>* u, const UpdateView& v, bool self_supported) {
  if (!*u || v.running || v.busy) return UpdateStart::kNothing;
  switch ((*u)->phase) {
    case UpdatePhase::kDownloading:
    case UpdatePhase::kRestarting:
      return UpdateStart::kNothing;
    case UpdatePhase::kAvailable:
    case UpdatePhase::kError:
      break;
  }
  UpdateFlow& f = **u;
  if (self_supported && !f.info.download.url.empty()) {
    f.phase = UpdatePhase::kDownloading;
    f.done = 0;
    // The announced size is set before any report comes in, so the dialog can show 0 % and the
    // total at once.
    f.total = f.info.download.size;
    f.message.clear();
    return UpdateStart::kDownload;
  }
  // A required dialog is left up after the page opens, since nothing has been installed yet.
  if (!f.required) f.dismissed = true;
  return UpdateStart::kOpenPage;
}

bool DismissUpdate(std::optional<UpdateFlow>* u) {
  // Clearing the failed phase is as necessary as setting dismissed, because UpdateModal does not
  // look at dismissed in kError. The dialog then comes back offering the update, not the old
  // failure.
  if (!*u || (*u)->required) return false;
  (*u)->phase = UpdatePhase::kAvailable;
  (*u)->dismissed = true;
  return true;
}

bool ReopenUpdate(std::optional<UpdateFlow>* u, bool running) {
  // While a session runs the dialog could not show anyway, so the flag is left alone.
  if (!*u || running) return false;
  (*u)->dismissed = false;
  return true;
}

std::vector<UpdateButton> UpdateButtons(const UpdateFlow& u, bool self_supported) {
  UpdateButton later = u.required ? UpdateButton{"update-exit", 2, "退出", false, kTextEmphasis}
                                  : UpdateButton{"update-later", 2, "稍后", false, kTextEmphasis};
  switch (u.phase) {
    case UpdatePhase::kError:
      return {{"update-retry", 0, "重试", true, kTextButton},
              {"update-page", 1, "打开下载页", false, kTextEmphasis},
              later};
    case UpdatePhase::kAvailable: {
      // Must match the test in PrepareUpdate, so that the label says what the click will do.
      const bool install = self_supported && !u.info.download.url.empty();
      return {{"update-now", 0, install ? "立即更新" : "前往下载", true, kTextButton}, later};
    }
    case UpdatePhase::kDownloading:
    case UpdatePhase::kRestarting:
      break;
  }
  return {};
}

Rect UpdateButtonRect(const UpdateLayout& l, int slot) {
  return slot == 0 ? l.first : slot == 1 ? l.second : l.third;
}

namespace {

// The dialog's texts, notes and progress.
void DrawUpdateText(Painter& p, const UpdateFlow& u, const UpdateLayout& l) {
  const double x = l.panel.x + kDialogInset, lead = x + kLeadNudge, top = l.panel.y;
  std::string title = (u.required ? "需要更新到 " : "发现新版本 ") + u.info.version;
  p.faces.Label(p.canvas, p.faces.Ellipsis(title, l.panel.w - 2 * kDialogInset, kTextHeading), kInk,
                x, top + 24, kTextHeading);
  if (u.phase == UpdatePhase::kRestarting) {
    p.faces.Label(p.canvas, "更新已安装，正在重启客户端…", kMuted, lead, top + 64, kTextLabel);
    return;
  }
  if (u.phase == UpdatePhase::kDownloading) {
    p.faces.Label(p.canvas, "正在下载更新…", kMuted, lead, top + 64, kTextLabel);
    const Rect& bar = l.progress;
    const double radius = bar.h / 2;
    Box(p.canvas, kNeutralSoft, std::nullopt, bar, radius);
    // Without a known size only the empty track is drawn, with no percentage.
    if (u.total > 0) {
      // The clamp keeps 3000 of 1000 bytes at a full bar and 100 %, while the byte counts are
      // printed as reported. At 1 of 1000 a 464-pixel bar would fill by 0.464, which is raised to
      // the bar's height of 14.
      const double f = std::clamp(static_cast<double>(u.done) / u.total, 0.0, 1.0);
      // Never shorter than a disc.
      if (f > 0)
        Box(p.canvas, kAccent, std::nullopt, {bar.x, bar.y, std::max(bar.w * f, bar.h), bar.h},
            radius);
      std::string line = std::to_string(static_cast<int>(f * 100)) + "%  ·  " +
                         FormatBytes(static_cast<double>(u.done)) + " / " +
                         FormatBytes(static_cast<double>(u.total));
      p.faces.Label(p.canvas, line, kMuted, bar.x, bar.y + 26, kTextBody);
    }
    p.faces.Label(p.canvas, "下载完成后会自动重启客户端。", kMuted, lead, bar.y + 56, kTextBody);
    return;
  }
  if (u.phase == UpdatePhase::kError) {
    p.faces.Label(p.canvas, "更新失败", kDanger, lead, top + 64, kTextLabel);
    Wrapped(p, u.message, kDanger, 5, l.notes, kTextBody);
  } else {
    std::string status = "当前版本 " + std::string(app::kClientVersion);
    if (u.required) status += "，已停止支持，更新后才能继续开房";
    // The line ends as far from the dialog's right edge as it starts from its left.
    const double width = l.panel.w - 2 * (kDialogInset + kLeadNudge);
    p.faces.Label(p.canvas, p.faces.Ellipsis(status, width, kTextBody), kMuted, lead, top + 64,
                  kTextBody);
    Box(p.canvas, kNeutralSoft, std::nullopt, l.notes, kControlRadius);
    // Trimming first makes notes of nothing but spaces fall back to the default sentence, and
    // keeps leading blank lines from using up the six lines.
    std::string notes(TrimUnicodeSpace(u.info.notes));
    if (notes.empty()) notes = "修复问题并改进稳定性。";
    const double pad = 14;  // across; the box's top keeps 10
    // The limit of six lines is what keeps the notes inside the box, since Wrapped does not look
    // at the rectangle's height.
    Wrapped(p, notes, kInk, 6,
            {l.notes.x + pad, l.notes.y + 10, l.notes.w - 2 * pad, l.notes.h - 10}, kTextBody);
  }
}

}  // namespace

std::string DrawUpdate(Frame& f, const UpdateFlow& u, const UpdateLayout& l, bool self_supported) {
  if (Painter* p = f.painter()) DrawUpdateText(*p, u, l);
  std::string clicked;
  for (const UpdateButton& b : UpdateButtons(u, self_supported)) {
    const ButtonStyle style{.kind = b.primary ? ButtonKind::kPrimary : ButtonKind::kSecondary,
                            .text_size = b.text_size};
    // Button stands before the clicked test on purpose: the other way round, buttons after a
    // clicked one would be skipped for that frame.
    if (Button(f, b.id, UpdateButtonRect(l, b.slot), b.label, style) && clicked.empty()) {
      clicked = b.id;
    }
  }
  return clicked;
}

Rect UpdateNoticeRect(double text_width, const Rect& site, const Rect& footer) {
  // The 8 is 4 pixels of padding on each side, matching the offset in DrawUpdateNotice; 12
  // separates it from the link. A text 100 wide beside a link at 600 gives x 480 and width 108,
  // ending at 588.
  return Rect{site.x - (8 + text_width) - 12, footer.y, 8 + text_width, footer.h};
}

void DrawUpdateNotice(Painter& p, const std::string& notice, const Rect& site, const Rect& footer,
                      bool active) {
  if (notice.empty()) return;
  // Measured at the size it is drawn in; otherwise the text and its rectangle would drift apart.
  Rect r = UpdateNoticeRect(p.faces.Measure(notice, kTextCaption), site, footer);
  p.faces.Label(p.canvas, notice, active ? kAccent : kAccentDark, r.x + 4, r.y + 4, kTextCaption);
}

void Wrapped(Painter& p, std::string_view text, Color color, int n, const Rect& r, double size) {
  auto measure = [&](const std::string& s, double sz) { return p.faces.Measure(s, sz); };
  auto ellipsis = [&](std::string_view s, double w, double sz) {
    return p.faces.Ellipsis(s, w, sz);
  };
  // Only r's position and width are used, so the caller picks an n whose lines fit the height.
  std::vector<std::string> lines = WrappedLines(text, n, r.w, size, measure, ellipsis);
  for (size_t i = 0; i < lines.size(); i++) {
    p.faces.Label(p.canvas, lines[i], color, r.x, r.y + static_cast<double>(i) * size * 1.6, size);
  }
}

}  // namespace pellmora::desktop
