#include "shell/status_window.h"

#include "hub/hub_commands.h"
#include "resources/resource_ids.h"
#include "shell/about_dlg.h"
#include "shell/control_feed.h"
#include "shell/ip_map_dlg.h"
#include "shell/options_dlg.h"
#include "shell/resource_icons.h"
#include "ui_status_window_102.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMoveEvent>
#include <QTimer>
#include <QWindow>

CStatusWindow::CStatusWindow(IHubCommands& commands, QWidget* parent,
                             std::unique_ptr<ITrayShell> trayShell)
    : QMainWindow(parent), m_commands(commands), m_ui(std::make_unique<Ui::StatusWindow>()),
      m_unitUp(shell::RenderResourceIcon(res::kIconUnitUp)),
      m_unitSeenByHub(shell::RenderResourceIcon(res::kIconUnitSeenByHub)),
      m_unitDown(shell::RenderResourceIcon(res::kIconUnitDown)),
      m_tray(commands, std::move(trayShell)) {
    m_ui->setupUi(this);
    // Caption, system menu, minimise box and close box; no maximise box, no resizing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    setWindowIcon(shell::ResourceIcon(res::kIconProgram));
    setWindowTitle(QString::fromUtf8(res::kStrTitle));
    // The hub may run with this window hidden in the tray; a closed message box or dialog must
    // not end it. Only the controller ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    for (int slot = 0; slot < kSlotCount; ++slot) {
        const QString name = QStringLiteral("icon%1").arg(res::kIconControlFirst + slot);
        m_slotIcons[static_cast<std::size_t>(slot)] = findChild<QLabel*>(name);
        // The form's own picture; the controller paints the live states right after start-up.
        SetSlotIcon(slot, res::kIconUnitUp);
    }
    ConnectMenus();
    AddOperatorItems();
    m_tray.SetTarget(this);
    m_tray.SetLostHandler([this] {
        // After the host's own handling, not in the middle of it.
        QTimer::singleShot(0, this, [this] { m_commands.OnTrayIconLost(); });
    });
}

CStatusWindow::~CStatusWindow() = default;

void CStatusWindow::ConnectMenus() {
    // Menu 131's command ids, so that each item is known by the number the hub has always used.
    m_ui->actionIpSetting->setData(res::kCmdIpSetting);
    m_ui->actionOptions->setData(res::kCmdOptions);
    m_ui->actionMenuExit->setData(res::kCmdMenuExit);
    connect(m_ui->actionIpSetting, &QAction::triggered, this, [this] { m_commands.OnIpSetting(); });
    connect(m_ui->actionOptions, &QAction::triggered, this, [this] { m_commands.OnOptions(); });
    connect(m_ui->actionMenuExit, &QAction::triggered, this, [this] { m_commands.OnMenuExit(); });
    // The desktop gives a program no say in its window menu, so the About item (command 16) is
    // offered where a user looks for it instead: at the end of the "&Setting" menu after a
    // separator, as it would stand at the end of the window menu, and on the window's own
    // context menu.
    m_aboutAction = new QAction(QString::fromUtf8(res::kStrAboutMenu), this);
    m_aboutAction->setObjectName(QStringLiteral("actionAbout"));
    m_aboutAction->setData(res::kCmdAbout);
    connect(m_aboutAction, &QAction::triggered, this, [this] { m_commands.OnAbout(); });
    m_ui->menuSetting->addSeparator();
    m_ui->menuSetting->addAction(m_aboutAction);
    m_ui->client->addAction(m_aboutAction);
    m_ui->client->setContextMenuPolicy(Qt::ActionsContextMenu);
}

