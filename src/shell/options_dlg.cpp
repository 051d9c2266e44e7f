/*
 * Builds the options dialog, fills it from the stored settings and writes them back when the user
 * confirms. The constructor creates the controls first and then runs OnInitDialog, which loads
 * m_data and copies it into them. From then on the controls hold the current values, and m_data
 * catches up only in accept(), through SaveControls and Data(). Rejecting the dialog therefore
 * leaves the store as it was.
 */
#include "shell/options_dlg.h"

#include "resources/resource_ids.h"
#include "shell/dialog_units.h"
#include "shell/ip_address_edit.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

namespace {

using shell::ControlName;
using shell::Place;

void SetCheck(QCheckBox* box, int flag) {
    // Only 0, 1 and 2 reach here; a two-state box shows 2 as checked.
    box->setChecked(COptionsData::CheckFlag(flag) != 0);
}

} // namespace

COptionsDlg::COptionsDlg(QWidget* parent) : QDialog(parent) {
    const shell::DialogUnits du = shell::SetUpDialogFrame(
        *this, res::kDlgOptions, QStringLiteral("Options..."), 10, 202, 158);

    // In the order of the resource, which is also the Tab order; OK comes first and has the
    // focus when the dialog opens.
    auto* ok = Place(new QPushButton(QStringLiteral("OK"), this), 1, du, 92, 137, 50, 14);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &COptionsDlg::accept);
    auto* cancel = Place(new QPushButton(QStringLiteral("Cancel"), this), 2, du, 147, 137, 50, 14);
    connect(cancel, &QPushButton::clicked, this, &COptionsDlg::reject);
    m_runAtLogOn = Place(new QCheckBox(QStringLiteral("Automaticly Run When OS boot"), this),
                         kIdRunAtLogOn, du, 7, 76, 123, 15);
    m_showIcon = Place(new QCheckBox(QStringLiteral("Add ICON to tray"), this), kIdShowIcon, du, 7,
                       91, 122, 11);
    m_minimize = Place(new QCheckBox(QStringLiteral("Minimize window when start."), this),
                       kIdMinimize, du, 7, 102, 123, 12);
    // The radio buttons, the address box and the manual check box are siblings of this frame, not
    // its children, so their coordinates count from the dialog. Later siblings stack on top, so
    // the frame has to be created before them or it would cover them.
    auto* group = new QGroupBox(QStringLiteral("HB Type"), this);
    group->setObjectName(QStringLiteral("groupHbType"));
    group->setGeometry(du.Rect(7, 7, 190, 67));
    // The group is one of exclusive buttons that may also have none checked (a stored role
    // outside 0..2).
    m_roles = new QButtonGroup(this);
    const struct {
        int id;
        const char* text;
        int y, w, h;
    } roles[] = {
        {kIdRoleNormal, "Normal HB", 18, 100, 8},
        {kIdRoleBackupMain, "Backup Main HB", 27, 103, 8},
        {kIdRoleBackupSlave, "Backup slave HB", 37, 121, 10},
    };
    for (int index = 0; index < 3; ++index) {
        const auto& r = roles[index];
        auto* radio =
            Place(new QRadioButton(QString::fromLatin1(r.text), this), r.id, du, 16, r.y, r.w, r.h);
        // The button's id in the group is the role index itself: LoadControls compares it with
        // m_data.roleIndex and Data() reads it back through checkedId(), so the table rows must
        // stay in role order.
        m_roles->addButton(radio, index);
    }
    // idClicked comes from user clicks, not from setChecked(), which is why OnInitDialog sets the
    // visibility for the loaded role itself.
    connect(m_roles, &QButtonGroup::idClicked, this, &COptionsDlg::OnRoleClicked);
    m_mainServerIp = Place(new CIpAddressEdit(this), kIdMainServerIp, du, 99, 48, 82, 12);
    m_mainServerLabel = Place(new QLabel(QStringLiteral("Main Server IP:"), this),
                              kIdMainServerLabel, du, 33, 50, 59, 9);
    m_manual =
        Place(new QCheckBox(QStringLiteral("Manually set to active when main offline"), this),
              kIdManual, du, 25, 62, 170, 9);
    m_log = Place(new QCheckBox(QStringLiteral("Write log information to vdxmanager.log"), this),
                  kIdLog, du, 7, 115, 178, 11);
    // Needs every control pointer set, so it runs after the last Place call.
    OnInitDialog();
    ok->setFocus();
}

void COptionsDlg::OnInitDialog() {
    LoadControls();
    m_data.Load();
    ShowRoleControls(COptionsData::ShowsMainServer(m_data.roleIndex),
                     COptionsData::ShowsManual(m_data.roleIndex));
    // Log and Main Server IP were read above in the store's order; the box takes the text now.
    m_mainServerIp->SetText(QString::fromStdString(m_data.mainIP));
    LoadControls();
}

// Normalises the flags in m_data as well as showing them. The address box is not touched here;
// OnInitDialog fills it.
void COptionsDlg::LoadControls() {
    m_data.runAtLogOn = COptionsData::CheckFlag(m_data.runAtLogOn);
    m_data.showIcon = COptionsData::CheckFlag(m_data.showIcon);
    m_data.minimize = COptionsData::CheckFlag(m_data.minimize);
    m_data.manual = COptionsData::CheckFlag(m_data.manual);
    m_data.log = COptionsData::CheckFlag(m_data.log);
    SetCheck(m_runAtLogOn, m_data.runAtLogOn);
    SetCheck(m_showIcon, m_data.showIcon);
    SetCheck(m_minimize, m_data.minimize);
    // An exclusive group refuses to uncheck its checked button. With exclusivity off, a role index
    // of 7 matches none of the ids 0 to 2 and leaves all three clear.
    m_roles->setExclusive(false);
    for (QAbstractButton* button : m_roles->buttons())
        button->setChecked(m_roles->id(button) == m_data.roleIndex);
    m_roles->setExclusive(true);
    SetCheck(m_manual, m_data.manual);
    SetCheck(m_log, m_data.log);
}

void COptionsDlg::SaveControls() {
    m_data = Data();
}

// Starts from a fresh object, so nothing carries over from m_data: a flag loaded as 2 shows as
// checked and comes back as 1.
COptionsData COptionsDlg::Data() const {
    COptionsData now;
    now.runAtLogOn = m_runAtLogOn->isChecked() ? 1 : 0;
    now.showIcon = m_showIcon->isChecked() ? 1 : 0;
    now.minimize = m_minimize->isChecked() ? 1 : 0;
    now.roleIndex = m_roles->checkedId(); // -1 when none is checked
    now.manual = m_manual->isChecked() ? 1 : 0;
    now.log = m_log->isChecked() ? 1 : 0;
    now.mainIP = m_mainServerIp->Text().toStdString();
    return now;
}

void COptionsDlg::OnRoleClicked(int roleIndex) {
    ShowRoleControls(COptionsData::ShowsMainServer(roleIndex),
                     COptionsData::ShowsManual(roleIndex));
}

void COptionsDlg::ShowRoleControls(bool mainServer, bool manual) {
    // Hidden controls keep their contents and check state, and are stored all the same.
    m_mainServerIp->setVisible(mainServer);
    m_mainServerLabel->setVisible(mainServer);
    m_manual->setVisible(manual);
}

void COptionsDlg::accept() {
    // Save() writes m_data, so the controls must be collected first.
    SaveControls();
    m_data.Save();
    SaveControls();
    QDialog::accept();
}
