/*
 * Edits the table of slot addresses and hub ticks, and can fill it by scanning an address range.
 * Changes to the table work on a SlotEntries copy: Entries() gathers the widgets, the copy is
 * altered, and SetEntries() puts it back with m_filling set, so that OnEntryChanged ignores the
 * fill. The buttons and CloseForExit ask m_scan before closing; a refused close waits in
 * m_pendingClose until RunScan ends and CloseAfterScan repeats it. The freeze and the preview
 * states go to m_owner, which OnDestroy sets to null.
 */
#include "shell/ip_map_dlg.h"

#include "addressing/ip_map_store.h"
#include "addressing/scan_address.h"
#include "addressing/unit_scan.h"
#include "resources/resource_ids.h"
#include "shell/dialog_units.h"
#include "shell/ip_address_edit.h"
#include "units/km.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>

namespace {

using shell::ControlName;
using shell::Place;

QLabel* Text(QWidget* parent, const char* text, const shell::DialogUnits& du, int x, int y, int w,
             int h = 9) {
    return Place(new QLabel(QString::fromLatin1(text), parent), 0, du, x, y, w, h);
}

// The two halves of the slot table: slots 0..7 on the left, 8..15 on the right.
constexpr int kRowsPerHalf = 8;
constexpr int kHalfWidth = 130;
constexpr int kFirstRowY = 58;
constexpr int kRowStep = 13;

} // namespace

CIPMapDlg::CIPMapDlg(IIpMapOwner& owner, QWidget* main) : QDialog(main), m_owner(&owner) {
    const shell::DialogUnits du = shell::SetUpDialogFrame(
        *this, res::kDlgIpSetting, QString::fromLatin1(kIpMapTitle), 10, 275, 194);
    setModal(false);

    // The top band: Auto Check, the scan range, the HB7000 and the scan's progress.
    m_autoCheck = Place(new QPushButton(QString::fromLatin1(kAutoCheckCaption), this), kIdAutoCheck,
                        du, 7, 7, 50, 27);
    // Push buttons in a QDialog are auto-default, so with the focus here Enter would press this
    // one instead of Save and Exit.
    m_autoCheck->setAutoDefault(false);
    connect(m_autoCheck, &QPushButton::clicked, this, &CIPMapDlg::OnAutoCheck);
    Text(this, "From", du, 64, 9, 20);
    m_from = Place(new CIpAddressEdit(this), kIdFrom, du, 86, 7, 78, 12);
    Text(this, "To", du, 64, 23, 20);
    m_to = Place(new CIpAddressEdit(this), kIdTo, du, 86, 21, 78, 12);
    Text(this, "HB7000 IP", du, 172, 2, 60);
    m_hubIp = Place(new CIpAddressEdit(this), kIdHubIp, du, 172, 11, 96, 12);
    m_progress = Place(new QProgressBar(this), kIdProgress, du, 172, 26, 96, 8);
    m_progress->setTextVisible(false);
    m_progress->hide();

    // The slot table in its frame, each half under its own column headers.
    auto* frame = Place(new QGroupBox(this), 0, du, 7, 40, 261, 129);
    frame->setObjectName(QStringLiteral("groupSlots"));
    for (int half = 0; half < 2; ++half) {
        const int x = 7 + half * kHalfWidth;
        Text(this, "RU#", du, x + 5, 46, 18);
        Text(this, "RU7k", du, x + 23, 46, 22);
        Text(this, "IP Address", du, x + 50, 46, 60);
    }
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot) {
        const auto index = static_cast<std::size_t>(slot);
        // Slot 9 is in the right half, second row: x = 7 + 130 = 137 and y = 58 + 13 = 71.
        const int x = 7 + (slot / kRowsPerHalf) * kHalfWidth;
        const int y = kFirstRowY + (slot % kRowsPerHalf) * kRowStep;
        Place(new QLabel(QString::number(slot), this), 0, du, x + 7, y + 2, 12, 9);
        m_checks[index] =
            Place(new QCheckBox(this), kCheckIdFirst + slot, du, x + 27, y + 1, 12, 10);
        // clicked is not emitted by setChecked, so SetEntries never lands in OnEntryCheck. The
        // address boxes do signal Changed when filled by the program, which is why their handler
        // tests m_filling.
        connect(m_checks[index], &QCheckBox::clicked, this, &CIPMapDlg::OnEntryCheck);
        m_ipBoxes[index] = Place(new CIpAddressEdit(this), kIpBoxIds[index], du, x + 45, y, 78, 12);
        connect(m_ipBoxes[index], &CIpAddressEdit::Changed, this, &CIPMapDlg::OnEntryChanged);
        // Lies over the same place as the address box; UpdateHubLabels shows one of the two.
        m_hubLabels[index] = Place(new QLabel(QString::fromLatin1(kConnectToHubLabel), this),
                                   kLabelIdFirst + slot, du, x + 45, y + 2, 78, 9);
        m_hubLabels[index]->hide();
    }

    auto* clearIp =
        Place(new QPushButton(QStringLiteral("Clear &IP"), this), kIdClearIp, du, 50, 174, 54, 14);
    clearIp->setAutoDefault(false);
    connect(clearIp, &QPushButton::clicked, this, &CIPMapDlg::OnClearIp);
    auto* save = Place(new QPushButton(QStringLiteral("&Save and Exit"), this), kIdSaveAndExit, du,
                       110, 174, 60, 14);
    save->setDefault(true);
    connect(save, &QPushButton::clicked, this, &CIPMapDlg::accept);
    auto* cancel =
        Place(new QPushButton(QStringLiteral("&Cancel"), this), kIdCancel, du, 176, 174, 54, 14);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &CIPMapDlg::OnCancelButton);

    // OnInitDialog.
    LoadFromStore();
}

