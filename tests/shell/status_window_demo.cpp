// Shows the status window with a mix of unit states, saves a picture of it and of the whole
// screen, and ends by itself.
//   status_window_demo OUT_PREFIX [SECONDS [menus]]
// writes OUT_PREFIX-window.png and OUT_PREFIX-screen.png after one second and ends after
// SECONDS (default 3, at most 60). With "menus", the "&Setting" menu and the tray popup are open
// in the screen picture. Menu commands are printed.

#include "hub/hub_commands.h"
#include "resources/resource_ids.h"
#include "shell/status_window.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {

class PrintingCommands final : public IHubCommands {
public:
    void OnCancel() override { Print("OnCancel"); }
    void OnOK() override { Print("OnOK"); }
    void OnMenuExit() override {
        Print("OnMenuExit");
        QCoreApplication::exit(0);
    }
    void OnTrayExit() override {
        Print("OnTrayExit");
        QCoreApplication::exit(0);
    }
    void OnIpSetting() override { Print("OnIpSetting"); }
    void OnOptions() override { Print("OnOptions"); }
    void OnShowStatusWindow() override { Print("OnShowStatusWindow"); }
    void OnHideStatusWindow() override { Print("OnHideStatusWindow"); }
    void OnAbout() override { Print("OnAbout"); }
    void OnSize(bool minimized) override { Print(minimized ? "OnSize(minimized)" : "OnSize"); }

private:
    static void Print(const char* name) {
        std::printf("%s\n", name);
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT_PREFIX [SECONDS]\n", argv[0]);
        return 2;
    }
    const QString prefix = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc > 2 ? std::clamp(QString(argv[2]).toInt(), 1, 60) : 3;
    const bool openMenus = argc > 3 && QString(argv[3]) == "menus";

    PrintingCommands commands;
    CStatusWindow window(commands);
    // Start-up: every slot down, then a few links come up.
    for (int slot = 0; slot < CStatusWindow::kSlotCount; ++slot)
        window.SetSlotIcon(slot, res::kIconUnitDown);
    window.SetSlotIcon(0, res::kIconUnitUp);
    window.SetSlotIcon(2, res::kIconUnitUp);
    window.SetSlotIcon(3, res::kIconUnitSeenByHub);
    window.SetSlotIcon(10, res::kIconUnitUp);
    window.SetSlotIcon(15, res::kIconUnitSeenByHub);
    std::printf("tray: %s\n", window.AddTrayIcon() ? "shown" : "none");
    window.move(40, 40);
    window.ShowNormal();

    if (openMenus) {
        QTimer::singleShot(500, &window, [&] {
            QMenuBar* bar = window.menuBar();
            QAction* setting = bar->actions().value(0);
            if (setting != nullptr && setting->menu() != nullptr)
                setting->menu()->popup(bar->mapToGlobal(bar->actionGeometry(setting).bottomLeft()));
            window.Tray().Popup().popup(window.mapToGlobal(QPoint(window.width() / 2, 60)));
        });
    }
    QTimer::singleShot(1000, &window, [&] {
        const bool savedWindow = window.grab().save(prefix + "-window.png");
        bool savedScreen = false;
        if (QScreen* screen = QGuiApplication::primaryScreen())
            savedScreen = screen->grabWindow(0).save(prefix + "-screen.png");
        std::printf("window %dx%d, client %dx%d, saved window %d screen %d\n", window.width(),
                    window.height(), CStatusWindow::kClientWidth, CStatusWindow::kClientHeight,
                    savedWindow, savedScreen);
        std::fflush(stdout);
    });
    QTimer::singleShot(seconds * 1000, &app, [] { QCoreApplication::exit(0); });
    return QApplication::exec();
}
