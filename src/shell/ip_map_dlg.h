#pragma once

#include "addressing/ip_map_logic.h"
#include "hub/ip_map_view.h"

#include <QDialog>
#include <QMessageBox>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CIpAddressEdit;
class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

// The IP Setting dialog, dialog 135: the sixteen slot entries (an address, or "HB" for a unit
// behind the HB7000), the HB7000's address and the automatic scan's range. Modeless, below the
// main window and following it; while it is open the controller is frozen and the status window
// shows the dialog's preview of its entries. What it decides without widgets lives in
// ip_map_logic.h; this class mirrors its boxes to and from that logic.
//
// The scan runs inside the Auto Check handler and keeps the dialog live (the button reads
// "Stop"). Save and Exit, Cancel and the hub's exit wait for it: they ask it to stop, and are
// carried out once the results found so far have been placed.
class CIPMapDlg final : public QDialog, public IIpMapDialog {
    Q_OBJECT
public:
    // Control ids of the resource, also the controls' object names ("control1056", ...).
    static constexpr int kIdAutoCheck = 1056;
    static constexpr int kIdFrom = 1057;
    static constexpr int kIdTo = 1058;
    static constexpr int kIdHubIp = 1098;
    static constexpr int kIdProgress = 1061;
    static constexpr int kIdSaveAndExit = 1;
    static constexpr int kIdClearIp = 1063;
    static constexpr int kIdCancel = 1116;
    // Slot i: its IP box, its RU7k box and its "Connect to HB7000" text.
    static constexpr std::array<int, SlotEntries::kSlots> kIpBoxIds{
        1033, 1017, 1018, 1019, 1020, 1021, 1022, 1023,
        1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032};
    static constexpr int kCheckIdFirst = 1082;
    static constexpr int kLabelIdFirst = 1099;

    // main: the status window the dialog stands below (its parent).
    CIPMapDlg(IIpMapOwner& owner, QWidget* main);
    ~CIPMapDlg() override;

    // IIpMapDialog.
    std::vector<std::uint16_t>& HubReportedSlots() override { return m_hubSlots; }
    void LoadFromStore() override;
    void ShowDialog() override;
    void PlaceBelowMain(bool adjust) override;
    bool IsScanning() const override { return m_scan.IsScanning(); }
    void CloseForExit() override;

    // The slot entries as the boxes show them.
    std::string EntryText(int slot) const;
    int PlaceEntry(const std::string& text, int slot);
    int FirstFreeSlot() const;
    void UpdateHubLabels();
    void ClearAllEntries();
    void RefreshPreview();
    bool HasChanges() const;
    void SaveToStore();
    // From, To, HB7000 IP and the entries as the boxes hold them.
    IpMapFields Fields() const;

    // WM_DESTROY: leaves the freeze and forgets the controller; the window goes after it.
    void OnDestroy();

public Q_SLOTS:
    void accept() override; // OnOK: "&Save and Exit" and Enter
    void reject() override; // OnCancel: Escape (and the close box through OnClose)

protected:
    void closeEvent(QCloseEvent* event) override; // OnClose

private:
    enum class PendingClose { kNone, kSave, kCancel, kExit };

    void OnAutoCheck();
    int OnIpMapScan();
    void RunScan();
    void OnClearIp();
    void OnEntryCheck();
    void OnEntryChanged();
    void OnCancelButton();
    void CloseAfterScan(PendingClose close);
    void SetFrozen(bool frozen);
    QMessageBox::StandardButton Ask(const char* caption, const std::string& text);
    void SetEntries(const SlotEntries& entries);
    SlotEntries Entries() const;

    IIpMapOwner* m_owner; // forgotten when the window goes
    std::vector<std::uint16_t> m_hubSlots;
    AutoCheckState m_scan;
    PendingClose m_pendingClose = PendingClose::kNone;
    // Set while the program fills the boxes, whose change signals are then no user edits.
    bool m_filling = false;

    QPushButton* m_autoCheck = nullptr;
    CIpAddressEdit* m_from = nullptr;
    CIpAddressEdit* m_to = nullptr;
    CIpAddressEdit* m_hubIp = nullptr;
    QProgressBar* m_progress = nullptr;
    std::array<CIpAddressEdit*, SlotEntries::kSlots> m_ipBoxes{};
    std::array<QCheckBox*, SlotEntries::kSlots> m_checks{};
    std::array<QLabel*, SlotEntries::kSlots> m_hubLabels{};
};
