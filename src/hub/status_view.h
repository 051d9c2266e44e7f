#pragma once

#include <string>

class IIpMapDialog;
class IIpMapOwner;

// The controller's narrow view of its window and tray icon. The controller decides; the view only
// shows. A headless hub uses a view that shows nothing.
class IStatusView {
public:
    virtual ~IStatusView() = default;
    // Slot 0..15; icon is one of the unit-state icon ids (144 up, 145 seen by the HB7000,
    // 146 down).
    virtual void SetSlotIcon(int slot, int iconId) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void ShowNormal() = 0;
    virtual void Hide() = 0;
    virtual void Minimize() = 0;
    // A message box with the program title; it does not block: the hub works on while it is up.
    virtual void ShowNotice(const std::string& text) = 0;
    // Notification-area icon with the tool tip "Vardex Manager"; false when there is no tray.
    virtual bool AddTrayIcon() = 0;
    virtual void ShowTrayIcon() = 0;
    virtual void HideTrayIcon() = 0;
    // The icon is in a notification area now, where the user can click it.
    virtual bool TrayIconShown() const { return false; }
    // The window is on the screen (normal or minimised), not hidden.
    virtual bool IsWindowShown() const { return false; }
    // The About box, modal; returns when the user has closed it.
    virtual void ShowAbout() = 0;
    // The Options dialog, modal: true when it was closed with OK, which has stored the settings.
    virtual bool RunOptions() = 0;
    // The IP Setting dialog (dialog 135), modeless: the one that exists, else a new one created
    // with its window for the owner. Nothing from a view without it.
    virtual IIpMapDialog* OpenIpSetting(IIpMapOwner& /*owner*/) { return nullptr; }
    // The dialog that exists, or nothing.
    virtual IIpMapDialog* IpSetting() { return nullptr; }
    // WM_IPMAP_CLOSED: destroys the dialog's window and the dialog (a dialog whose scan still
    // runs is asked to stop and goes once it has returned).
    virtual void DestroyIpSetting() {}
};

// The view of a hub without a display.
class CNullStatusView final : public IStatusView {
public:
    void SetSlotIcon(int, int) override {}
    void SetTitle(const std::string&) override {}
    void ShowNormal() override {}
    void Hide() override {}
    void Minimize() override {}
    void ShowNotice(const std::string&) override {}
    bool AddTrayIcon() override { return false; }
    void ShowTrayIcon() override {}
    void HideTrayIcon() override {}
    void ShowAbout() override {}
    bool RunOptions() override { return false; }
};
