// The status icons: live unit states, or the frozen states while the IP Setting dialog is open.
#include "hub/status_view.h"
#include "hub/tshb_dlg.h"
#include "protocol/frames.h"
#include "resources/resource_ids.h"
#include "settings/settings_readers.h"

namespace {
int IconFor(int state) {
    if (state == proto::kStateUp)
        return res::kIconUnitUp;
    if (state == proto::kStateSeenByHub)
        return res::kIconUnitSeenByHub;
    return res::kIconUnitDown;
}
} // namespace

void CTSHBDlg::SetUnitIcon(int slot, int state) {
    if (m_view == nullptr)
        return;
    const int icon = IconFor(state);
    if (slot == kSlotHub) {
        for (int s = 0; s < 16; ++s)
            if (IsViaHub(s))
                m_view->SetSlotIcon(s, icon);
    } else if (slot >= 0 && slot < 16) {
        m_view->SetSlotIcon(slot, icon);
    }
}

void CTSHBDlg::UpdateUnitIcon(int slot) {
    SetUnitIcon(slot, GetUnitState(slot));
}

void CTSHBDlg::RefreshUnitIcons() {
    if (!m_frozen) {
        for (int slot = 0; slot < 16; ++slot)
            UpdateUnitIcon(slot);
        return;
    }
    for (int slot = 0; slot < 16 && slot < static_cast<int>(m_frozenStates.size()); ++slot)
        SetUnitIcon(slot, m_frozenStates[static_cast<std::size_t>(slot)]);
}

void CTSHBDlg::SetFrozen(bool frozen) {
    // The IP Setting dialog ends its freeze right after its reload: links made before the new
    // addresses are in would go to the old ones.
    if (!frozen && m_addressReloadsPending > 0) {
        m_unfreezeAfterReload = true;
        return;
    }
    m_unfreezeAfterReload = false;
    m_frozen = frozen;
    if (!frozen)
        RefreshUnitIcons();
}

void CTSHBDlg::SnapshotUnitStates() {
    m_frozenStates.clear();
    for (int slot = 0; slot < 16; ++slot)
        m_frozenStates.push_back(static_cast<std::uint16_t>(GetUnitState(slot)));
}

void CTSHBDlg::OnSize(bool minimized) {
    // With "ShowIcon" on, a minimised window leaves the task bar: the hub is then reached
    // through its tray icon only. Read afresh, so an Options change counts at once. Only while
    // the icon really is in a notification area: on a desktop without one a hidden window could
    // never be had back, so it stays minimised in the task bar.
    if (minimized && !m_ended && ReadShowIcon() && m_view != nullptr && m_view->TrayIconShown())
        OnHideStatusWindow();
}

void CTSHBDlg::OnTrayIconLost() {
    // A window hidden in the tray would be out of reach now: it comes back to the task bar.
    if (!m_ended && m_view != nullptr && !m_view->IsWindowShown())
        m_view->Minimize();
}