CIPMapDlg::~CIPMapDlg() {
    OnDestroy();
}

// Thaws the owner a last time, then drops the pointer. The order matters, because SetFrozen does
// nothing once m_owner is null, and the null test makes a second call harmless.
void CIPMapDlg::OnDestroy() {
    if (m_owner == nullptr)
        return;
    SetFrozen(false);
    m_owner = nullptr;
}

void CIPMapDlg::SetFrozen(bool frozen) {
    if (m_owner != nullptr)
        m_owner->SetFrozen(frozen);
}

// ---- the boxes ---------------------------------------------------------------------------------

SlotEntries CIPMapDlg::Entries() const {
    SlotEntries entries;
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot) {
        const auto index = static_cast<std::size_t>(slot);
        entries.SetIpText(slot, m_ipBoxes[index]->Text().toStdString());
        entries.SetChecked(slot, m_checks[index]->isChecked());
    }
    return entries;
}

// Leaves the choice between address box and hub label as it was, so callers follow it with
// UpdateHubLabels when ticks may have changed.
void CIPMapDlg::SetEntries(const SlotEntries& entries) {
    m_filling = true;
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot) {
        const auto index = static_cast<std::size_t>(slot);
        const QString text = QString::fromStdString(entries.IpText(slot));
        if (m_ipBoxes[index]->Text() != text)
            m_ipBoxes[index]->SetText(text);
        m_checks[index]->setChecked(entries.IsChecked(slot));
    }
    m_filling = false;
}

IpMapFields CIPMapDlg::Fields() const {
    IpMapFields fields;
    fields.entries = Entries();
    fields.from = m_from->Text().toStdString();
    fields.to = m_to->Text().toStdString();
    fields.hubIp = m_hubIp->Text().toStdString();
    return fields;
}

std::string CIPMapDlg::EntryText(int slot) const {
    return Entries().EntryText(slot);
}

int CIPMapDlg::PlaceEntry(const std::string& text, int slot) {
    SlotEntries entries = Entries();
    const int used = entries.PlaceEntry(text, slot);
    SetEntries(entries);
    UpdateHubLabels();
    return used;
}

int CIPMapDlg::FirstFreeSlot() const {
    return Entries().FirstFreeSlot();
}

// A hidden address box keeps its text, so removing the tick shows the same address again.
void CIPMapDlg::UpdateHubLabels() {
    for (std::size_t index = 0; index < m_checks.size(); ++index) {
        const bool viaHub = m_checks[index]->isChecked();
        m_ipBoxes[index]->setVisible(!viaHub);
        m_hubLabels[index]->setVisible(viaHub);
    }
}

void CIPMapDlg::ClearAllEntries() {
    SlotEntries entries = Entries();
    entries.ClearAllEntries();
    SetEntries(entries);
    m_filling = true;
    m_hubIp->Clear();
    m_filling = false;
}

