// Painting of the window: the main page from the window record and the layers above it.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_

#include <memory>

#include "internal/client/desktop/login_flow.h"
#include "internal/client/desktop/toolkit/text.h"
#include "internal/client/desktop/ui.h"
#include "internal/gfx/canvas.h"
#include "internal/gfx/image.h"

namespace pellmora::desktop {

// Paints frames of one window record. Loop thread only; painting never blocks and changes only
// the frame's controls of the record. font and logo must outlive the page.
class Page {
 public:
  Page(Ui& game, gfx::Font& font, const gfx::Image& logo);

  void Draw(gfx::Canvas& canvas);

  toolkit::FaceCache& faces() { return faces_; }

 private:
  toolkit::Painter MakePainter(gfx::Canvas& canvas);
  void DrawBackdrop(gfx::Canvas& canvas, const toolkit::MainLayout& m);
  void DrawHeader(toolkit::Painter& p, const toolkit::MainLayout& m);
  void DrawHero(toolkit::Painter& p, const toolkit::MainLayout& m);
  void DrawProgress(toolkit::Painter& p, const toolkit::Rect& r);
  void DrawRoom(toolkit::Painter& p, const toolkit::MainLayout& m);
  void DrawChart(toolkit::Painter& p, const toolkit::Rect& r);
  void DrawFooter(toolkit::Painter& p, const toolkit::MainLayout& m);
  void DrawToast(toolkit::Painter& p, const toolkit::Rect& chart);
  void DrawMenu(toolkit::Painter& p, const toolkit::MainLayout& m);
  void DrawDialog(toolkit::Painter& p, const toolkit::Rect& r);
  void DrawLogin(toolkit::Painter& p);
  void DrawClose(toolkit::Painter& p);
  void DrawPrompt(toolkit::Painter& p);
  void DrawOption(toolkit::Painter& p, const std::string& id, const std::string& title,
                  const std::string& subtitle, bool primary, const toolkit::Rect& r);

  Ui& g_;
  toolkit::FaceCache faces_;
  const gfx::Image& logo_;
  // The backdrop of the page (the gradient, the logo and the cards' shadows and boxes), which
  // changes only with the window's size and scale: painted once and copied on every frame.
  std::unique_ptr<gfx::Surface> backdrop_;
  int backdrop_width_ = 0, backdrop_height_ = 0;
  double backdrop_scale_ = 0;
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_
