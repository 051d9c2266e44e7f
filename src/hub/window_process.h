#pragma once

#include <string>
#include <sys/types.h>

// The window of a hub on a display, as a child process of the hub: the window program
// tshb-window beside the hub's own, started with one end of a socket pair as descriptor kChildFd
// and its number in kFdVariable, the other end kept by the hub. The hub itself loads no widget or
// display library. The child is the hub's own, never detached, so whoever stops the hub by its
// pid stops the window with it (the window ends when its socket does).
class WindowProcess final {
public:
    static constexpr int kChildFd = 3;
    static constexpr const char* kFdVariable = "TSHB_WINDOW_FD";

    // The window program: tshb-window in the folder of the running program.
    static std::string ProgramPath();

    WindowProcess() = default;
    // Waits a little for the child to end, then ends it.
    ~WindowProcess();
    WindowProcess(const WindowProcess&) = delete;
    WindowProcess& operator=(const WindowProcess&) = delete;

    // Starts the window; the hub's end of its socket, or -1 when it could not start.
    int Start();
    // Collects a window that has ended; true once it has.
    bool Reap();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// In the window's process: the socket to its hub when this process was started as one, else -1
// (started: set when it was started as one). Takes the variable out of the environment.
int InheritedWindowSocket(bool& started);

// Replaces this process with the window program, which finds the running hub itself; returns
// only when that failed.
void ExecWindowProgram();
