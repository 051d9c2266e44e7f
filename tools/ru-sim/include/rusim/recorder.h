#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace rusim {

// Writes what the peers receive as one line per receive:
//   HH:MM:SS.mmm <peer-name> <hex bytes>
// (local time). Several peers on their own threads may share one recorder; lines never mix.
// Every line is flushed at once, so a file can be read while the peers still run.
class Recorder final {
public:
    // Writes to a stream that the caller keeps open (stdout, for instance).
    explicit Recorder(std::FILE* borrowed);
    // Opens (truncates) the file; IsOpen() tells whether that worked.
    explicit Recorder(const std::filesystem::path& path);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool IsOpen() const { return m_out != nullptr; }
    void Record(std::string_view peerName, std::span<const std::uint8_t> bytes);

    static std::string FormatLine(std::chrono::system_clock::time_point when,
                                  std::string_view peerName, std::span<const std::uint8_t> bytes);

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::unique_ptr<std::FILE, FileCloser> m_owned;
    std::FILE* m_out = nullptr;
    std::mutex m_mutex;
};

} // namespace rusim
