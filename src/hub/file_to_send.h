#pragma once

#include <cstdint>
#include <string>
#include <utility>

// A file on the hub's disk, opened for reading to be sent to a unit. Only a regular file that no
// other program holds locked against readers, and whose length a file header can announce, is
// opened; the descriptor is closed (and its lock released) when the object goes.
class FileToSend final {
public:
    // The file header carries the length in three bytes.
    static constexpr std::uint32_t kMaxLength = 0xFFFFFF;

    // Opens the file named (relative to the working directory unless absolute). The result is
    // not open when the file is not to be sent; a file too long for its header is also named
    // once on stderr.
    static FileToSend Open(const std::string& name);

    ~FileToSend();
    FileToSend(FileToSend&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileToSend(const FileToSend&) = delete;
    FileToSend& operator=(const FileToSend&) = delete;
    FileToSend& operator=(FileToSend&&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Descriptor() const { return m_fd; }

private:
    explicit FileToSend(int fd) : m_fd(fd) {}

    int m_fd = -1;
};

// Judges the shared lock asked for on a file to send, from flock()'s result and errno: true when
// the lock is held, or when the file system offers no locks at all (the file is then sent
// unlocked); false when another program holds the file locked for writing, or on any other error.
bool MaySendAfterSharedLock(int lockResult, int error);
