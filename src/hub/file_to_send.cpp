#include "hub/file_to_send.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The last file refused for its length, so that an application that asks for it again (or a
// request for every slot, which opens it sixteen times) does not repeat the line on stderr.
struct RefusedFile {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;

    bool operator==(const RefusedFile&) const = default;
};

std::mutex g_refusedGuard; // guards g_lastRefused
RefusedFile g_lastRefused;

void ReportTooLong(const std::string& name, const struct stat& st) {
    const RefusedFile refused{name, st.st_dev, st.st_ino, st.st_size};
    {
        std::lock_guard lock(g_refusedGuard);
        if (refused == g_lastRefused)
            return;
        g_lastRefused = refused;
    }
    std::fprintf(stderr,
                 "tshb: file %s is %lld bytes, more than a file header can announce (%lu); "
                 "not sent\n",
                 name.c_str(), static_cast<long long>(st.st_size),
                 static_cast<unsigned long>(FileToSend::kMaxLength));
}

} // namespace

bool MaySendAfterSharedLock(int lockResult, int error) {
    if (lockResult == 0)
        return true;
    // A file system without locks (NFS without its lock service, some FUSE file systems): the
    // file is there and readable, only nobody can lock it.
    return error == ENOLCK || error == EOPNOTSUPP || error == ENOTSUP;
}

FileToSend FileToSend::Open(const std::string& name) {
    // The name reaches the file system only up to a zero byte; a name with one inside would open
    // one file and announce another.
    if (name.empty() || name.find('\0') != std::string::npos)
        return FileToSend(-1);
    FileToSend file(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.IsOpen())
        return FileToSend(-1);
    // A shared lock keeps out programs that lock the file for writing and needs no write access
    // (an exclusive lock on a read-only descriptor fails on NFS). Readers that lock share it.
    const int result = ::flock(file.m_fd, LOCK_SH | LOCK_NB);
    if (!MaySendAfterSharedLock(result, result == 0 ? 0 : errno))
        return FileToSend(-1);
    struct stat st {};
    if (::fstat(file.m_fd, &st) != 0 || !S_ISREG(st.st_mode))
        return FileToSend(-1);
    // Announced with its length cut to three bytes, the file would be sent whole to a unit that
    // expects a different length, holding the application's session for hours.
    if (st.st_size > static_cast<off_t>(kMaxLength)) {
        ReportTooLong(name, st);
        return FileToSend(-1);
    }
    return file;
}

FileToSend::~FileToSend() {
    if (m_fd >= 0)
        ::close(m_fd);
}
