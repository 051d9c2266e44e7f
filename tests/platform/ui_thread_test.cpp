/*
 * Checks the UI thread's work queue from three sides: many threads posting at once, work that
 * posts more work, and an object whose last reference goes away on a worker. Results are gathered
 * in locals that the posted work captures by reference, so each test waits with WaitUntil() for
 * that work before it judges them.
 */
#include "platform/ui_thread.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <atomic>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

using tshb::test::WaitUntil;

namespace {

// Private messages and link deletions rely on this queue: work runs on the UI thread, once, and
// in the order each thread posted it.
TEST(UiThread, RunsPostedWorkOnTheUiThreadInPostingOrder) {
    plat::UiThread::Init();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offUiThread{0};
    {
        // The jthreads join at the end of this scope, so the 8000 posts have been made before the
        // wait begins.
        std::vector<std::jthread> posters;
        for (int t = 0; t < kThreads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i)
                    plat::UiThread::Post([&, t, i] {
                        if (!plat::UiThread::IsCurrent())
                            ++offUiThread;
                        seen[static_cast<std::size_t>(t)].push_back(i);
                    });
            });
    }
    // The wait ends at 2000 or more entries per thread; the exact size check afterwards catches
    // work that ran twice. Order is compared within one poster's list, as the interleaving between
    // posters is not fixed.
    ASSERT_TRUE(WaitUntil([&] {
        for (const auto& s : seen)
            if (s.size() < kPerThread)
                return false;
        return true;
    }));
    EXPECT_EQ(offUiThread, 0);
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(s[static_cast<std::size_t>(i)], i);
    }
}

TEST(UiThread, WorkPostedFromTheUiThreadRunsLaterNotInline) {
    plat::UiThread::Init();
    std::vector<int> order;
    plat::UiThread::Post([&] {
        order.push_back(1);
        // Run inline, this would give 1, 3, 2.
        plat::UiThread::Post([&] { order.push_back(3); });
        order.push_back(2);
    });
    EXPECT_TRUE(order.empty());
    ASSERT_TRUE(WaitUntil([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(UiThread, LastReferenceDroppedOnAWorkerDeletesOnTheUiThread) {
    plat::UiThread::Init();
    struct Probe {
        std::atomic<bool>* deleted;
        std::atomic<bool>* onUi;
        // The thread check is stored before the deleted flag, so a test that sees deleted set also
        // reads a final onUi.
        ~Probe() {
            *onUi = plat::UiThread::IsCurrent();
            *deleted = true;
        }
    };
    std::atomic<bool> deleted{false};
    std::atomic<bool> onUi{false};
    auto shared = plat::MakeUiShared<Probe>(&deleted, &onUi);
    // The reference is moved into the lambda, which leaves the worker holding the last one. The
    // join makes sure it has been dropped before the wait starts.
    std::jthread([p = std::move(shared)]() mutable { p.reset(); }).join();
    ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }));
    EXPECT_TRUE(onUi);
}

} // namespace
