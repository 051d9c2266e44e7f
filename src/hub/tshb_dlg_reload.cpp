// The settings file read again while the hub runs: `tshb --set` and SIGHUP (an administrator
// who edited the file, a service manager's reload).
#include "hub/tshb_dlg.h"
#include "log/event_log.h"
#include "platform/reg_mirror.h"
#include "settings/settings_readers.h"

#include <QPointer>
#include <cstdint>
#include <string>
#include <tuple>

namespace {

// What the Options dialog's OK applies, as the settings in memory hold it now.
auto OptionsNow() {
    return std::make_tuple(ReadHubRole(), ReadSettingNumber("Manual"), ReadMainIP(), ReadShowIcon(),
                           ReadLogEnabled());
}

} // namespace

void CTSHBDlg::ReloadSettings(std::function<void()> done) {
    const auto before = OptionsNow();
    plat::RegMirror::Refresh([self = QPointer<CTSHBDlg>(this), before, done = std::move(done)] {
        CTSHBDlg* dlg = self.data();
        if (dlg != nullptr && !dlg->m_ended) {
            // As after Options' OK, but only when one of its values changed: applying the same
            // role again would restart a pair's server or supervisor for nothing.
            if (OptionsNow() != before)
                dlg->ApplyStoredOptions();
            // As after the IP Setting dialog's Save and Exit: only a slot whose address changed
            // loses its link, which its reconnect loop then makes again.
            dlg->ReadUnitAddresses();
            // A rotated log: the lines from here on go to a file of the log's name again.
            ReopenLog();
        }
        if (done)
            done();
    });
}
