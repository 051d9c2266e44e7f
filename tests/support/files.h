#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tshb::test {

// A fresh folder <temp>/<prefix>-<pid>-<random> for one test; whoever asked for it removes it.
std::filesystem::path MakeTempDir(const std::string& prefix);

// The whole file as it stands ("" when it is missing).
std::string ReadAll(const std::filesystem::path& path);

// The event log's lines without their time stamp ("Run VDXManager", "Address:#03 Connected"):
// of the log file, or of a text that holds them (a headless hub's stderr).
std::vector<std::string> LogTexts(const std::filesystem::path& logFile);
std::vector<std::string> LogTextsIn(const std::string& text);

// The settings store's lock (the file <settings>.lock), taken as another program takes it, for
// the object's lifetime or until LetGo.
class HeldStoreLock final {
public:
    explicit HeldStoreLock(const std::string& settings);
    ~HeldStoreLock() { LetGo(); }
    HeldStoreLock(const HeldStoreLock&) = delete;
    HeldStoreLock& operator=(const HeldStoreLock&) = delete;
    bool Held() const { return m_fd >= 0; }
    void LetGo();

private:
    int m_fd;
};

// The names of a process's threads (/proc/PID/task/TID/comm), by thread id.
std::map<pid_t, std::string> ThreadNames(pid_t pid);

} // namespace tshb::test
