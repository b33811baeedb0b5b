#include "internal/base/abandon.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace pellmora::base {
namespace {

TEST(RunAbandonableTest, ResultOrTheContextsEnd) {
  // Answered in time: the call's own result, a value or a failure.
  auto value = RunAbandonable<int>(Context::Background(), [] { return Result<int>(7); });
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  auto failed =
      RunAbandonable<int>(Context::Background(), [] { return Result<int>(NewError("no")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "no");

  // A call that does not return: the context's end comes back at once; the call ends later on
  // its own thread with what it owns.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> in_call = entered->get_future();
  std::future<void> done = finished->get_future();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&in_call, cancel = cancel] {
    in_call.wait();
    cancel();
  });
  auto cut = RunAbandonable<int>(ctx, [entered, released, finished] {
    entered->set_value();
    released.wait();
    finished->set_value();
    return Result<int>(1);
  });
  canceller.join();
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(Is(cut.error(), ErrCanceled));
  release->set_value();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // An ended context runs nothing.
  bool ran = false;
  auto none = RunAbandonable<int>(ctx, [&ran] {
    ran = true;
    return Result<int>(1);
  });
  EXPECT_FALSE(none.ok());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pellmora::base
