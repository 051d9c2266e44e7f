/*
 * Stands in for the hub behind its command interface: each call only appends its name to one list,
 * which a test compares with the sequence it expects. Nothing here empties the list between steps.
 */
#pragma once

#include "hub/hub_commands.h"

#include <string>
#include <vector>

// Records the user's commands in the order the window and tray hand them on.
class FakeHubCommands final : public IHubCommands {
public:
    std::vector<std::string> calls;

    void OnCancel() override { calls.emplace_back("OnCancel"); }
    void OnOK() override { calls.emplace_back("OnOK"); }
    void OnMenuExit() override { calls.emplace_back("OnMenuExit"); }
    void OnTrayExit() override { calls.emplace_back("OnTrayExit"); }
    void OnIpSetting() override { calls.emplace_back("OnIpSetting"); }
    void OnOptions() override { calls.emplace_back("OnOptions"); }
    void OnShowStatusWindow() override { calls.emplace_back("OnShowStatusWindow"); }
    void OnHideStatusWindow() override { calls.emplace_back("OnHideStatusWindow"); }
    void OnAbout() override { calls.emplace_back("OnAbout"); }
    // The state is part of the text, so minimizing and restoring stay distinct in the list.
    void OnSize(bool minimized) override {
        calls.emplace_back(minimized ? "OnSize(minimized)" : "OnSize(restored)");
    }
};