void CStatusWindow::AddOperatorItems() {
    // The event log and frames windows: on the window's context menu after About, and on the
    // tray popup after its three items.
    m_eventLogAction = new QAction(QStringLiteral("&Event Log..."), this);
    m_eventLogAction->setObjectName(QStringLiteral("actionEventLog"));
    connect(m_eventLogAction, &QAction::triggered, this, [this] { Q_EMIT EventLogRequested(); });
    m_framesAction = new QAction(QStringLiteral("&Frames..."), this);
    m_framesAction->setObjectName(QStringLiteral("actionFrames"));
    connect(m_framesAction, &QAction::triggered, this, [this] { Q_EMIT FramesRequested(-1); });
    auto* separator = new QAction(this);
    separator->setSeparator(true);
    m_ui->client->addAction(separator);
    m_ui->client->addAction(m_eventLogAction);
    m_ui->client->addAction(m_framesAction);
    QMenu& popup = m_tray.Popup();
    popup.addSeparator();
    connect(popup.addAction(QStringLiteral("Event Log")), &QAction::triggered, this,
            [this] { Q_EMIT EventLogRequested(); });
    connect(popup.addAction(QStringLiteral("Frames")), &QAction::triggered, this,
            [this] { Q_EMIT FramesRequested(-1); });

    setAttribute(Qt::WA_AlwaysShowToolTips);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        QLabel* ball = m_slotIcons[static_cast<std::size_t>(slot)];
        if (ball == nullptr)
            continue;
        ball->installEventFilter(this);
        ball->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(ball, &QWidget::customContextMenuRequested, this, [this, slot, ball](QPoint at) {
            ShowBallTip(-1, {});
            QMenu* menu = MakeSlotMenu(slot);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            // The items follow the slot's status while the menu is open.
            Q_EMIT StatusWanted(true);
            connect(menu, &QMenu::aboutToHide, this, [this] { Q_EMIT StatusWanted(false); });
            menu->popup(ball->mapToGlobal(at));
        });
    }
    m_ballTip = new QLabel(this, Qt::ToolTip | Qt::BypassGraphicsProxyWidget);
    m_ballTip->setObjectName(QStringLiteral("ballTip"));
    m_ballTip->setForegroundRole(QPalette::ToolTipText);
    m_ballTip->setBackgroundRole(QPalette::ToolTipBase);
    m_ballTip->setAutoFillBackground(true);
    m_ballTip->setFrameStyle(QFrame::Box | QFrame::Plain);
    m_ballTip->setMargin(4);
    m_ballTip->setTextFormat(Qt::PlainText);
}

QMenu* CStatusWindow::MakeContextMenu() {
    auto* menu = new QMenu(this);
    menu->addActions(m_ui->client->actions());
    return menu;
}

QMenu* CStatusWindow::MakeSlotMenu(int slot) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("slotMenu"));
    menu->addAction(QStringLiteral("Reconnect &now"), this, [this, slot] {
            m_commands.OnReconnectSlot(slot);
        })->setObjectName(QStringLiteral("actionReconnect"));
    menu->addAction(QStringLiteral("&Suspend relaying"), this, [this, slot] {
            m_commands.OnSetSlotRelay(slot, false);
        })->setObjectName(QStringLiteral("actionSuspend"));
    menu->addAction(QStringLiteral("&Resume relaying"), this, [this, slot] {
            m_commands.OnSetSlotRelay(slot, true);
        })->setObjectName(QStringLiteral("actionResume"));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Show &frames"), this, [this, slot] {
            Q_EMIT FramesRequested(slot);
        })->setObjectName(QStringLiteral("actionShowFrames"));
    menu->addAction(QStringLiteral("&Copy address"), this, [this, slot] {
            if (const svc::HubStatus::Slot* row = StatusOf(slot))
                QApplication::clipboard()->setText(QString::fromStdString(row->address));
        })->setObjectName(QStringLiteral("actionCopyAddress"));
    m_slotMenu = menu;
    m_slotMenuSlot = slot;
    UpdateSlotMenu();
    return menu;
}

const svc::HubStatus::Slot* CStatusWindow::StatusOf(int slot) const {
    if (m_status && slot >= 0 && static_cast<std::size_t>(slot) < m_status->rows.size())
        return &m_status->rows[static_cast<std::size_t>(slot)];
    return nullptr;
}

void CStatusWindow::UpdateSlotMenu() {
    QMenu* menu = m_slotMenu.data();
    if (menu == nullptr)
        return;
    // What the hub said last; while it has said nothing yet, every item is offered.
    const svc::HubStatus::Slot* row = StatusOf(m_slotMenuSlot);
    const auto item = [menu](const char* name) {
        return menu->findChild<QAction*>(QString::fromLatin1(name));
    };
    const bool viaHub = row != nullptr && row->address == "HB";
    // A slot served through the HB7000 has no link of its own to make again.
    item("actionReconnect")->setEnabled(row == nullptr || (!viaHub && row->linkUp));
    const bool suspended = row != nullptr && row->unitState == 32;
    item("actionSuspend")->setEnabled(row == nullptr || viaHub || !suspended);
    item("actionResume")->setEnabled(row == nullptr || viaHub || suspended);
    item("actionCopyAddress")->setEnabled(row != nullptr && !row->address.empty());
}

