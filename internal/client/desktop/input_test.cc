/*
 * Checks keyboard, pointer and close handling by feeding hand-made input frames to a real Ui over
 * a FakeController. The fixture sets the window's fields to a state where the main button can
 * start a session; tests then change single fields, send frames and read the fields back. Work
 * started by a click runs as a task, so a test that needs its result keeps sending frames until it
 * shows up. Where cases must not affect each other, a fresh Ui is built for each.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/client/desktop/fake_controller_test_util.h"
#include "internal/client/desktop/ui.h"

namespace pellmora::desktop {

using toolkit::CloseLayoutFor;
using toolkit::LayoutFor;
using toolkit::Rect;
namespace {

using std::chrono::milliseconds;

// An idle, logged-in, configured window whose frames are driven by hand.
class InputTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so fake_ exists before g_ receives it.
  InputTest() : fake_(std::make_shared<FakeController>()), g_(base::Context::Background(), fake_) {
    g_.configuration_loaded = true;
    g_.configured = true;
    g_.state.account.logged_in = true;
    g_.state.phase = app::Phase::kIdle;
    // Gives the controller the same state, so a Snapshot agrees with the fields set by hand.
    fake_->SetState(g_.state);
    main_ = LayoutFor(g_.width, g_.height).main_button;
    site_ = LayoutFor(g_.width, g_.height).site;
  }

  // One frame with the pointer at (x, y).
  base::Error Frame(double x, double y, bool pressed, bool released, bool down = false,
                    bool focused = true) {
    gfx::Input in;
    in.pointer_x = static_cast<int>(x);
    in.pointer_y = static_cast<int>(y);
    in.left_pressed = pressed;
    in.left_released = released;
    in.left_held = down;
    in.focused = focused;
    return g_.Update(in);
  }
  base::Error Key(gfx::Input in) { return g_.Update(in); }

  double MX() const { return main_.x + 5; }
  double MY() const { return main_.y + 5; }

  std::shared_ptr<FakeController> fake_;
  Ui g_;
  Rect main_, site_;
};

// Polls for up to 5000 rounds of 2 ms, about ten seconds, and checks once more at the end. The
// condition runs on the test's own thread, so it may drive frames.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(milliseconds(2));
  return cond();
}

TEST_F(InputTest, ClickStartsOnceAndIntentChangeDropsTheRelease) {
  Frame(MX(), MY(), true, false, true);
  EXPECT_EQ(g_.pointer_press, "main");
  EXPECT_TRUE(g_.pointer_hand);
  Frame(MX(), MY(), false, true);
  EXPECT_EQ(g_.busy, Busy::kStart);
  // Each round sends an empty frame, since the start's result reaches the window's fields only
  // through its updates.
  ASSERT_TRUE(Eventually([&] {
    Frame(0, 0, false, false);
    return g_.busy == Busy::kNone;
  }));
  EXPECT_EQ(fake_->starts, 1);

  // A press on the start button, the session starts meanwhile, then the release: nothing.
  Frame(MX(), MY(), true, false, true);
  EXPECT_EQ(g_.pointer_intent, "main");
  // The main button now means stop, so the intent recorded at the press no longer matches and the
  // release is dropped.
  g_.state.running = true;
  Frame(MX(), MY(), false, true);
  EXPECT_TRUE(g_.busy == Busy::kNone);
  EXPECT_EQ(fake_->stops, 0);

  // Press on one control, release on another: nothing.
  Frame(MX(), MY(), true, false, true);
  Frame(site_.x + 2, site_.y + 2, false, true);
  EXPECT_TRUE(g_.busy == Busy::kNone);
  // Press, move out and back in, release inside: the stop runs.
  Frame(MX(), MY(), true, false, true);
  // The last argument keeps the button held while the pointer is outside, so the press survives
  // the trip.
  Frame(0, 0, false, false, true);
  Frame(MX(), MY(), false, true);
  EXPECT_EQ(g_.busy, Busy::kStop);
}

TEST_F(InputTest, FocusOrderAndKeys) {
  Frame(0, 0, false, false);
  // Idle main page: main, site, account.
  std::vector<std::string> ids;
  for (const toolkit::ControlEntry& h : g_.Controls()) ids.push_back(h.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"main", "site", "account"}));

  Key({.tab = true});
  EXPECT_EQ(g_.key_focus, "main");
  Key({.tab = true});
  EXPECT_EQ(g_.key_focus, "site");
  Key({.tab = true, .shift = true});
  EXPECT_EQ(g_.key_focus, "main");
  // From the first control, going backwards wraps round to the last.
  Key({.tab = true, .shift = true});
  EXPECT_EQ(g_.key_focus, "account");
  // A focus no longer present: Shift+Tab goes to the last enabled control.
  g_.key_focus = "copy";
  Key({.tab = true, .shift = true});
  EXPECT_EQ(g_.key_focus, "account");

  // The focus is on account, so Space presses that button and opens its menu.
  Key({.space = true});
  EXPECT_TRUE(g_.account_menu);
  Key({.escape = true});
  EXPECT_FALSE(g_.account_menu);

  // Enter on a disabled control does nothing.
  g_.configured = false;
  g_.key_focus = "main";
  Key({.enter = true});
  EXPECT_TRUE(g_.busy == Busy::kNone);
  g_.configured = true;
  Key({.enter = true});
  EXPECT_EQ(g_.busy, Busy::kStart);

  // No enabled control: Tab clears the focus.
  g_.closing = true;
  g_.AdvanceFocus(false);
  EXPECT_EQ(g_.key_focus, "");
}

TEST_F(InputTest, FocusLossDropsAPress) {
  Frame(MX(), MY(), true, false, true);
  EXPECT_EQ(g_.pointer_press, "main");
  // The button is still reported as held, yet losing the focus clears both the press and
  // pointer_down, so the later release has nothing to finish.
  Frame(MX(), MY(), false, false, true, /*focused=*/false);
  EXPECT_EQ(g_.pointer_press, "");
  EXPECT_FALSE(g_.pointer_down);
  Frame(MX(), MY(), false, true);
  EXPECT_TRUE(g_.busy == Busy::kNone);
  g_.key_focus = "main";
  Key({.enter = true, .focused = false});
  EXPECT_TRUE(g_.busy == Busy::kNone);
}

