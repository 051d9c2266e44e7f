#pragma once

#include "hub/app_client.h"
#include "hub/fake_status_view.h"
#include "hub/hub_net_config.h"
#include "hub/tshb_dlg.h"
#include "rusim/unit_sim.h"
#include "support/private_home.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tshb::test {

// How HubFixture::AddUnit sets up a simulated unit.
struct UnitOptions {
    std::uint8_t status = 0x30; // its status frame's byte
    bool autoStatus = false;    // sends its status frame once the link is up
    bool start = true;          // listening from the start
};

// One in-process hub per test: its own settings file and working directory (for the log) in a
// fresh temporary folder, a fake window, and a listener on an address of the test's own choice
// in 127.0.0.0/8, so tests can run side by side with simulators on other loopback addresses.
class HubFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Settings, written before StartHub() (the hub reads them at start-up).
    void SetUnitAddress(int slot, const std::string& text); // slot 16: "HBIP"
    void SetNumber(const std::string& name, std::uint32_t value);
    void SetText(const std::string& name, const std::string& value);

    // A simulated unit for the slot on 127.0.<block>.<10 + slot>, configured in the settings and
    // kept in m_units.
    rusim::UnitSim& AddUnit(int block, int slot, UnitOptions options = {});

    // Starts the controller as the program does (OnInitDialog), listening on listenAddress.
    void StartHub(const std::string& listenAddress, std::uint16_t listenPort = 3000);
    // Connects an application to the hub's listener and waits until the hub has its session.
    bool ConnectApp(AppClient& app);
    // An application that writes with blocking sends, as most do: it waits while the hub does
    // not read, at most sendBound a send (a test that fails never leaves it waiting for good).
    // Connected once the hub has its session; -1 when it could not be.
    int ConnectBlockingApp(std::chrono::seconds sendBound);
    // All of bytes on a blocking socket; false when a send failed or timed out.
    static bool SendAll(int fd, const std::vector<std::uint8_t>& bytes);
    // Waits until the slot's link is up (state 48 or 32) or down.
    bool WaitLinkUp(int slot, std::chrono::milliseconds timeout = std::chrono::milliseconds(8000));
    bool WaitLinkDown(int slot,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(8000));

    // The log file's lines (the hub writes "vdxmanager.log" in its working directory).
    std::vector<std::string> LogLines() const;
    // Log lines without their time stamp ("Run VDXManager", "Address:#03 Connected", ...).
    std::vector<std::string> LogTexts() const;
    std::filesystem::path SettingsFile() const;

    // True when this machine can send ICMP echoes (the unit supervision needs them).
    static bool IcmpAvailable();

    // Stops the hub's reconnect loop, so that the links a test opens with OpenLink stay exactly
    // as they are (no probe closes or adds one) and slow-probe flags stay as routing left them.
    void HoldSupervision();
    // Asks the hub for the slot's link as the reconnect loop does (WM_UNIT_CONNECT) and waits
    // until it is up. Works without ICMP echo.
    bool OpenLink(int slot, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Rewrites the slot's address setting and lets the hub read the addresses again, as saving
    // the IP Setting dialog does.
    void ChangeUnitAddress(int slot, const std::string& text);
    // Log lines without time stamp that contain text, in order.
    std::vector<std::string> LogTextsWith(const std::string& text) const;
    // Writes a file (creating its folders) and returns its path.
    std::filesystem::path WriteFile(const std::filesystem::path& path,
                                    const std::vector<std::uint8_t>& bytes) const;

    std::optional<PrivateHome> m_home;
    std::filesystem::path m_dir; // m_home's folder
    FakeStatusView m_view;
    std::map<int, std::unique_ptr<rusim::UnitSim>> m_units;
    std::unique_ptr<CTSHBDlg> m_dlg;
    std::string m_listenAddress;
    std::uint16_t m_listenPort = 3000;
    // The redundant pair's server address and port, set before StartHub (empty: every address).
    std::string m_pairAddress;
    std::uint16_t m_pairPort = 8123;
};

} // namespace tshb::test
