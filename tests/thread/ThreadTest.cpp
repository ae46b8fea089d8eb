// The thread wrapper over POSIX threads.
#include "thread/Thread.h"
#include "osutil/Resources.h"
#include "platform/Time.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

// A Runnable made of a function, so each case says what its thread does.
class FunctionRunnable : public Runnable {
  public:
    explicit FunctionRunnable(std::function<int()> body) : body(std::move(body)) {}
    int run() override {
        ran = true;
        return body();
    }
    std::atomic<bool> ran{false};

  private:
    std::function<int()> body;
};

// Spins at cancellation points until cancelled; gives up after 10 s.
int untilCancelled() {
    for (int i = 0; i < 10000; ++i) {
        Thread::testCancel();
        platform::sleepMs(1);
    }
    return 7;
}

// A body that runs until cancelled, and a way to wait until it runs.
struct CancellableBody {
    std::atomic<bool> running{false};
    FunctionRunnable runnable{[this] {
        running = true;
        return untilCancelled();
    }};
    void waitUntilRunning() const {
        while (!running)
            platform::sleepMs(1);
    }
};

TEST(Thread, NeverStartedThreadNeedsNoWaitingAndIsNotCurrent) {
    FunctionRunnable body([] { return 1; });
    Thread thread(&body);
    EXPECT_FALSE(thread.isCurrent());
    EXPECT_TRUE(thread.isNotCurrent());
    EXPECT_TRUE(thread.join());
    EXPECT_TRUE(thread.cancel(5));
    EXPECT_EQ(thread.getExitValue(), 0);
    EXPECT_FALSE(body.ran);
    // Destroying it neither cancels nor joins: it simply returns.
}

TEST(Thread, JoinWaitsForRunAndReportsItsResult) {
    std::atomic<bool> done{false};
    FunctionRunnable body([&] {
        platform::sleepMs(50);
        done = true;
        return 42;
    });
    Thread thread(&body);
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_TRUE(done);
    EXPECT_EQ(thread.getExitValue(), 42);
    // A second join returns at once and changes nothing.
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.getExitValue(), 42);
}

TEST(Thread, ThreadThatReturnedBeforeTheJoinIsStillJoined) {
    const long threads = testing_support::settledThreadCount();
    std::atomic<bool> returned{false};
    FunctionRunnable body([&] {
        returned = true;
        return 9;
    });
    Thread thread(&body);
    ASSERT_TRUE(thread.start());
    while (!returned)
        platform::sleepMs(1);
    // Until the system has let it go: the thread has ended, unjoined.
    if (threads >= 0) {
        EXPECT_TRUE(testing_support::waitUntil([&] { return osutil::threadCount() == threads; }));
    }
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.getExitValue(), 9);
}

TEST(Thread, JoinAndCancelFromInsideRunRefuseWithoutBlocking) {
    Thread* self = nullptr;
    std::atomic<int> joinResult{-1}, cancelResult{-1}, current{-1};
    FunctionRunnable body([&] {
        joinResult = self->join() ? 1 : 0;
        cancelResult = self->cancel(3) ? 1 : 0;
        current = self->isCurrent() ? 1 : 0;
        return 5;
    });
    Thread thread(&body);
    self = &thread;
    ASSERT_TRUE(thread.start());
    // An outside join marks the thread finished before it waits, so let the
    // thread ask first.
    while (current < 0)
        platform::sleepMs(1);
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(joinResult, 0);
    EXPECT_EQ(cancelResult, 0);
    EXPECT_EQ(current, 1);
    EXPECT_FALSE(thread.isCurrent());
    EXPECT_EQ(thread.getExitValue(), 5);
}

TEST(Thread, CancelStoresItsValueUntilTheJoinReportsTheCancellation) {
    CancellableBody body;
    Thread thread(&body.runnable);
    ASSERT_TRUE(thread.start());
    body.waitUntilRunning();
    EXPECT_TRUE(thread.cancel(77));
    EXPECT_EQ(thread.getExitValue(), 77);
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(thread.getExitValue(), Thread::cancelledExitValue);
    // Cancelling a joined thread does nothing.
    EXPECT_TRUE(thread.cancel(1));
    EXPECT_EQ(thread.getExitValue(), Thread::cancelledExitValue);
}

TEST(Thread, DisabledCancellationHoldsUntilEnabled) {
    std::atomic<bool> running{false}, cancelRequested{false};
    std::atomic<int> survivedPoints{0}, disableResult{-1};
    FunctionRunnable body([&] {
        disableResult = Thread::setCancelEnabled(false);
        running = true;
        while (!cancelRequested)
            platform::sleepMs(1);
        for (int i = 0; i < 5; ++i) {
            Thread::testCancel();
            ++survivedPoints;
        }
        Thread::setCancelEnabled(true);
        return untilCancelled();
    });
    Thread thread(&body);
    ASSERT_TRUE(thread.start());
    while (!running)
        platform::sleepMs(1);
    EXPECT_TRUE(thread.cancel(1));
    cancelRequested = true;
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(disableResult, 0);
    EXPECT_EQ(survivedPoints, 5);
    EXPECT_EQ(thread.getExitValue(), Thread::cancelledExitValue);
}

TEST(Thread, DestroyingARunningThreadCancelsAndJoinsIt) {
    CancellableBody body;
    {
        Thread thread(&body.runnable);
        ASSERT_TRUE(thread.start());
        body.waitUntilRunning();
    }
    SUCCEED();
}

TEST(Thread, FailedStartLeavesTheThreadAsConstructed) {
    FunctionRunnable body([] { return 3; });
    Thread thread(&body);
    Thread::failNextStartsForTesting(1);
    EXPECT_FALSE(thread.start());
    EXPECT_FALSE(thread.isCurrent());
    EXPECT_TRUE(thread.join());
    EXPECT_FALSE(body.ran);
    // Only the injected failure fails; the next start works.
    ASSERT_TRUE(thread.start());
    EXPECT_TRUE(thread.join());
    EXPECT_TRUE(body.ran);
    EXPECT_EQ(thread.getExitValue(), 3);
}

TEST(Thread, DetachedThreadMayEndItsOwnThreadObject) {
    const long threads = testing_support::settledThreadCount();
    std::atomic<bool> done{false};
    Thread* thread = nullptr;
    std::atomic<bool> go{false}, detached{false};
    FunctionRunnable body([&] {
        while (!go)
            platform::sleepMs(1);
        detached = thread->detach();
        delete thread;
        done = true;
        return 0;
    });
    thread = new Thread(&body);
    ASSERT_TRUE(thread->start());
    go = true;
    while (!done)
        platform::sleepMs(1);
    EXPECT_TRUE(detached);
    // It ends by itself (the sanitizer builds report what it left behind).
    if (threads >= 0) {
        EXPECT_TRUE(testing_support::waitUntil([&] { return osutil::threadCount() == threads; }));
    }
}

} // namespace
