#pragma once

// Resources are known by number across the program.
namespace res {

// Dialogs.
inline constexpr int kDlgAbout = 100;
inline constexpr int kDlgStatus = 102;
inline constexpr int kDlgIpSetting = 135;
inline constexpr int kDlgOptions = 136;

// Menus: the menu bar and the tray popup.
inline constexpr int kMenuBar = 131;
inline constexpr int kMenuTray = 132;

// Icons.
inline constexpr int kIconProgram = 128;
inline constexpr int kIconTray = 137;
inline constexpr int kIconUnitUp = 144;
inline constexpr int kIconUnitSeenByHub = 145;
inline constexpr int kIconUnitDown = 146;

// Strings.
inline constexpr const char* kStrAboutMenu = "&About Me...";                            // 101
inline constexpr const char* kStrSocketsFailed = "Windows sockets initialization failed."; // 103
inline constexpr const char* kStrTitle = "Vardex Manager";                              // 104

// Menu commands.
inline constexpr int kCmdAbout = 16;
inline constexpr int kCmdIpSetting = 32771;
inline constexpr int kCmdOptions = 32772;
inline constexpr int kCmdShowStatusWindow = 32773;
inline constexpr int kCmdHideStatusWindow = 32774;
inline constexpr int kCmdTrayExit = 32775;
inline constexpr int kCmdMenuExit = 32776;

// Menu 132, the tray popup, in its order; its one popup is titled "POPUP" and only its items
// are shown.
struct MenuItem {
    int commandId;
    const char* text;
};
inline constexpr MenuItem kTrayPopupItems[] = {
    {kCmdHideStatusWindow, "Hide RUs Status Window"},
    {kCmdShowStatusWindow, "Show RUs Status_Window"},
    {kCmdTrayExit, "Exit"},
};

// Status window controls: the icon of slot s is control kIconControlFirst + s.
inline constexpr int kIconControlFirst = 1038;

} // namespace res
