#include "log/event_log.h"

#include "platform/write_all.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kLogFileName = "vdxmanager.log";

// The one log of the process. Each line goes out in one write() on an O_APPEND descriptor, so
// it is in the file when the call returns and nothing is left to flush at exit. The mutex covers
// open, close and each whole line: the UI thread and the reconnect loop both write.
class EventLog final {
public:
    static EventLog& Instance() {
        // Never destroyed: threads that still log while the process ends find it intact.
        static EventLog* const log = new EventLog;
        return *log;
    }

    void Open() {
        const std::lock_guard lock(m_mutex);
        m_ended = false;
        if (m_fd >= 0)
            return;
        m_fd = ::open(kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }

    void Close() {
        const std::lock_guard lock(m_mutex);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    void Reopen() {
        const std::lock_guard lock(m_mutex);
        if (m_fd < 0)
            return;
        const int fd = ::open(kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        // Not openable now: the lines go on into the file it had.
        if (fd < 0)
            return;
        ::close(m_fd);
        m_fd = fd;
    }

    bool IsOpen() {
        const std::lock_guard lock(m_mutex);
        return m_fd >= 0;
    }

    void Write(std::optional<int> slot, std::string_view text) {
        const std::lock_guard lock(m_mutex);
        if (m_ended || (m_fd < 0 && m_mirror == nullptr && m_tap == nullptr))
            return;
        WriteLocked(slot, text);
    }

    // One lock for the line and the close: a writer waiting on the mutex finds the log closed,
    // and the journal mirror too says nothing after the last line.
    void WriteLast(std::string_view text) {
        const std::lock_guard lock(m_mutex);
        if (m_ended || (m_fd < 0 && m_mirror == nullptr && m_tap == nullptr))
            return;
        WriteLocked(std::nullopt, text);
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_ended = true;
    }

    void SetMirror(LogMirror mirror) {
        const std::lock_guard lock(m_mutex);
        m_mirror = mirror;
    }

    void SetTap(LogMirror tap) {
        const std::lock_guard lock(m_mutex);
        m_tap = tap;
    }

private:
    EventLog() = default;

    void WriteLocked(std::optional<int> slot, std::string_view text) {
        std::string line = TimeStamp();
        if (slot) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "Address:#%02d ", *slot);
            line += prefix;
        }
        line += text;
        line += '\n';
        if (m_mirror != nullptr)
            m_mirror(line);
        if (m_tap != nullptr)
            m_tap(line);
        if (m_fd < 0)
            return;
        // A line that cannot be written (disk full) is lost; the hub goes on.
        plat::WriteAll(m_fd, line);
    }

    static std::string TimeStamp() {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char buf[32];
        const std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S %m-%d-%Y ", &local);
        return std::string(buf, n);
    }

    std::mutex m_mutex;
    int m_fd = -1;
    LogMirror m_mirror = nullptr;
    LogMirror m_tap = nullptr;
    bool m_ended = false; // the last line is written; only a new Open writes again
};

} // namespace

void OpenLog() {
    EventLog::Instance().Open();
}

void CloseLog() {
    EventLog::Instance().Close();
}

void ReopenLog() {
    EventLog::Instance().Reopen();
}

bool IsLogOpen() {
    return EventLog::Instance().IsOpen();
}

void LogLine(std::string_view text) {
    EventLog::Instance().Write(std::nullopt, text);
}

void LogUnitLine(int slot, std::string_view text) {
    EventLog::Instance().Write(slot, text);
}

void LogLastLine(std::string_view text) {
    EventLog::Instance().WriteLast(text);
}

void SetLogMirror(LogMirror mirror) {
    EventLog::Instance().SetMirror(mirror);
}

void SetLogTap(LogMirror tap) {
    EventLog::Instance().SetTap(tap);
}