void CStatusWindow::SetHubStatus(const svc::HubStatus& status) {
    m_status = status;
    UpdateBallTip();
    UpdateSlotMenu();
}

QLabel* CStatusWindow::BallTip() const {
    return m_ballTip != nullptr && m_ballTip->isVisible() ? m_ballTip : nullptr;
}

void CStatusWindow::ShowBallTip(int slot, const QPoint& globalPos) {
    if (m_ballTip == nullptr)
        return;
    const bool wasShown = m_tipSlot >= 0;
    m_tipSlot = slot;
    if (slot < 0) {
        m_ballTip->hide();
        if (wasShown)
            Q_EMIT StatusWanted(false);
        return;
    }
    UpdateBallTip();
    m_ballTip->move(globalPos + QPoint(2, 20));
    m_ballTip->show();
    m_ballTip->raise();
    if (!wasShown)
        Q_EMIT StatusWanted(true);
}

void CStatusWindow::UpdateBallTip() {
    if (m_ballTip == nullptr || m_tipSlot < 0)
        return;
    const auto index = static_cast<std::size_t>(m_tipSlot);
    QString text;
    if (m_status && index < m_status->rows.size())
        text = SlotStatusText(m_status->rows[index]);
    else
        text = QStringLiteral("RU%1\nAsking the hub...").arg(m_tipSlot);
    if (text == m_ballTip->text())
        return;
    m_ballTip->setText(text);
    // The title carries the text too, where desktop tools read a window's name.
    m_ballTip->setWindowTitle(QString(text).replace(QLatin1Char('\n'), QStringLiteral(" | ")));
    m_ballTip->adjustSize();
}

int CStatusWindow::BallAt(QObject* watched) const {
    for (int slot = 0; slot < kSlotCount; ++slot)
        if (m_slotIcons[static_cast<std::size_t>(slot)] == watched)
            return slot;
    return -1;
}

const QPixmap& CStatusWindow::UnitPixmap(int iconId) const {
    switch (iconId) {
    case res::kIconUnitUp:
        return m_unitUp;
    case res::kIconUnitSeenByHub:
        return m_unitSeenByHub;
    default:
        return m_unitDown;
    }
}

void CStatusWindow::SetSlotIcon(int slot, int iconId) {
    if (slot < 0 || slot >= kSlotCount)
        return;
    if (iconId != res::kIconUnitUp && iconId != res::kIconUnitSeenByHub)
        iconId = res::kIconUnitDown;
    const auto index = static_cast<std::size_t>(slot);
    m_slotIconIds[index] = iconId;
    if (m_slotIcons[index] != nullptr)
        m_slotIcons[index]->setPixmap(UnitPixmap(iconId));
}

int CStatusWindow::SlotIcon(int slot) const {
    if (slot < 0 || slot >= kSlotCount)
        return 0;
    return m_slotIconIds[static_cast<std::size_t>(slot)];
}

void CStatusWindow::SetTitle(const std::string& title) {
    setWindowTitle(QString::fromStdString(title));
}

void CStatusWindow::ShowNormal() {
    showNormal();
    raise();
    activateWindow();
    // A window manager that is still starting (at a log-on) may leave the map request waiting.
    m_mapWatch.Start();
}

void CStatusWindow::Hide() {
    hide();
}

void CStatusWindow::Minimize() {
    // Right after the first show the window manager may not have taken the window on yet, and
    // then drops a request to iconify it ("Min" at start): such a window is minimised once it is
    // on the screen.
    QWindow* handle = windowHandle();
    if (isVisible() && handle != nullptr && !handle->isExposed()) {
        handle->installEventFilter(this);
        return;
    }
    showMinimized();
}

