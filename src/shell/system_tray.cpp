#include "shell/system_tray.h"

#include "hub/hub_commands.h"
#include "resources/resource_ids.h"

#include <QAction>
#include <QByteArray>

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

CSystemTray::CSystemTray(IHubCommands& commands)
    : m_commands(commands), m_defaultItem(res::kCmdShowStatusWindow) {
    // Popup order: hide, show, separator, exit.
    const struct {
        int commandId;
        const char* text;
    } items[] = {
        {res::kCmdHideStatusWindow, "Hide RUs Status Window"},
        {res::kCmdShowStatusWindow, "Show RUs Status_Window"},
        {res::kCmdTrayExit, "Exit"},
    };
    for (const auto& item : items) {
        if (item.commandId == res::kCmdTrayExit)
            m_popup.addSeparator();
        QAction* action = m_popup.addAction(QString::fromLatin1(item.text));
        action->setData(item.commandId);
        const int commandId = item.commandId;
        QObject::connect(action, &QAction::triggered, action,
                         [this, commandId] { RunCommand(commandId); });
    }
    m_popup.setDefaultAction(ItemFor(m_defaultItem));
    m_icon.setContextMenu(&m_popup);
    QObject::connect(&m_icon, &QSystemTrayIcon::activated, &m_icon,
                     [this](QSystemTrayIcon::ActivationReason reason) { OnTrayMessage(reason); });
}

CSystemTray::~CSystemTray() {
    RemoveFromTray();
}

bool CSystemTray::AddToTray(const QString& toolTip, const QIcon& icon) {
    m_icon.setToolTip(CutToBytes(toolTip, kMaxToolTipBytes));
    m_icon.setIcon(icon);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_icon.show();
    m_added = true;
    m_hidden = false;
    return true;
}

void CSystemTray::RemoveFromTray() {
    if (m_added)
        m_icon.hide();
    m_added = false;
    m_hidden = true;
}

void CSystemTray::HideInTray() {
    if (!m_added || m_hidden)
        return;
    m_icon.hide();
    m_hidden = true;
}

bool CSystemTray::ShowInTray() {
    if (!m_added)
        return AddToTray(m_icon.toolTip(), m_icon.icon());
    if (m_hidden) {
        m_icon.show();
        m_hidden = false;
    }
    return true;
}

bool CSystemTray::SetDefaultItem(int commandId) {
    QAction* action = ItemFor(commandId);
    if (action == nullptr)
        return false;
    m_defaultItem = commandId;
    m_popup.setDefaultAction(action);
    return true;
}

bool CSystemTray::OnTrayMessage(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick)
        RunCommand(m_defaultItem);
    return true;
}

QAction* CSystemTray::ItemFor(int commandId) const {
    for (QAction* action : m_popup.actions()) {
        if (!action->isSeparator() && action->data().toInt() == commandId)
            return action;
    }
    return nullptr;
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
