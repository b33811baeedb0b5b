// Painting of the window: the main page from the window record and the layers above it.
#ifndef PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_
#define PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_

#include <memory>

#include "internal/client/desktop/game.h"
#include "internal/client/desktop/login_flow.h"
#include "internal/client/desktop/toolkit_text.h"
#include "internal/gfx/canvas.h"
#include "internal/gfx/image.h"

namespace pellmora::desktop {

// Paints frames of one window record. Loop thread only; painting never blocks and changes only
// the frame's controls of the record. font and logo must outlive the page.
class Page {
 public:
  Page(Game& game, gfx::Font& font, const gfx::Image& logo);

  void Draw(gfx::Canvas& canvas);

  FaceCache& faces() { return faces_; }

 private:
  Painter MakePainter(gfx::Canvas& canvas);
  void DrawBackdrop(gfx::Canvas& canvas, const MainLayout& m);
  void DrawHeader(Painter& p, const MainLayout& m);
  void DrawHero(Painter& p, const MainLayout& m);
  void DrawProgress(Painter& p, const Rect& r);
  void DrawRoom(Painter& p, const MainLayout& m);
  void DrawChart(Painter& p, const Rect& r);
  void DrawFooter(Painter& p, const MainLayout& m);
  void DrawToast(Painter& p, const Rect& chart);
  void DrawMenu(Painter& p, const MainLayout& m);
  void DrawDialog(Painter& p, const Rect& r);
  void DrawLogin(Painter& p);
  void DrawClose(Painter& p);
  void DrawPrompt(Painter& p);
  void DrawOption(Painter& p, const std::string& id, const std::string& title,
                  const std::string& subtitle, bool primary, const Rect& r);

  Game& g_;
  FaceCache faces_;
  const gfx::Image& logo_;
  // The backdrop of the page (the gradient, the logo and the cards' shadows and boxes), which
  // changes only with the window's size and scale: painted once and copied on every frame.
  std::unique_ptr<gfx::Surface> backdrop_;
  int backdrop_width_ = 0, backdrop_height_ = 0;
  double backdrop_scale_ = 0;
};

}  // namespace pellmora::desktop

#endif  // PELLMORA_INTERNAL_CLIENT_DESKTOP_PAGE_H_