bool CStatusWindow::eventFilter(QObject* watched, QEvent* event) {
    if (const int ball = BallAt(watched); ball >= 0) {
        switch (event->type()) {
        case QEvent::ToolTip:
            ShowBallTip(ball, static_cast<QHelpEvent*>(event)->globalPos());
            return true;
        case QEvent::Leave:
        case QEvent::MouseButtonPress:
        case QEvent::Hide:
            if (m_tipSlot == ball)
                ShowBallTip(-1, {});
            break;
        default:
            break;
        }
        return QMainWindow::eventFilter(watched, event);
    }
    QWindow* handle = windowHandle();
    if (watched == handle && handle != nullptr && event->type() == QEvent::Expose &&
        handle->isExposed()) {
        handle->removeEventFilter(this);
        QTimer::singleShot(0, this, [this] { showMinimized(); });
    }
    return QMainWindow::eventFilter(watched, event);
}

void CStatusWindow::ShowNotice(const std::string& text) {
    // Shown without a nested event loop: the hub goes on working (a Backup Slave taking over)
    // while the notice waits for the user. Failures that repeat while nobody looks pile up no
    // windows: the open notice is brought forward with the new text.
    // (A dismissed box is already hidden while it waits for its deletion.)
    if (QMessageBox* open = m_notice.data(); open != nullptr && open->isVisible()) {
        open->setText(QString::fromStdString(text));
        open->raise();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QString::fromUtf8(res::kStrTitle),
                                QString::fromStdString(text), QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(false);
    m_notice = box;
    box->show();
}

bool CStatusWindow::AddTrayIcon() {
    if (!m_tray.AddToTray(QString::fromUtf8(res::kStrTitle), shell::ResourceIcon(res::kIconTray)))
        return false;
    // "Show RUs Status_Window" until the window is first shown or hidden.
    m_tray.SetDefaultItem(1, true);
    return true;
}

void CStatusWindow::ShowTrayIcon() {
    m_tray.ShowInTray();
}

void CStatusWindow::HideTrayIcon() {
    m_tray.HideInTray();
}

bool CStatusWindow::TrayIconShown() const {
    return m_tray.IsShown();
}

bool CStatusWindow::IsWindowShown() const {
    return isVisible();
}

void CStatusWindow::ShowAbout() {
    CAboutDlg box(this);
    box.exec();
}

bool CStatusWindow::RunOptions() {
    COptionsDlg dlg;
    return dlg.exec() == QDialog::Accepted;
}

IIpMapDialog* CStatusWindow::OpenIpSetting(IIpMapOwner& owner) {
    if (m_ipMap.isNull()) {
        auto* dlg = new CIPMapDlg(owner, this);
        m_ipMap = dlg;
        connect(this, &CStatusWindow::Moved, dlg, [dlg] {
            if (dlg->isVisible())
                dlg->PlaceBelowMain(false);
        });
    }
    return m_ipMap.data();
}

IIpMapDialog* CStatusWindow::IpSetting() {
    return m_ipMap.data();
}

CIPMapDlg* CStatusWindow::IpMapDialog() const {
    return m_ipMap.data();
}

void CStatusWindow::DestroyIpSetting() {
    CIPMapDlg* dlg = m_ipMap.data();
    if (dlg == nullptr)
        return;
    if (dlg->IsScanning()) {
        // The scan runs inside the dialog's own handler; it stops, and the dialog stays (hidden)
        // until the next opening or this window's end.
        dlg->CloseForExit();
        return;
    }
    m_ipMap = nullptr;
    dlg->OnDestroy();
    dlg->hide();
    dlg->deleteLater();
}

void CStatusWindow::closeEvent(QCloseEvent* event) {
    // The controller decides: it logs the exit and ends the program.
    event->ignore();
    m_commands.OnCancel();
}

void CStatusWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
    case Qt::Key_Escape:
        event->accept();
        m_commands.OnCancel();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        event->accept();
        m_commands.OnOK();
        return;
    default:
        QMainWindow::keyPressEvent(event);
    }
}

void CStatusWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    // The controller decides (with "ShowIcon" on a minimised window is hidden), after the state
    // change has been handled, not in the middle of it.
    QTimer::singleShot(0, this, [this] { m_commands.OnSize(isMinimized()); });
}

void CStatusWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    Q_EMIT Moved();
}

void CStatusWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A restore from the task bar is not a show of the window: only our own show and hide
    // toggle what a double click on the tray icon does.
    if (!event->spontaneous())
        m_tray.SetDefaultItem(res::kCmdHideStatusWindow, false);
}

void CStatusWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    ShowBallTip(-1, {});
    if (!event->spontaneous())
        m_tray.SetDefaultItem(res::kCmdShowStatusWindow, false);
}
