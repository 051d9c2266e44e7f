// The hub under a service manager of Type=notify, with a notification socket the test owns in
// place of systemd's (systemd itself cannot run here): READY=1 once the listener is up, STATUS=
// lines as the hub's state changes, WATCHDOG=1 at half of $WATCHDOG_USEC, and none while the
// hub's loop is stopped.
#include "hub/app_client.h"
#include "rusim/unit_sim.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 10s;
constexpr long kWatchdogUsec = 400000; // a WATCHDOG=1 every 200 ms

struct Message {
    Clock::time_point at;
    std::string text;
};

// The service manager's end: a datagram socket bound to a path in the test's home.
class NotifySocket final {
public:
    explicit NotifySocket(std::filesystem::path path) : m_path(std::move(path)) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", m_path.c_str());
        m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        ::close(m_fd);
        std::error_code ec;
        std::filesystem::remove(m_path, ec);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool Bound() const { return m_bound; }
    const std::filesystem::path& Path() const { return m_path; }

    // Every message that comes within `span`.
    std::vector<Message> Collect(std::chrono::milliseconds span) {
        std::vector<Message> messages;
        const auto end = Clock::now() + span;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now);
            timeval timeout{static_cast<time_t>(left.count() / 1000000),
                            static_cast<suseconds_t>(left.count() % 1000000)};
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            char buf[4096];
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0)
                messages.push_back({Clock::now(), std::string(buf, static_cast<std::size_t>(n))});
        }
        return messages;
    }

    // Waits for a message that holds `text`, keeping those that came before in `seen`.
    bool WaitFor(const std::string& text, std::vector<Message>& seen,
                 std::chrono::milliseconds bound = kBound) {
        const auto end = Clock::now() + bound;
        while (Clock::now() < end) {
            for (auto& message : Collect(100ms)) {
                seen.push_back(message);
                if (message.text.find(text) != std::string::npos)
                    return true;
            }
        }
        return false;
    }

private:
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_bound = false;
};

int CountOf(const std::vector<Message>& messages, const std::string& text) {
    int count = 0;
    for (const auto& message : messages)
        count += message.text.find(text) != std::string::npos ? 1 : 0;
    return count;
}

class NotifyProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeTestHost(m_ns);
        if (!m_ns)
            return;
        ASSERT_TRUE(m_socket.Bound());
    }

    void TearDown() override {
        if (m_hub) {
            m_hub->Kill(SIGCONT);
            m_hub->Stop();
        }
        m_unit.reset();
        m_ns.reset();
    }

    void StartHub() {
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.environment->push_back("NOTIFY_SOCKET=" + m_socket.Path().string());
        options.environment->push_back("WATCHDOG_USEC=" + std::to_string(kWatchdogUsec));
        options.stderrFile = m_home.Dir() / "hub-err";
        m_hub = m_ns->Exec({std::string(TSHB_BIN_DIR) + "/tshb", "--headless"}, options);
        ASSERT_NE(m_hub, nullptr);
    }

    ProgramHome m_home{"tshb-notify"};
    NotifySocket m_socket{m_home.Dir() / "notify"};
    std::unique_ptr<NetNs> m_ns;
    std::unique_ptr<rusim::UnitSim> m_unit;
    std::shared_ptr<NetNs::Process> m_hub;
};

TEST_F(NotifyProgramTest, ReadyOnceListeningThenStatusAsItChangesAndTheWatchdogAtItsPeriod) {
    if (!m_ns)
        return;
    const std::string unitAddress = m_ns->AddressAt(11);
    ASSERT_TRUE(m_ns->AddHostAddress(unitAddress));
    m_unit = std::make_unique<rusim::UnitSim>(
        rusim::UnitConfig{.address = unitAddress, .unitNumber = 1, .echo = true});
    ASSERT_TRUE(m_unit->Start());
    m_home.WriteSettings({"\"RU1\"=\"" + unitAddress + "\"", "\"RU2\"=\"198.18.0.0\""});
    StartHub();

    std::vector<Message> seen;
    ASSERT_TRUE(m_socket.WaitFor("READY=1", seen));
    EXPECT_EQ(CountOf(seen, "READY=1"), 1);
    // The listener was up before READY=1.
    AppClient early;
    ASSERT_TRUE(early.Connect(m_ns->Address(), 3000));
    EXPECT_NE(seen.back().text.find("STATUS=active, "), std::string::npos) << seen.back().text;

    ASSERT_TRUE(m_socket.WaitFor(
        "STATUS=active, 1 of 2 units linked, application " + m_ns->HostAddress(), seen))
        << (seen.empty() ? "" : seen.back().text);
    early.Close();
    ASSERT_TRUE(m_socket.WaitFor("STATUS=active, 1 of 2 units linked, no application", seen));

    // At most one status a second, and the watchdog every 200 ms from the hub's loop.
    const auto window = m_socket.Collect(2000ms);
    const int beats = CountOf(window, "WATCHDOG=1");
    EXPECT_GE(beats, 6) << "in 2 s at 200 ms";
    EXPECT_LE(beats, 14) << "in 2 s at 200 ms";
    EXPECT_LE(CountOf(window, "STATUS="), 2);

    // A stopped hub sends nothing: the service manager's watchdog then ends it.
    ASSERT_TRUE(m_hub->Kill(SIGSTOP));
    m_socket.Collect(300ms); // what was on its way
    EXPECT_EQ(CountOf(m_socket.Collect(1200ms), "WATCHDOG=1"), 0);
    ASSERT_TRUE(m_hub->Kill(SIGCONT));
    std::vector<Message> after;
    EXPECT_TRUE(m_socket.WaitFor("WATCHDOG=1", after, 2s));
}

TEST_F(NotifyProgramTest, WithoutWatchdogUsecOnlyReadyAndStatusGo) {
    if (!m_ns)
        return;
    NetNs::ExecOptions options = m_home.ExecOptions();
    options.environment->push_back("NOTIFY_SOCKET=" + m_socket.Path().string());
    m_hub = m_ns->Exec({std::string(TSHB_BIN_DIR) + "/tshb", "--headless"}, options);
    ASSERT_NE(m_hub, nullptr);
    std::vector<Message> seen;
    ASSERT_TRUE(m_socket.WaitFor("READY=1", seen));
    EXPECT_NE(seen.back().text.find("STATUS=active, 0 of 0 units linked, no application"),
              std::string::npos)
        << seen.back().text;
    EXPECT_EQ(CountOf(m_socket.Collect(1000ms), "WATCHDOG=1"), 0);
}

} // namespace
} // namespace tshb::test
