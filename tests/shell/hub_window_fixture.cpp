/*
 * Builds the controller and its status window for a test and takes them down without leaving
 * either with a pointer to a destroyed partner. SetUp prepares the thread and the home folder,
 * StartHub creates and joins the two objects, and TearDown separates them before destroying them.
 */
#include "hub_window_fixture.h"

#include "log/event_log.h"
#include "platform/ui_thread.h"
#include "settings/settings_readers.h"
#include "support/files.h"
#include "support/wait.h"

namespace tshb::test {
namespace {

// Takes icons while the test's area is present; keeps no hidden state, as an X11 tray does not.
class TestTrayShell final : public ITrayShell {
public:
    explicit TestTrayShell(const bool& present) : m_present(present) {}
    bool Supported() const override { return true; }
    bool HidesByState() const override { return false; }
    bool Add(const QString&, const QIcon&, bool) override { return m_present; }
    bool SetHidden(bool) override { return false; }
    bool Delete() override { return true; }

private:
    // Held by reference so that a test can switch the area on or off while the window runs.
    const bool& m_present;
};

} // namespace

void HubWindowFixture::SetUp() {
    plat::UiThread::Init();
    m_home.emplace("tshb-shell-test");
    m_dir = m_home->Dir();
}

void HubWindowFixture::TearDown() {
    if (m_dlg) {
        m_dlg->Shutdown();
        m_dlg->SetView(nullptr);
    }
    // The window was given a reference to the controller, so it goes first.
    m_window.reset();
    m_dlg.reset();
    SpinFor(std::chrono::milliseconds(20));
    // The log lies in the home folder, so it is closed before that folder goes.
    CloseLog();
    m_home.reset();
}

void HubWindowFixture::SetNumber(const std::string& name, std::uint32_t value) {
    WriteSettingNumber(name, value);
}

void HubWindowFixture::StartHub(const std::string& listenAddress) {
    HubNetConfig net;
    net.listenAddress = listenAddress;
    m_dlg = std::make_unique<CTSHBDlg>(nullptr, net);
    m_window = std::make_unique<CStatusWindow>(
        *m_dlg, nullptr,
        m_trayArea ? std::make_unique<TestTrayShell>(m_trayArea->present) : nullptr);
    // The window needs a finished controller, so the view is joined afterwards, but still before
    // OnInitDialog runs.
    m_dlg->SetView(m_window.get());
    m_dlg->OnInitDialog();
}

std::vector<std::string> HubWindowFixture::LogTexts() const {
    return test::LogTexts(m_dir / "vdxmanager.log");
}

} // namespace tshb::test
