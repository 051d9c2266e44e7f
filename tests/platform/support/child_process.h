#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tshb::test {

// A program started by a test, talking lines over a socket pair on its stdin and stdout. Ended
// (by its pid) and reaped when the object goes.
class ChildProcess final {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool SendLine(const std::string& line) const { return SendText(line + "\n"); }
    bool SendText(const std::string& text) const;
    // The next line, or "<none>" when none came within the wait.
    std::string ReadLine(std::chrono::milliseconds wait = std::chrono::milliseconds(5000));
    // Closes our end of its input and waits (bounded) for its exit status; -1 if it hung.
    int CloseAndWait();

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
};

// Reads one "Name:\tvalue" line of /proc/<pid>/status ("" when absent).
std::string ProcStatusField(pid_t pid, const std::string& name);

} // namespace tshb::test
