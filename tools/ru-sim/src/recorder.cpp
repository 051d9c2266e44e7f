/*
 * Writes a text line for each chunk of bytes it is given, with local time, peer name and hex. The
 * stream is either borrowed, and then not closed here, or a file this object opens and owns; lines
 * are formatted outside the lock and written under it.
 */
#include "rusim/recorder.h"

#include "rusim/hex.h"

#include <ctime>

namespace rusim {

Recorder::Recorder(std::FILE* borrowed) : m_out(borrowed) {}

// m_out is set from m_owned, so m_owned must be declared first in the class. If the file cannot be
// opened m_out is null, and Record does nothing.
Recorder::Recorder(const std::filesystem::path& path)
    : m_owned(std::fopen(path.c_str(), "w")), m_out(m_owned.get()) {}

std::string Recorder::FormatLine(std::chrono::system_clock::time_point when,
                                 std::string_view peerName, std::span<const std::uint8_t> bytes) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(when);
    const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis < 0 ? millis + 1000 : millis));
    std::string line(stamp);
    line.push_back(' ');
    line.append(peerName);
    line.push_back(' ');
    line.append(ToHex(bytes));
    return line;
}

void Recorder::Record(std::string_view peerName, std::span<const std::uint8_t> bytes) {
    if (m_out == nullptr) {
        return;
    }
    std::string line = FormatLine(std::chrono::system_clock::now(), peerName, bytes);
    line.push_back('\n');
    // One write per line, so other output on the same stream (stdout) never splits it.
    std::lock_guard lock(m_mutex);
    std::fputs(line.c_str(), m_out);
    std::fflush(m_out);
}

} // namespace rusim
