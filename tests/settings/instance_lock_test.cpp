#include "platform/instance_lock.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using plat::InstanceLock;

// A name of this test run's own, so that a hub running on the machine is left alone.
std::string TestName(const char* what) {
    return "Global\\TSHB-test-" + std::to_string(::getpid()) + "-" + what;
}

class LockHolder final {
public:
    explicit LockHolder(const std::string& name) {
        m_process.start(QStringLiteral(TSHB_BIN_DIR "/settings-test-helper"),
                        {"hold-lock", QString::fromStdString(name)});
    }
    ~LockHolder() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // The helper's first line: "held" or "busy".
    std::string Answer() {
        while (!m_process.canReadLine() && m_process.waitForReadyRead(10000)) {
        }
        return m_process.readLine().trimmed().toStdString();
    }
    void Kill() {
        m_process.kill(); // SIGKILL: the holder gets no chance to clean up
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
};

TEST(InstanceLock, SecondAcquireFailsUntilTheFirstIsGone) {
    const std::string name = TestName("same");
    auto first = InstanceLock::TryAcquire(name);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->IsHeld());
    EXPECT_FALSE(InstanceLock::TryAcquire(name));
    EXPECT_TRUE(InstanceLock::TryAcquire(TestName("other")));
    first.reset();
    EXPECT_TRUE(InstanceLock::TryAcquire(name));
}

TEST(InstanceLock, AnotherProcessHoldsItUntilItIsKilled) {
    const std::string name = TestName("process");
    LockHolder holder(name);
    ASSERT_EQ(holder.Answer(), "held");
    EXPECT_FALSE(InstanceLock::TryAcquire(name));
    {
        LockHolder second(name);
        EXPECT_EQ(second.Answer(), "busy");
    }

    holder.Kill();
    auto mine = InstanceLock::TryAcquire(name);
    ASSERT_TRUE(mine);
    EXPECT_TRUE(mine->IsHeld());
    LockHolder late(name);
    EXPECT_EQ(late.Answer(), "busy");
}

TEST(InstanceLock, ChildProcessesDoNotInheritIt) {
    const std::string name = TestName("inherit");
    auto mine = InstanceLock::TryAcquire(name);
    ASSERT_TRUE(mine);
    // A program started while the lock is held, still running after it was given up.
    LockHolder child(TestName("unrelated"));
    ASSERT_EQ(child.Answer(), "held");
    mine.reset();
    EXPECT_TRUE(InstanceLock::TryAcquire(name));
}

// Whoever finds the name taken can ask its holder who it is, from the moment it is held.
TEST(InstanceLock, HolderTakesConnectionsThatTellWhoItIs) {
    const std::string name = TestName("ask");
    auto mine = InstanceLock::TryAcquire(name);
    ASSERT_TRUE(mine);
    const int fd = InstanceLock::Connect(name);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ucred peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length), 0);
    ::close(fd);
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, ::geteuid());
}

TEST(InstanceLock, LongNamesStayDistinct) {
    const std::string longA = TestName("long") + std::string(200, 'a');
    const std::string longB = TestName("long") + std::string(200, 'b');
    auto a = InstanceLock::TryAcquire(longA);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->IsHeld());
    EXPECT_FALSE(InstanceLock::TryAcquire(longA));
    EXPECT_TRUE(InstanceLock::TryAcquire(longB));
}

} // namespace