void CIPMapDlg::RefreshPreview() {
    if (m_owner == nullptr)
        return;
    // The leading :: picks the free function; without it the name would mean this method.
    // m_hubSlots holds what the last scan reported and is empty before the first one.
    const auto states = ::RefreshPreview(Entries(), m_hubSlots);
    m_owner->GetFrozenStates().assign(states.begin(), states.end());
    m_owner->RefreshUnitIcons();
}

// ---- the store
// -----------------------------------------------------------------------------------

void CIPMapDlg::LoadFromStore() {
    IpMapFields fields = Fields();
    ::LoadFromStore(fields, ReadIpMapStored(), LocalAddress());
    SetEntries(fields.entries);
    UpdateHubLabels();
    m_filling = true;
    m_from->SetText(QString::fromStdString(fields.from));
    m_to->SetText(QString::fromStdString(fields.to));
    m_hubIp->SetText(QString::fromStdString(fields.hubIp));
    m_filling = false;
}

// Calls ReadIpMapStored anew each time instead of comparing with the values loaded when the dialog
// was built.
bool CIPMapDlg::HasChanges() const {
    return ::HasChanges(Fields(), ReadIpMapStored());
}

void CIPMapDlg::SaveToStore() {
    WriteIpMapStored(::SaveToStore(Fields()));
}

// ---- placement
// -------------------------------------------------------------------------------------

void CIPMapDlg::ShowDialog() {
    showNormal();
    raise();
    activateWindow();
}

void CIPMapDlg::PlaceBelowMain(bool adjust) {
    QWidget* main = parentWidget();
    if (main == nullptr)
        return;
    QRect m = main->frameGeometry();
    const QRect d = frameGeometry();
    if (adjust && main->screen() != nullptr) {
        // Compared with the work area's height, not with its bottom edge.
        const QRect w = main->screen()->availableGeometry();
        // With the main window at y 300 and 400 high, a dialog 350 high and a work area of 1000,
        // the excess is 50: the main window goes up to 250 and the dialog to 650. m is moved
        // along, so the final move uses the new position.
        const int excess = m.y() + m.height() + d.height() - w.height();
        if (excess > 0) {
            m.moveTop(m.y() - excess);
            main->move(m.topLeft());
        }
    }
    move(m.x(), m.y() + m.height());
}

// ---- handlers
// ---------------------------------------------------------------------------------------

QMessageBox::StandardButton CIPMapDlg::Ask(const char* caption, const std::string& text) {
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(caption),
                    QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No, this);
    // exec() dispatches events while it waits, so the dialog may have been closed when the answer
    // arrives; OnAutoCheck therefore tests its state again.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

void CIPMapDlg::OnEntryCheck() {
    UpdateHubLabels();
    RefreshPreview();
}

void CIPMapDlg::OnEntryChanged() {
    if (m_filling)
        return;
    // While every entry equals its stored value the preview stays as it is.
    if (AnyEntryChanged(Entries(), ReadIpMapStored()))
        RefreshPreview();
}

void CIPMapDlg::OnClearIp() {
    if (Ask(kClearIpCaption, kClearIpQuestion) != QMessageBox::Yes)
        return;
    ClearAllEntries();
    SetFrozen(true);
    if (m_owner != nullptr)
        m_owner->CloseAllUnitLinks();
    UpdateHubLabels();
}

void CIPMapDlg::accept() {
    // During a scan the close is only noted; RunScan comes back here through CloseAfterScan when
    // the scan has ended.
    if (!m_scan.RequestClose()) {
        m_pendingClose = PendingClose::kSave;
        return;
    }
    if (HasChanges()) {
        // The new values must be in the store before the owner is told to reload them.
        SaveToStore();
        if (m_owner != nullptr)
            m_owner->ReloadUnitAddresses();
    }
    SetFrozen(false);
    if (m_owner != nullptr)
        m_owner->PostIpMapClosed();
    QDialog::accept();
}

// Drops the entries without comparing or saving them, but tells the owner about the closing as
// accept() does. A running scan postpones it in the same way.
void CIPMapDlg::OnCancelButton() {
    if (!m_scan.RequestClose()) {
        m_pendingClose = PendingClose::kCancel;
        return;
    }
    SetFrozen(false);
    if (m_owner != nullptr)
        m_owner->PostIpMapClosed();
    reject();
}

void CIPMapDlg::reject() {
    SetFrozen(false);
    QDialog::reject();
}

void CIPMapDlg::closeEvent(QCloseEvent* event) {
    SetFrozen(false);
    QDialog::closeEvent(event); // the cancel command: reject()
}

