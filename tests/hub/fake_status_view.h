/*
 * Keeps what it is told in public fields that a test can read or reset: the title and the slot
 * icons hold the latest value, while notices, window calls and icon changes are appended in order.
 * The class itself never clears these lists, so a test sees earlier calls as well.
 */
#pragma once

#include "hub/status_view.h"

#include <array>
#include <string>
#include <vector>

namespace tshb::test {

// Records what the controller shows, in place of a window (a person's screen cannot run here).
class FakeStatusView final : public IStatusView {
public:
    FakeStatusView() { icons.fill(0); }
    void SetSlotIcon(int slot, int iconId) override {
        // A slot outside 0 to 15 leaves icons alone but still shows up in iconCalls.
        if (slot >= 0 && slot < 16)
            icons[static_cast<std::size_t>(slot)] = iconId;
        iconCalls.push_back({slot, iconId});
    }
    void SetTitle(const std::string& text) override { title = text; }
    void ShowNormal() override { calls.push_back("show"); }
    void Hide() override { calls.push_back("hide"); }
    void Minimize() override { calls.push_back("minimize"); }
    void ShowNotice(const std::string& text) override { notices.push_back(text); }
    bool AddTrayIcon() override {
        calls.push_back("tray-add");
        return true;
    }
    void ShowTrayIcon() override { calls.push_back("tray-show"); }
    void HideTrayIcon() override { calls.push_back("tray-hide"); }
    void ShowAbout() override { calls.push_back("about"); }
    bool RunOptions() override {
        calls.push_back("options");
        return false;
    }

    std::array<int, 16> icons{};
    std::vector<std::pair<int, int>> iconCalls;
    std::vector<std::string> calls;
    std::vector<std::string> notices;
    std::string title;
};

} // namespace tshb::test
