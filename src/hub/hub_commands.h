#pragma once

// The user's commands from the status window, its menus and the tray icon, as the controller
// takes them. Called on the UI thread.
class IHubCommands {
public:
    virtual ~IHubCommands() = default;
    virtual void OnCancel() = 0;           // close box or Esc
    virtual void OnOK() = 0;               // Enter
    virtual void OnMenuExit() = 0;         // menu bar "E&xit"
    virtual void OnTrayExit() = 0;         // tray popup "Exit"
    virtual void OnIpSetting() = 0;        // "&IP -> RU#"
    virtual void OnOptions() = 0;          // "&Options..."
    virtual void OnShowStatusWindow() = 0; // tray popup "Show RUs Status_Window"
    virtual void OnHideStatusWindow() = 0; // tray popup "Hide RUs Status Window"
    virtual void OnAbout() = 0;            // system menu "&About Me..."
    // The window was minimised (by the user, or by "Min" at start) or restored.
    virtual void OnSize(bool minimized) = 0;
    // The tray icon left the screen with its notification area (the tray's program ended).
    virtual void OnTrayIconLost() {}
    // A ball's menu: the slot's link is closed and made again by the next pass.
    virtual void OnReconnectSlot(int /*slot*/) {}
    // A ball's menu: suspends (false) or resumes (true) relaying to the slot, as the hub
    // commands ',' and '-' do.
    virtual void OnSetSlotRelay(int /*slot*/, bool /*on*/) {}
};
