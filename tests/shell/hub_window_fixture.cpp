#include "hub_window_fixture.h"

#include "log/event_log.h"
#include "platform/ui_thread.h"
#include "settings/settings_readers.h"
#include "support/files.h"
#include "support/wait.h"

namespace tshb::test {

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
    m_window.reset();
    m_dlg.reset();
    SpinFor(std::chrono::milliseconds(20));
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
    m_window = std::make_unique<CStatusWindow>(*m_dlg);
    m_dlg->SetView(m_window.get());
    m_dlg->OnInitDialog();
}

std::vector<std::string> HubWindowFixture::LogTexts() const {
    return test::LogTexts(m_dir / "vdxmanager.log");
}

} // namespace tshb::test