// Saves nothing and, unlike the two buttons, makes no PostIpMapClosed call.
void CIPMapDlg::CloseForExit() {
    if (!m_scan.RequestClose()) {
        m_pendingClose = PendingClose::kExit;
        return;
    }
    reject();
}

// Runs the postponed command from its beginning, so kSave compares and saves the entries as the
// scan left them.
void CIPMapDlg::CloseAfterScan(PendingClose close) {
    switch (close) {
    case PendingClose::kSave:
        accept();
        break;
    case PendingClose::kCancel:
        OnCancelButton();
        break;
    case PendingClose::kExit:
        reject();
        break;
    case PendingClose::kNone:
        break;
    }
}

// ---- the automatic scan
// -------------------------------------------------------------------------------

void CIPMapDlg::OnAutoCheck() {
    // One button both starts and stops: a press during a scan only asks for the stop and leaves
    // the rest to the RunScan call still in progress.
    if (m_scan.OnPress() == AutoCheckState::Press::StopRequested)
        return;
    if (Ask(kConfirmCaption, ScanConfirmationText()) != QMessageBox::Yes)
        return;
    // Closed while the question was up (the hub's exit, say): no scan for a dialog that is gone.
    if (m_owner == nullptr || !isVisible())
        return;
    // From here the dialog counts as scanning, so that nothing the dispatching below lets through
    // can close it before the scan has returned.
    if (!m_scan.Begin())
        return;
    m_owner->GetFrozenStates().assign(SlotEntries::kSlots, kFrozenNoUnit);
    m_owner->RefreshUnitIcons();
    // A tick clicked during the scan refreshes the preview, which must not use the slots an
    // earlier scan reported.
    m_hubSlots.clear();
    SetFrozen(true);
    OnIpMapScan();
}

int CIPMapDlg::OnIpMapScan() {
    // Empties the slots and the hub address, both of which RunScan fills from its results. From
    // and To are kept, as they define the range.
    ClearAllEntries();
    UpdateHubLabels();
    RunScan();
    return 1;
}

// Returns only when the scan is over. Other handlers of this dialog can run inside RunUnitScan, so
// the entries and m_owner are looked at afresh afterwards instead of being carried over from
// before.
void CIPMapDlg::RunScan() {
    m_autoCheck->setText(QString::fromLatin1(m_scan.Caption()));
    SetFrozen(true);
    // Takes copies of both range texts, so editing From or To during the scan does not affect it.
    const ScanRequest request{m_from->Text().toStdString(), m_to->Text().toStdString(),
                              ThisComputerAddresses()};
    const ScanRange range = ComputeScanRange(request);
    m_progress->setRange(static_cast<std::int16_t>(range.first),
                         static_cast<std::int16_t>(range.last));
    m_progress->setValue(range.first);
    m_progress->show();
    // The cleared entries, "Stop" and the progress bar reach the screen before the first probe.
    PumpWaitingMessages();

    // Candidates are probed on worker threads; between its waits the engine dispatches this
    // thread's messages, so the dialog, the status window and the hub stay live.
    const ScanOutcome outcome = RunUnitScan(
        request, [this](const ScanProgress& p) { m_progress->setValue(p.position); },
        m_scan.StopToken());

    // PlaceScanResults, into the entries as they are now (Clear IP may have run meanwhile).
    SlotEntries entries = Entries();
    std::array<int, SlotEntries::kSlots> states{};
    PlaceScanResults(outcome.found, entries, states);
    SetEntries(entries);
    UpdateHubLabels();
    m_hubSlots = outcome.found.hubReportedSlots;
    if (m_owner != nullptr) {
        m_owner->GetFrozenStates().assign(states.begin(), states.end());
        m_owner->RefreshUnitIcons();
    }

    // Called only after the results are in the boxes, because a postponed save that follows has to
    // find them there.
    const bool closeNow = m_scan.End();
    m_autoCheck->setText(QString::fromLatin1(m_scan.Caption()));
    m_filling = true;
    m_hubIp->SetText(QString::fromStdString(outcome.found.hubAddress));
    m_filling = false;
    m_progress->hide();
    // Taken out and reset before the close runs, so that no old request is left for a later scan.
    const PendingClose close = m_pendingClose;
    m_pendingClose = PendingClose::kNone;
    if (closeNow)
        CloseAfterScan(close);
}