TEST_F(InputTest, CloseFlow) {
  // Running: the close button asks for confirmation; Escape keeps the window.
  g_.state.running = true;
  Key({.close_requested = true});
  EXPECT_TRUE(g_.confirm_close);
  EXPECT_EQ(g_.key_focus, "close-keep");
  Key({.escape = true});
  EXPECT_FALSE(g_.confirm_close);
  EXPECT_FALSE(g_.closing);
  EXPECT_EQ(g_.key_focus, "main");

  // Confirm: the close begins and the controller closes.
  Key({.close_requested = true});
  Frame(0, 0, false, false);
  const Rect confirm = CloseLayoutFor(g_.width, g_.height).confirm;
  Frame(confirm.x + 3, confirm.y + 3, true, false, true);
  Frame(confirm.x + 3, confirm.y + 3, false, true);
  EXPECT_TRUE(g_.closing);
  EXPECT_TRUE(g_.context().Done());
  base::Error err;
  ASSERT_TRUE(Eventually([&] {
    // Update keeps returning no error until the close is over, then gives ErrTermination.
    err = Frame(0, 0, false, false);
    return bool(err);
  }));
  EXPECT_EQ(err, gfx::ErrTermination);
  EXPECT_EQ(fake_->closes, 1);
}

TEST_F(InputTest, CloseWhileStoppingOrIdleBeginsAtOnce) {
  const struct {
    std::string name;
    bool running;
    Busy busy;
    app::Phase phase;
  } cases[] = {
      {"idle", false, Busy::kNone, app::Phase::kIdle},
      {"stop under way", true, Busy::kStop, app::Phase::kForwarding},
      {"phase stopping", true, Busy::kNone, app::Phase::kStopping},
  };
  // Two cases have running set and still close at once, because a stop under way outranks the
  // question.
  for (const auto& c : cases) {
    Ui g(base::Context::Background(), std::make_shared<FakeController>());
    g.state.running = c.running;
    g.busy = c.busy;
    g.state.phase = c.phase;
    g.Update(gfx::Input{.close_requested = true});
    EXPECT_TRUE(g.closing) << c.name;
    EXPECT_FALSE(g.confirm_close) << c.name;
  }
  // A start under way counts as running.
  Ui g(base::Context::Background(), std::make_shared<FakeController>());
  // running is still false here; busy alone makes RequestExit ask.
  g.busy = Busy::kStart;
  g.Update(gfx::Input{.close_requested = true});
  EXPECT_TRUE(g.confirm_close);
}

TEST_F(InputTest, MainEnabledAndMenu) {
  const struct {
    std::string name;
    std::function<void(Ui&)> change;
    bool want;
  } cases[] = {
      {"idle", [](Ui&) {}, true},
      {"busy", [](Ui& g) { g.busy = Busy::kLogout; }, false},
      {"stopping", [](Ui& g) { g.state.phase = app::Phase::kStopping; }, false},
      {"prompt", [](Ui& g) { g.close_prompt = true; }, false},
      {"running", [](Ui& g) { g.state.running = true; }, true},
      {"logged out",
       [](Ui& g) {
         // Enabled even without a configuration, because the button then starts a login.
         g.state.account.logged_in = false;
         g.configured = false;
       },
       true},
      {"game detected", [](Ui& g) { g.state.game_detected = true; }, false},
      {"not loaded", [](Ui& g) { g.configuration_loaded = false; }, false},
      {"not configured", [](Ui& g) { g.configured = false; }, false},
  };
  for (const auto& c : cases) {
    Ui g(base::Context::Background(), std::make_shared<FakeController>());
    g.configuration_loaded = true;
    g.configured = true;
    g.state.account.logged_in = true;
    c.change(g);
    EXPECT_EQ(g.MainEnabled(), c.want) << c.name;
  }

  g_.account_menu = true;
  g_.state.running = true;
  std::vector<toolkit::ControlEntry> hits = g_.Controls();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[2].id, "menu-logout");
  // Logout refuses while a session runs, and the menu shows that by disabling its entry.
  EXPECT_FALSE(hits[2].enabled);
  // A press outside the menu and the account button closes the menu.
  g_.PointerInput(true, false, 5, 500);
  EXPECT_FALSE(g_.account_menu);
}

}  // namespace
}  // namespace pellmora::desktop
