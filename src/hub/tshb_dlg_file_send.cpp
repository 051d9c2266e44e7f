// Sending a file from the hub's disk to a unit, on the application session's receive thread.
#include "hub/tshb_dlg.h"
#include "platform/stop_context.h"
#include "protocol/frames.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
constexpr int kChunk = 1024;
constexpr int kFirstNameIndex = 3;

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

void CTSHBDlg::OnFileRequest(int slot, const std::uint8_t* frame, int len) {
    // The name runs from byte 3 up to the first ETX; the whole name the frame carries is taken.
    std::string name;
    for (int i = kFirstNameIndex; i < len && frame[i] != proto::kEtx; ++i)
        name.push_back(static_cast<char>(frame[i]));
    SendFile(slot, name);
}

void CTSHBDlg::SendFile(int slot, const std::string& name) {
    if (name.empty())
        return;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    // Opened without sharing: a file that another program holds locked is not sent.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    SendFileContents(slot, fd, BaseName(name));
    ::close(fd);
}

void CTSHBDlg::SendFileContents(int slot, int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    const auto length = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_size));
    SendFileHeader(slot, length, name);
    const std::stop_token stop = plat::CurrentStopToken();
    std::uint8_t data[kChunk];
    std::uint32_t pos = 0;
    // Never past the length announced, and stop at the end of the file if it shrank meanwhile.
    while (pos < length && !plat::StopRequested()) {
        const auto want = static_cast<std::size_t>(std::min<std::uint32_t>(kChunk, length - pos));
        const ssize_t got = ::pread(fd, data, want, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        SendFileChunk(slot, static_cast<int>(got), data);
        pos += static_cast<std::uint32_t>(got);
    }
    SendFileEnd(slot);
    NotifyFileSent(slot);
}

void CTSHBDlg::SendFileHeader(int slot, std::uint32_t length, const std::string& name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const std::size_t count = std::min<std::size_t>(name.size(), 255);
    const proto::Frame f =
        proto::FileHeader(static_cast<std::uint8_t>(slot), length, {bytes, count});
    SendToUnit(slot, f.data(), static_cast<int>(f.size()));
}

void CTSHBDlg::SendFileChunk(int slot, int count, const std::uint8_t* data) {
    const proto::Frame f =
        proto::FileData(static_cast<std::uint8_t>(slot), {data, static_cast<std::size_t>(count)});
    SendToUnit(slot, f.data(), static_cast<int>(f.size()));
}

void CTSHBDlg::SendFileEnd(int slot) {
    const proto::Frame f = proto::FileEnd(static_cast<std::uint8_t>(slot));
    SendToUnit(slot, f.data(), static_cast<int>(f.size()));
}

void CTSHBDlg::NotifyFileSent(int slot) {
    const proto::Frame f = proto::FileSent(static_cast<std::uint8_t>(slot));
    SendToApplications(f.data(), static_cast<int>(f.size()));
}
