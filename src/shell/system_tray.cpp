#include "shell/system_tray.h"

#include "hub/hub_commands.h"
#include "resources/resource_ids.h"

#include <QAction>
#include <QByteArray>
#include <QWidget>

namespace {

// Cuts at a character boundary, so that no half UTF-8 sequence is left at the end.
QString CutToBytes(const QString& text, int maxBytes) {
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= maxBytes)
        return text;
    qsizetype end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        --end;
    return QString::fromUtf8(utf8.left(end));
}

} // namespace

CSystemTray::CSystemTray(IHubCommands& commands, std::unique_ptr<ITrayShell> shell)
    : m_commands(commands), m_shell(std::move(shell)) {
    for (const res::MenuItem& item : res::kTrayPopupItems) {
        QAction* action = m_popup.addAction(QString::fromLatin1(item.text));
        action->setData(item.commandId);
        const int commandId = item.commandId;
        QObject::connect(action, &QAction::triggered, &m_popup,
                         [this, commandId] { PostCommand(commandId); });
    }
    QObject::connect(&m_popup, &QMenu::aboutToShow, &m_popup, [this] { PrepareShownPopup(); });
    if (!m_shell)
        m_shell = std::make_unique<CQtTrayShell>(kIconId, &m_popup, *this);
    MarkDefaultItem();
}

CSystemTray::~CSystemTray() {
    RemoveFromTray();
}

bool CSystemTray::AddToTray(const QString& toolTip, const QIcon& icon, bool startHidden) {
    m_enabled = m_shell->Supported();
    if (!m_enabled)
        return false;
    m_toolTip = CutToBytes(toolTip, kMaxToolTipBytes);
    m_icon = icon;
    m_stateHiding = m_shell->HidesByState();
    m_hidden = startHidden;
    m_creationHidden = startHidden && m_stateHiding;
    // A hidden icon without a hidden state is simply not registered until it is shown.
    if (startHidden && !m_stateHiding)
        return true;
    const bool added = m_shell->Add(m_toolTip, m_icon, m_creationHidden);
    m_removed = !added;
    m_pending = !added;
    return added;
}

bool CSystemTray::RemoveFromTray() {
    m_pending = false;
    if (!m_enabled)
        return true;
    if (m_removed) {
        m_hidden = true; // a waiting icon is no longer wanted
        return true;
    }
    if (m_shell->Delete()) {
        m_hidden = true;
        m_removed = true;
    }
    return m_removed;
}

bool CSystemTray::HideInTray() {
    if (!m_enabled)
        return true;
    if (m_removed) {
        // Not registered: make sure a waiting icon is not added when the area comes.
        m_hidden = true;
        m_pending = false;
        return true;
    }
    if (m_hidden)
        return true;
    if (m_stateHiding)
        m_hidden = m_shell->SetHidden(true);
    else
        RemoveFromTray();
    return m_hidden;
}

bool CSystemTray::ShowInTray() {
    if (m_removed)
        return ReAddToTray();
    if (!m_hidden)
        return true;
    if (m_stateHiding) {
        m_shell->SetHidden(false);
        m_hidden = false;
        return true;
    }
    ReAddToTray();
    return !m_hidden;
}

bool CSystemTray::ReAddToTray() {
    if (!m_removed)
        RemoveFromTray();
    if (m_enabled) {
        m_creationHidden = false;
        if (m_shell->Add(m_toolTip, m_icon, false)) {
            m_hidden = false;
            m_removed = false;
            m_pending = false;
        } else {
            // Wanted: added as soon as the notification area takes it.
            m_hidden = false;
            m_pending = true;
        }
    }
    return !m_removed;
}

void CSystemTray::RetryPendingAdd() {
    if (!m_enabled || !m_pending || m_hidden)
        return;
    const bool added = m_shell->Add(m_toolTip, m_icon, m_creationHidden);
    // A refused add keeps the icon waiting for the next time the area comes.
    m_removed = !added;
    m_pending = !added;
}

void CSystemTray::OnTaskbarCreated() {
    if (!m_enabled)
        return;
    m_pending = true;
    RetryPendingAdd();
}

void CSystemTray::OnTaskbarGone() {
    if (!m_enabled || m_removed)
        return;
    m_removed = true;
    // A wanted icon waits to be added when the area comes back.
    m_pending = !m_hidden;
    if (!m_hidden && m_lost)
        m_lost();
}

void CSystemTray::OnWorkAreaChange() {
    if (!m_enabled)
        return;
    m_pending = !m_hidden;
    RetryPendingAdd();
}

bool CSystemTray::SetDefaultItem(int item, bool byPosition) {
    if (item == m_defaultItem && byPosition == m_defaultByPosition)
        return true;
    m_defaultItem = item;
    m_defaultByPosition = byPosition;
    MarkDefaultItem();
    return true;
}

int CSystemTray::DefaultCommand() const {
    if (!m_defaultByPosition)
        return m_defaultItem;
    const QAction* action = ItemAt(m_defaultItem, true);
    return action != nullptr ? action->data().toInt() : 0;
}

bool CSystemTray::OnTrayMessage(int iconId, QSystemTrayIcon::ActivationReason reason) {
    if (iconId != kIconId || m_target.isNull())
        return false;
    if (reason == QSystemTrayIcon::DoubleClick) {
        BringTargetForward();
        if (const int command = DefaultCommand(); command != 0)
            PostCommand(command);
    }
    // The right button's popup is the notification area's to show; the rest needs nothing.
    return true;
}

void CSystemTray::PreparePopup(QMenu&) {}

void CSystemTray::PrepareShownPopup() {
    MarkDefaultItem();
    PreparePopup(m_popup);
    BringTargetForward();
}

void CSystemTray::BringTargetForward() {
    QWidget* target = m_target.data();
    if (target != nullptr && target->isVisible()) {
        target->raise();
        target->activateWindow();
    }
}

void CSystemTray::MarkDefaultItem() {
    m_popup.setDefaultAction(ItemAt(m_defaultItem, m_defaultByPosition));
}

QAction* CSystemTray::ItemAt(int item, bool byPosition) const {
    const QList<QAction*> actions = m_popup.actions();
    if (byPosition)
        return item >= 0 && item < actions.size() ? actions[item] : nullptr;
    for (QAction* action : actions)
        if (action->data().toInt() == item)
            return action;
    return nullptr;
}

void CSystemTray::PostCommand(int commandId) {
    // As a posted window command: it runs once the popup or the double click is over.
    QMetaObject::invokeMethod(
        &m_popup, [this, commandId] { RunCommand(commandId); }, Qt::QueuedConnection);
}

void CSystemTray::RunCommand(int commandId) {
    switch (commandId) {
    case res::kCmdHideStatusWindow:
        m_commands.OnHideStatusWindow();
        break;
    case res::kCmdShowStatusWindow:
        m_commands.OnShowStatusWindow();
        break;
    case res::kCmdTrayExit:
        m_commands.OnTrayExit();
        break;
    default:
        break;
    }
}
