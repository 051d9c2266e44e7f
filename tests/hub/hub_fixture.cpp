/*
 * Carries one hub through a test inside the test's own process. Settings go into a private home
 * before StartHub builds the dialog, and ConnectApp and the link helpers then work on that dialog
 * through m_dlg. Actions in the hub finish later than the call that asks for them, so these
 * helpers poll its state with WaitUntil instead of trusting the call's return. The log and
 * settings helpers work on files under m_dir and need no running hub.
 */
#include "hub/hub_fixture.h"

#include "addressing/ping.h"
#include "hub/hub_messages.h"
#include "log/event_log.h"
#include "platform/ui_thread.h"
#include "settings/settings_readers.h"
#include "support/files.h"
#include "support/wait.h"
#include "units/client_socket.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tshb::test {

void HubFixture::SetUp() {
    plat::UiThread::Init();
    m_home.emplace("tshb-hub-test");
    m_dir = m_home->Dir();
}

void HubFixture::TearDown() {
    // Null when the test ended before StartHub. The simulated units and the view are fixture
    // members that outlive this function, so the hub shuts down while they still exist.
    if (m_dlg) {
        m_dlg->Shutdown();
        m_dlg.reset();
    }
    // Links and sessions released above may still have their deletion queued on this thread.
    SpinFor(std::chrono::milliseconds(20));
    // The log is one object per process: the next test opens its own file.
    CloseLog();
    // Last, because the log closed just above lies in this folder.
    m_home.reset();
}

void HubFixture::SetUnitAddress(int slot, const std::string& text) {
    SetText(slot == 16 ? "HBIP" : "RU" + std::to_string(slot), text);
}

rusim::UnitSim& HubFixture::AddUnit(int block, int slot, UnitOptions options) {
    rusim::UnitConfig cfg;
    cfg.address = "127.0." + std::to_string(block) + "." + std::to_string(10 + slot);
    cfg.unitNumber = static_cast<std::uint8_t>(slot);
    cfg.status = options.status;
    cfg.autoStatus = options.autoStatus;
    // A second call for the same slot destroys the earlier simulator, and references to it dangle.
    auto& unit = m_units[slot];
    unit = std::make_unique<rusim::UnitSim>(cfg);
    if (options.start) {
        EXPECT_TRUE(unit->Start()) << cfg.address;
    }
    // Written even when the unit is not started, which gives the hub a configured address where
    // nobody listens.
    SetUnitAddress(slot, cfg.address);
    return *unit;
}

void HubFixture::SetNumber(const std::string& name, std::uint32_t value) {
    WriteSettingNumber(name, value);
}

void HubFixture::SetText(const std::string& name, const std::string& value) {
    WriteSettingText(name, value);
}

void HubFixture::StartHub(const std::string& listenAddress, std::uint16_t listenPort) {
    m_listenAddress = listenAddress;
    m_listenPort = listenPort;
    HubNetConfig net;
    net.listenAddress = listenAddress;
    net.listenPort = listenPort;
    net.pairAddress = m_pairAddress;
    net.pairPort = m_pairPort;
    m_dlg = std::make_unique<CTSHBDlg>(&m_view, net);
    m_dlg->OnInitDialog();
}

bool HubFixture::ConnectApp(AppClient& app) {
    // With an application already connected, a session exists before this one; waiting for a
    // different one keeps the old session from passing as the new.
    const auto before = m_dlg->FirstSession();
    if (!app.Connect(m_listenAddress, m_listenPort))
        return false;
    return WaitUntil([&] {
        auto now = m_dlg->FirstSession();
        return now != nullptr && now != before;
    });
}

// The caller owns the returned descriptor and closes it. Any session ends the wait, so this suits
// a hub that has no application yet.
int HubFixture::ConnectBlockingApp(std::chrono::seconds sendBound) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_listenPort);
    ::inet_pton(AF_INET, m_listenAddress.c_str(), &sa.sin_addr);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        !WaitUntil([&] { return m_dlg->FirstSession() != nullptr; })) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // Set after connecting, so it bounds the sends only. Zero seconds would mean no limit at all.
    const timeval bound{static_cast<time_t>(sendBound.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    return fd;
}

bool HubFixture::SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        // A send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool HubFixture::WaitLinkUp(int slot, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
            // A link object can exist before its connection does, so both are checked.
            // WaitLinkDown instead wants the object gone: a link still connecting satisfies
            // neither.
            auto link = m_dlg->GetLink(slot);
            return link && link->IsConnected();
        },
        timeout);
}

bool HubFixture::WaitLinkDown(int slot, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return m_dlg->GetLink(slot) == nullptr; }, timeout);
}

std::vector<std::string> HubFixture::LogLines() const {
    std::vector<std::string> lines;
    std::ifstream in(m_dir / "vdxmanager.log");
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> HubFixture::LogTexts() const {
    // The qualifier is needed: inside the class, the plain name finds this member and hides the
    // free function.
    return test::LogTexts(m_dir / "vdxmanager.log");
}

std::filesystem::path HubFixture::SettingsFile() const {
    return m_dir / "config" / "tshb" / "user.reg";
}

bool HubFixture::IcmpAvailable() {
    return CPing::LoadIcmp();
}

void HubFixture::HoldSupervision() {
    m_dlg->StopReconnectThread();
}

bool HubFixture::OpenLink(int slot, std::chrono::milliseconds timeout) {
    // Posting only queues the request, hence the wait for the link.
    m_dlg->PostMessage(hubmsg::WM_UNIT_CONNECT, slot);
    return WaitLinkUp(slot, timeout);
}

void HubFixture::ChangeUnitAddress(int slot, const std::string& text) {
    SetUnitAddress(slot, text);
    m_dlg->ReloadUnitAddresses();
}

std::vector<std::string> HubFixture::LogTextsWith(const std::string& text) const {
    std::vector<std::string> found;
    for (auto& line : LogTexts())
        if (line.find(text) != std::string::npos)
            found.push_back(std::move(line));
    return found;
}

std::filesystem::path HubFixture::WriteFile(const std::filesystem::path& path,
                                            const std::vector<std::uint8_t>& bytes) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

} // namespace tshb::test
