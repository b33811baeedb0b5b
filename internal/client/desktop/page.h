// The window described once: the main page, the account menu and the dialogs, each control drawn
// and answering its clicks in the same call (toolkit::Frame), and the painting of frames.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_

#include <memory>

#include "internal/client/desktop/login_flow.h"
#include "internal/client/desktop/toolkit/controls.h"
#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/ui.h"
#include "internal/gfx/canvas.h"
#include "internal/gfx/image.h"

namespace pellmora::desktop {

// Describes the window on f. A paint pass draws every shown layer from the bottom up; an input
// pass runs only the controls of live (and the account button when live is the menu) and the
// actions of those clicked. Loop thread only.
void DescribeWindow(Ui& ui, toolkit::Frame& f, Layer live);

// Paints frames of one window record. Loop thread only; painting never blocks and changes
// nothing of the record. font and logo must outlive the page.
class Page {
 public:
  Page(Ui& ui, gfx::Font& font, const gfx::Image& logo);

  void Draw(gfx::Canvas& canvas);

  toolkit::FaceCache& faces() { return faces_; }

 private:
  void DrawBackdrop(gfx::Canvas& canvas, const toolkit::MainLayout& m);

  Ui& g_;
  toolkit::FaceCache faces_;
  const gfx::Image& logo_;
  // The backdrop of the page (the gradient, the logo and the cards' shadows and boxes), which
  // changes only with the window's size and scale: painted once and copied on every frame.
  std::unique_ptr<gfx::Surface> backdrop_;
  int backdrop_width_ = 0, backdrop_height_ = 0;
  double backdrop_scale_ = 0;
};

// Pieces of DescribeWindow (page.cc, dialogs.cc, chart.cc).
void DescribeMenu(Ui& ui, toolkit::Frame& f, const toolkit::MainLayout& m);
void DescribeLogin(Ui& ui, toolkit::Frame& f);
void DescribeClose(Ui& ui, toolkit::Frame& f);
void DescribePrompt(Ui& ui, toolkit::Frame& f);
void DescribeUpdate(Ui& ui, toolkit::Frame& f);
// The scrim over the window and a dialog's card on r.
void DrawDialog(toolkit::Painter& p, const Ui& ui, const toolkit::Rect& r);
void DrawChart(toolkit::Painter& p, const Ui& ui, const toolkit::Rect& r);

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_
