/*
 * A test double that stands behind both interfaces at once and carries nothing out. Both sets of
 * calls go into one list, so a test can check their order across the two interfaces by comparing
 * strings.
 */
#pragma once

#include "hub/hub_commands.h"
#include "hub/ip_map_view.h"

#include <cstdint>
#include <string>
#include <vector>

// Records what the window asks of the controller, its commands and the IP Setting dialog's calls,
// in the order they come, each by its message's name.
class RecordingHub final : public IHubCommands, public IIpMapOwner {
public:
    std::vector<std::string> calls;
    // Starts empty and is changed by no method here, SetFrozen included: a test fills it
    // beforehand, or reads what a caller wrote through the reference.
    std::vector<std::uint16_t> frozen;

    void OnCancel() override { calls.emplace_back("cancel"); }
    void OnOK() override { calls.emplace_back("ok"); }
    void OnMenuExit() override { calls.emplace_back("menu-exit"); }
    void OnTrayExit() override { calls.emplace_back("tray-exit"); }
    void OnIpSetting() override { calls.emplace_back("ip-setting"); }
    void OnOptions() override { calls.emplace_back("options"); }
    void OnShowStatusWindow() override { calls.emplace_back("show"); }
    void OnHideStatusWindow() override { calls.emplace_back("hide"); }
    void OnAbout() override { calls.emplace_back("about"); }
    // The argument becomes part of the entry: OnSize(true) adds "size 1".
    void OnSize(bool minimized) override { calls.emplace_back(minimized ? "size 1" : "size 0"); }
    void SetFrozen(bool on) override { calls.emplace_back(on ? "freeze 1" : "freeze 0"); }
    // Leaves no entry in calls, so reading the states does not disturb an expected sequence.
    std::vector<std::uint16_t>& GetFrozenStates() override { return frozen; }
    void RefreshUnitIcons() override { calls.emplace_back("refresh"); }
    void CloseAllUnitLinks() override { calls.emplace_back("close-links"); }
    void ReloadUnitAddresses() override { calls.emplace_back("reload"); }
    void PostIpMapClosed() override { calls.emplace_back("ipmap-closed"); }
};
