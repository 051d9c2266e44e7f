#pragma once

#include "settings/options_data.h"

#include <QDialog>

class CIpAddressEdit;
class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QRadioButton;

// The Options dialog, dialog 136: start-up options, the hub role, the main hub's address, the
// redundancy mode and the log switch. It reads every value when it opens and writes every value
// back on OK; Cancel, Esc and the close box store nothing.
class COptionsDlg final : public QDialog {
    Q_OBJECT
public:
    // Control ids of the resource, also the controls' object names ("control1036", ...).
    static constexpr int kIdRunAtLogOn = 1036;
    static constexpr int kIdShowIcon = 1037;
    static constexpr int kIdMinimize = 1055;
    static constexpr int kIdRoleNormal = 1064;
    static constexpr int kIdRoleBackupMain = 1065;
    static constexpr int kIdRoleBackupSlave = 1066;
    static constexpr int kIdMainServerIp = 1073;
    static constexpr int kIdMainServerLabel = 1074;
    static constexpr int kIdManual = 1075;
    static constexpr int kIdLog = 1076;

    explicit COptionsDlg(QWidget* parent = nullptr);

    // The dialog data as the controls hold it now.
    COptionsData Data() const;

public Q_SLOTS:
    void accept() override; // OK: saves, then closes with OK

private:
    void OnInitDialog();
    // The dialog's data exchange: controls from data, or data from the controls.
    void LoadControls();
    void SaveControls();
    void OnRoleClicked(int roleIndex);
    void ShowRoleControls(bool mainServer, bool manual);

    COptionsData m_data;
    QCheckBox* m_runAtLogOn = nullptr;
    QCheckBox* m_showIcon = nullptr;
    QCheckBox* m_minimize = nullptr;
    QButtonGroup* m_roles = nullptr;
    CIpAddressEdit* m_mainServerIp = nullptr;
    QLabel* m_mainServerLabel = nullptr;
    QCheckBox* m_manual = nullptr;
    QCheckBox* m_log = nullptr;
};
