#pragma once

// The window of a hub that runs in another process: the status window, its tray icon, menus and
// dialogs, on the socket hubFd (from svc::ConnectWindow, owned from here on). Runs until the hub
// ends or its socket fails; returns the process exit status.
int RunWindowProgram(int hubFd, char* program);
