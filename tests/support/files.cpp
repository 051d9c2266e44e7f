/*
 * Gives tests scratch folders, file and log contents, thread names and a lock on a settings store.
 * The readers report no errors: a file or process that cannot be opened gives an empty result.
 */
#include "support/files.h"

#include <fcntl.h>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace tshb::test {

std::filesystem::path MakeTempDir(const std::string& prefix) {
    std::random_device rd;
    // The pid separates test processes running side by side, the random number the folders within
    // one.
    const auto dir = std::filesystem::temp_directory_path() /
                     (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> LogTexts(const std::filesystem::path& logFile) {
    return LogTextsIn(ReadAll(logFile));
}

std::vector<std::string> LogTextsIn(const std::string& text) {
    // "12:34:56 01-02-2024 Run" becomes "Run"; a line without a stamp is kept whole.
    static const std::regex stamp(R"(^\d\d:\d\d:\d\d \d\d-\d\d-\d{4} )");
    std::vector<std::string> texts;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        texts.push_back(std::regex_replace(line, stamp, ""));
    return texts;
}

std::map<pid_t, std::string> ThreadNames(pid_t pid) {
    std::map<pid_t, std::string> names;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // The error code turns a process that is already gone into an empty loop instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name))
            names[static_cast<pid_t>(std::stol(task.path().filename().string()))] = name;
    }
    return names;
}

HeldStoreLock::HeldStoreLock(const std::string& settings)
    : m_fd(::open((settings + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // Waits until any other holder lets go.
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Closing the descriptor releases the lock; -1 makes a second call, such as the destructor's, do
// nothing.
void HeldStoreLock::LetGo() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace tshb::test
