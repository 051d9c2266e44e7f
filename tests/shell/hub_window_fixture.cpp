#include "hub_window_fixture.h"

#include "log/event_log.h"
#include "platform/ui_thread.h"
#include "settings/settings_readers.h"
#include "support/wait.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <unistd.h>

namespace tshb::test {

void HubWindowFixture::SetUp() {
    plat::UiThread::Init();
    std::random_device rd;
    m_dir = std::filesystem::temp_directory_path() /
            ("tshb-shell-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(m_dir / "config");
    std::filesystem::create_directories(m_dir / "xdg");
    ::setenv("XDG_CONFIG_HOME", (m_dir / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (m_dir / "xdg").c_str(), 1);
    m_oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(m_dir);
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
    std::filesystem::current_path(m_oldCwd);
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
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
    static const std::regex stamp(R"(^\d\d:\d\d:\d\d \d\d-\d\d-\d{4} )");
    std::vector<std::string> texts;
    std::ifstream in(m_dir / "vdxmanager.log");
    for (std::string line; std::getline(in, line);)
        texts.push_back(std::regex_replace(line, stamp, ""));
    return texts;
}

} // namespace tshb::test
