// The hub's own event loop (the test program's main thread runs on it, as the hub does): timers,
// notifiers and wake-ups from other threads, including the cases where a handler changes what
// the loop is about to do.

#include "platform/event_dispatcher.h"
#include "support/wait.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tshb::test::SpinFor;
using tshb::test::WaitUntil;

namespace {

TEST(EventDispatcher, IsTheLoopOfTheMainThread) {
    EXPECT_NE(dynamic_cast<plat::EventDispatcher*>(QAbstractEventDispatcher::instance()), nullptr);
}

TEST(EventDispatcher, TimersFireInTheOrderTheyAreDueAndARepeatingOneKeepsItsRate) {
    std::string order;
    QObject context;
    QTimer::singleShot(60, &context, [&] { order += 'c'; });
    QTimer::singleShot(20, &context, [&] { order += 'a'; });
    QTimer::singleShot(40, &context, [&] { order += 'b'; });
    int ticks = 0;
    QTimer repeating;
    repeating.setTimerType(Qt::PreciseTimer);
    QObject::connect(&repeating, &QTimer::timeout, [&] { ++ticks; });
    repeating.start(10);
    EXPECT_GT(repeating.remainingTime(), 0);
    EXPECT_LE(repeating.remainingTime(), 10);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return ticks >= 20; }, 5s));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    repeating.stop();
    EXPECT_EQ(order, "abc");
    // Twenty ticks of 10 ms take at least 200 ms: a timer re-armed from the time it fired, not
    // from when it was due, would only be later, never earlier.
    EXPECT_GE(elapsed, 195ms);
}

TEST(EventDispatcher, AHandlerThatStopsAnotherDueTimerKeepsItFromFiring) {
    QTimer first;
    QTimer second;
    for (QTimer* timer : {&first, &second}) {
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
    }
    int secondFired = 0;
    QObject::connect(&first, &QTimer::timeout, [&] { second.stop(); });
    QObject::connect(&second, &QTimer::timeout, [&] { ++secondFired; });
    first.start(5);
    second.start(5);
    ::usleep(20'000); // both are due by the time the loop looks
    SpinFor(50ms);
    EXPECT_EQ(secondFired, 0);
}

TEST(EventDispatcher, ANestedLoopInATimersHandlerNeverFiresThatTimerAgainButFiresOthers) {
    QTimer outer;
    outer.setTimerType(Qt::PreciseTimer);
    int depth = 0;
    int deepest = 0;
    int outerFired = 0;
    int otherTicks = 0;
    QTimer other;
    QObject::connect(&other, &QTimer::timeout, [&] { ++otherTicks; });
    QObject::connect(&outer, &QTimer::timeout, [&] {
        ++outerFired;
        deepest = std::max(deepest, ++depth);
        if (outerFired == 1) {
            QEventLoop nested;
            QTimer::singleShot(100, &nested, &QEventLoop::quit);
            nested.exec(); // the outer timer is due five times over meanwhile
        }
        --depth;
    });
    other.start(10);
    outer.start(20);
    ASSERT_TRUE(WaitUntil([&] { return outerFired >= 2; }, 5s));
    outer.stop();
    other.stop();
    EXPECT_EQ(deepest, 1);
    EXPECT_GE(otherTicks, 5);
}

class EventDispatcherNotifiers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, m_fds), 0);
    }
    void TearDown() override {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int m_fds[2] = {-1, -1};
};

TEST_F(EventDispatcherNotifiers,
       ReadAndWriteNotifiersShareADescriptorAndAHandlerMayDeleteTheOther) {
    QSocketNotifier read(m_fds[0], QSocketNotifier::Read);
    auto write = std::make_unique<QSocketNotifier>(m_fds[0], QSocketNotifier::Write);
    int reads = 0;
    int writes = 0;
    QObject::connect(write.get(), &QSocketNotifier::activated, [&] { ++writes; });
    QObject::connect(&read, &QSocketNotifier::activated, [&] {
        char buffer[16];
        while (::read(m_fds[0], buffer, sizeof buffer) > 0) {
        }
        ++reads;
        write.reset(); // ready in the same turn as this one
    });
    ASSERT_TRUE(WaitUntil([&] { return writes > 0; }, 2s)); // room to write: always ready
    ASSERT_EQ(::write(m_fds[1], "x", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return reads == 1; }, 2s));
    const int writesBefore = writes;
    SpinFor(30ms);
    EXPECT_EQ(writes, writesBefore);
    EXPECT_EQ(write, nullptr);

    // Disabled, a notifier hears nothing; enabled again, it hears what came meanwhile.
    read.setEnabled(false);
    ASSERT_EQ(::write(m_fds[1], "y", 1), 1);
    SpinFor(30ms);
    EXPECT_EQ(reads, 1);
    read.setEnabled(true);
    EXPECT_TRUE(WaitUntil([&] { return reads == 2; }, 2s));
}

TEST_F(EventDispatcherNotifiers, AHandlerMayDeleteBothNotifiersAndRunANestedLoop) {
    // Readable and writable in the same turn; the read handler deletes both notifiers of the
    // descriptor and runs a nested loop before the turn goes on to the write notifier.
    auto read = std::make_unique<QSocketNotifier>(m_fds[0], QSocketNotifier::Read);
    auto write = std::make_unique<QSocketNotifier>(m_fds[0], QSocketNotifier::Write);
    write->setEnabled(false);
    int reads = 0;
    int writes = 0;
    QObject::connect(write.get(), &QSocketNotifier::activated, [&] { ++writes; });
    QObject::connect(read.get(), &QSocketNotifier::activated, [&] {
        ++reads;
        read.reset(); // bytes left unread: it would be told again in the nested loop
        write.reset();
        SpinFor(20ms);
    });
    ASSERT_EQ(::write(m_fds[1], "x", 1), 1);
    write->setEnabled(true);
    ASSERT_TRUE(WaitUntil([&] { return reads == 1; }, 2s));
    SpinFor(30ms);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(writes, 0);
}

TEST(EventDispatcher, OtherThreadsWakeALoopThatWaitsForNothingElse) {
    // A wake-up (what posting an event does) and an exit, each from another thread, end a wait
    // with no timer and no descriptor of its own to end it.
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    QEventLoop loop;
    QTimer guard; // ends a loop that never wakes, so the test fails instead of hanging
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, [&] { loop.exit(2); });
    guard.start(5000);
    std::atomic<bool> rang{false};
    const auto awake = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &loop, [&] {
        if (rang.load())
            loop.exit(1);
    });
    {
        std::jthread ringer([&] {
            std::this_thread::sleep_for(50ms);
            rang.store(true);
            dispatcher->wakeUp();
        });
        EXPECT_EQ(loop.exec(), 1);
    }
    QObject::disconnect(awake);
    {
        std::jthread stopper([&] {
            std::this_thread::sleep_for(50ms);
            loop.exit(3); // the loop's own exit, from outside its thread
        });
        EXPECT_EQ(loop.exec(), 3);
    }
    guard.stop();
}

} // namespace
