#pragma once

// What the Backup Slave supervisor needs of the controller.
class ISlaveTalkOwner {
public:
    virtual ~ISlaveTalkOwner() = default;
    // Any thread: queue WM_MAIN_STATE with 1 (main hub online), 0 (offline) or -1 (no state).
    virtual void PostMainStateMessage(int state) = 0;
    // UI thread: tell the user that the main hub stopped answering its heartbeats. Must not
    // block: an unattended slave goes on taking over.
    virtual void ShowServerError() = 0;
};
