// Sending a file from the hub's disk to a unit, on a thread of the slot's own: transfers to
// different slots run at the same time, and the frames for a slot behind its file request wait
// in its outbox until the file's end frame has gone.
#include "hub/file_to_send.h"
#include "hub/tshb_dlg.h"
#include "platform/stop_context.h"
#include "platform/thread_name.h"
#include "protocol/frames.h"
#include "units/client_socket.h"

#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {
constexpr int kChunk = 1024;
constexpr int kFirstNameIndex = 3;

std::string BaseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

void CTSHBDlg::OnFileRequest(int slot, std::span<const std::uint8_t> request, RouteWait wait) {
    if (!proto::IsLinkSlot(slot))
        return;
    const std::uint8_t* frame = request.data();
    const int len = static_cast<int>(request.size());
    // The name runs from byte 3 up to the first ETX; the whole name the frame carries is taken.
    SlotOutbox::Item item{SlotOutbox::Kind::kFile, {}, m_appEpoch.load()};
    for (int i = kFirstNameIndex; i < len && frame[i] != proto::kEtx; ++i)
        item.bytes.push_back(frame[i]);
    SlotOutbox& box = m_relay.Outbox(slot);
    if (box.TryStart()) {
        StartTransfer(slot, std::move(item));
        return;
    }
    // A second request for a busy slot waits its turn; routing on the session's worker waits for
    // room, as for any frame held there.
    const bool mayWait = wait == RouteWait::kForRoom;
    if (box.HoldIfBusy(item.kind, item.bytes, item.epoch, mayWait, plat::CurrentStopToken()) ==
            SlotOutbox::Hold::kFree &&
        box.TryStart())
        StartTransfer(slot, std::move(item));
}

void CTSHBDlg::StartTransfer(int slot, SlotOutbox::Item first) {
    const std::lock_guard lock(m_transferGuard);
    std::jthread& thread = m_transfers[static_cast<std::size_t>(slot)];
    if (thread.joinable())
        thread.join(); // the slot was free: its last run has passed on everything and is ending
    try {
        thread = std::jthread([this, slot, first = std::move(first)](std::stop_token stop) {
            plat::NameThisThread("tshb-file", slot);
            RunTransfers(slot, first, stop);
        });
    } catch (const std::system_error&) {
        // No thread to be had: the file is not sent, and the slot is free again (nothing can be
        // held behind a transfer that was never started).
        SlotOutbox::Item none;
        m_relay.Outbox(slot).Next(none);
    }
}

void CTSHBDlg::RunTransfers(int slot, SlotOutbox::Item first, const std::stop_token& stop) {
    const plat::ScopedStopToken token(stop);
    SlotOutbox& box = m_relay.Outbox(slot);
    SlotOutbox::Item item = std::move(first);
    do {
        const int len = static_cast<int>(item.bytes.size());
        switch (item.kind) {
        case SlotOutbox::Kind::kFile: {
            // A transfer ends with the session of the application that asked for it.
            const unsigned epoch = item.epoch;
            const plat::ScopedCancelCheck gone(
                [this, epoch] { return m_appEpoch.load() != epoch; });
            if (!plat::StopRequested())
                SendFile(slot, std::string(item.bytes.begin(), item.bytes.end()));
            break;
        }
        case SlotOutbox::Kind::kFrame:
            m_relay.SendToUnit(slot, {item.bytes.data(), static_cast<std::size_t>(len)});
            break;
        case SlotOutbox::Kind::kSlotCommand:
            ApplySlotCommand(item.bytes.data(), len);
            break;
        }
    } while (box.Next(item));
}

void CTSHBDlg::StopTransfers() {
    const std::lock_guard lock(m_transferGuard);
    for (auto& thread : m_transfers)
        thread.request_stop();
    for (auto& thread : m_transfers)
        if (thread.joinable())
            thread.join();
}

void CTSHBDlg::SendFile(int slot, const std::string& name) {
    // Not sent at all: a name with a zero byte, a file that is missing, not a regular file, held
    // locked by a writer, or too long for its header.
    const FileToSend file = FileToSend::Open(name);
    if (!file.IsOpen()) {
        CountFile(slot, svc::FileResult::kRefused);
        return;
    }
    SendFileContents(slot, file.Descriptor(), BaseName(name));
}

void CTSHBDlg::SendFileContents(int slot, int fd, const std::string& name) {
    CountFile(slot, SendFileFrames(slot, fd, name));
}

// Only for a slot with a unit address: a broadcast's request for the others is no request of
// theirs.
void CTSHBDlg::CountFile(int slot, svc::FileResult result) {
    if (HasUnitAddress(slot))
        m_counters.File(result);
}

svc::FileResult CTSHBDlg::SendFileFrames(int slot, int fd, const std::string& name) {
    using svc::FileResult;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 ||
        st.st_size > static_cast<off_t>(FileToSend::kMaxLength))
        return FileResult::kRefused; // grown past what a header can announce since it was opened
    const auto length = static_cast<std::uint32_t>(st.st_size);
    // The unit counts the data against the length announced and takes the end frame for a
    // complete file. So the transfer stops at the first frame the link did not take, and when
    // the link that took the header is gone (a new link for the slot must not get the rest
    // without its header); a transfer that ends short of the length gets neither the end frame
    // nor the file-sent frame.
    const int serving = IsViaHub(slot) ? kSlotHub : slot;
    const std::shared_ptr<CClientSocket> link = m_relay.Links().Get(serving);
    const auto sameLink = [&] { return m_relay.Links().Get(serving) == link; };
    if (!link || !SendFileHeader(slot, length, name))
        return FileResult::kRefused;
    SlotOutbox& box = m_relay.Outbox(slot);
    box.SetProgress({name, 0, length});
    struct ClearProgress {
        SlotOutbox& box;
        ~ClearProgress() { box.SetProgress({}); }
    } const clearProgress{box};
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
        if (!sameLink() || !SendFileChunk(slot, static_cast<int>(got), data))
            return FileResult::kShort;
        pos += static_cast<std::uint32_t>(got);
        box.SetSent(pos);
    }
    if (pos < length || !sameLink() || !SendFileEnd(slot))
        return FileResult::kShort;
    NotifyFileSent(slot);
    return FileResult::kSent;
}

bool CTSHBDlg::SendFileHeader(int slot, std::uint32_t length, const std::string& name) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const std::size_t count = std::min<std::size_t>(name.size(), 255);
    const proto::Frame f =
        proto::FileHeader(static_cast<std::uint8_t>(slot), length, {bytes, count});
    return m_relay.SendToUnit(slot, f, true);
}

bool CTSHBDlg::SendFileChunk(int slot, int count, const std::uint8_t* data) {
    const proto::Frame f =
        proto::FileData(static_cast<std::uint8_t>(slot), {data, static_cast<std::size_t>(count)});
    return m_relay.SendToUnit(slot, f, true);
}

bool CTSHBDlg::SendFileEnd(int slot) {
    const proto::Frame f = proto::FileEnd(static_cast<std::uint8_t>(slot));
    return m_relay.SendToUnit(slot, f, true);
}

void CTSHBDlg::NotifyFileSent(int slot) {
    const proto::Frame f = proto::FileSent(static_cast<std::uint8_t>(slot));
    m_relay.SendToApplications(f);
}
