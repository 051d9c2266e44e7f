#pragma once

#include <cstdint>
#include <vector>

// The IP Setting dialog and the controller, each as the other sees it. The dialog is a window
// of the status view; the controller opens it through IStatusView and is called back through
// IIpMapOwner. Everything here runs on the UI thread.

// What the dialog asks of the controller.
class IIpMapOwner {
public:
    virtual ~IIpMapOwner() = default;
    // Frozen: no new unit links, and the status window shows the frozen states.
    virtual void SetFrozen(bool frozen) = 0;
    // The sixteen states the status window shows while frozen; the dialog rewrites them as its
    // preview and the scan as its results.
    virtual std::vector<std::uint16_t>& GetFrozenStates() = 0;
    virtual void RefreshUnitIcons() = 0;
    virtual void CloseAllUnitLinks() = 0;
    // The saved addresses are taken over: links of changed slots close.
    virtual void ReloadUnitAddresses() = 0;
    // Posts WM_IPMAP_CLOSED: the controller destroys the dialog once the posting handler is
    // done with it.
    virtual void PostIpMapClosed() = 0;
};

// What the controller asks of the dialog.
class IIpMapDialog {
public:
    virtual ~IIpMapDialog() = default;
    // The slots the HB7000 serves, filled by the controller before the dialog is shown and by
    // the scan.
    virtual std::vector<std::uint16_t>& HubReportedSlots() = 0;
    virtual void LoadFromStore() = 0;
    // Shows it as a normal window.
    virtual void ShowDialog() = 0;
    // Directly below the main window; with adjust, the main window first moves up as far as the
    // dialog would reach beyond the work area's height.
    virtual void PlaceBelowMain(bool adjust) = 0;
    // A scan runs in the dialog's handler: the dialog must not be destroyed before it returns.
    virtual bool IsScanning() const = 0;
    // The hub ends: a running scan is asked to stop, the dialog leaves the freeze and hides.
    virtual void CloseForExit() = 0;
};
