#pragma once

#include "service/hub_status.h"

class CTSHBDlg;

namespace svc {

// The controller's state as the status shows it. UI thread, where that state lives.
HubStatus TakeHubStatus(const CTSHBDlg& dlg);

} // namespace svc
