#pragma once

#include "hub/hub_net_config.h"
#include "hub/tshb_dlg.h"
#include "shell/status_window.h"
#include "support/private_home.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tshb::test {

// The controller with its real status window, as the program runs them, on the offscreen
// platform: a settings file and working directory (for the log) of the test's own, a listener on
// a loopback address of the test's choice.
class HubWindowFixture : public ::testing::Test {
protected:
    // A notification area the test brings and takes away (there is none on the offscreen
    // platform): set before StartHub to give the window this one.
    struct TrayArea {
        bool present = true;
    };

    void SetUp() override;
    void TearDown() override;

    void SetNumber(const std::string& name, std::uint32_t value);
    void StartHub(const std::string& listenAddress);
    // Log lines without their time stamp.
    std::vector<std::string> LogTexts() const;

    std::optional<PrivateHome> m_home;
    std::filesystem::path m_dir; // m_home's folder
    std::unique_ptr<CTSHBDlg> m_dlg;
    std::unique_ptr<CStatusWindow> m_window;
    std::optional<TrayArea> m_trayArea;
};

} // namespace tshb::test
