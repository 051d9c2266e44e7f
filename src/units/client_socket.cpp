#include "units/client_socket.h"

#include "log/event_log.h"
#include "platform/stop_context.h"
#include "platform/ui_thread.h"
#include "protocol/frames.h"
#include "units/unit_link_owner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stop_token>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// A unit frame is at most 5 + 255 bytes by the unit length rules (codes 10 and 27).
constexpr int kMaxUnitFrame = 260;
// How often a writer waiting for room looks again without being woken.
constexpr std::chrono::milliseconds kWriterRecheck{120};
constexpr int kNoStatusByte = 16;
constexpr int kNoHubStatusByte = 0;

// Results of TakeFromQueue besides a byte count.
constexpr int kQueueBusy = -1;
constexpr int kSendFailed = -2;

using Clock = std::chrono::steady_clock;

bool IsWouldBlock(int error) {
    return error == EWOULDBLOCK || error == EAGAIN;
}

// What the socket tells of its peer: how many bytes the peer has acknowledged on this
// connection so far (-1 unknown), and whether any byte still waits for its acknowledgement, sent
// or not. Only the peer's acknowledgements tell a slow peer that reads from one that does not:
// the socket itself may go on taking bytes from a peer that reads nothing (its send buffer
// grows, the peer's window opens a crack now and then), and such bytes are no progress. One
// TCP_INFO says both; where the system's is too old to, the bytes the socket still holds for the
// peer (SIOCOUTQ) stand in, and falling they count as progress.
struct PeerLook {
    std::int64_t acked = -1;
    int unsent = -1; // SIOCOUTQ, only where TCP_INFO does not say (-1 otherwise)
    bool nothingWaits = false;
};

PeerLook LookAtPeer(int fd) {
    PeerLook look;
    if (fd < 0)
        return look;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        length >= offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) {
        look.acked = static_cast<std::int64_t>(info.tcpi_bytes_acked);
        look.nothingWaits = info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0;
        return look;
    }
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0) {
        look.unsent = unsent;
        look.nothingWaits = unsent == 0;
    }
    return look;
}

} // namespace

CClientSocket::CClientSocket(IUnitLinkOwner* controller)
    : m_controller(controller), m_unitState(proto::kStateNoLink), m_unitStatusByte(kNoStatusByte) {
    ResetHubTables();
    Create(0, {}, plat::kEventAll);
}

CClientSocket::~CClientSocket() {
    Close();
}

void CClientSocket::SetSlot(int slot) {
    m_slot.store(slot);
}

int CClientSocket::GetSlot() const {
    return m_slot.load();
}

bool CClientSocket::IsHubLink() const {
    return m_slot.load() == kHubSlot;
}

void CClientSocket::ConnectToUnit(const std::string& address, std::uint16_t port) {
    m_connecting.store(true);
    if (!Connect(address, port))
        PostConnectFailure(LastError() != 0 ? LastError() : ECONNREFUSED);
}

bool CClientSocket::IsConnected() const {
    return m_connected.load();
}

bool CClientSocket::IsConnecting() const {
    return m_connecting.load();
}

bool CClientSocket::HasFailed() const {
    return m_failed.load();
}

int CClientSocket::GetUnitState() const {
    return m_unitState.load();
}

void CClientSocket::SetUnitState(int code) {
    m_unitState.store(code);
}

int CClientSocket::GetUnitStatusByte() const {
    return m_unitStatusByte.load();
}

int CClientSocket::GetHubUnitState(int i) const {
    if (i < 0 || i >= static_cast<int>(m_hubUnitStates.size()))
        return proto::kStateNoLink;
    return m_hubUnitStates[static_cast<std::size_t>(i)].load();
}

int CClientSocket::GetHubUnitStatusByte(int i) const {
    if (i < 0 || i >= static_cast<int>(m_hubUnitStatusBytes.size()))
        return kNoHubStatusByte;
    return m_hubUnitStatusBytes[static_cast<std::size_t>(i)].load();
}

int CClientSocket::QueuedBytes() const {
    return m_queuedBytes.load();
}

bool CClientSocket::HasRoomFor(int bytes) const {
    if (m_unitState.load() != proto::kStateUp || !m_connected.load() || m_failed.load())
        return true;
    return m_queuedBytes.load() + bytes <= kQueueLimit;
}

// ---- queuing -------------------------------------------------------------------------------

bool CClientSocket::QueueFrame(const std::uint8_t* data, int length, WriterWait wait) {
    if (data == nullptr || length <= 0)
        return false;
    if (m_unitState.load() != proto::kStateUp)
        return false; // relaying suspended or link not up: the frame is dropped
    if (plat::UiThread::IsCurrent())
        return QueueFromUiThread(data, length);
    return QueueFromWorker(data, length, wait);
}

bool CClientSocket::AppendLocked(const std::uint8_t* data, int length) {
    if (QueueCount() + length > kQueueLimit)
        return false;
    m_sendQueue.insert(m_sendQueue.end(), data, data + length);
    m_queuedBytes.store(QueueCount());
    return true;
}

// The UI thread is the one that drains the queue, so it must never wait for room: a frame that
// does not fit is dropped.
bool CClientSocket::QueueFromUiThread(const std::uint8_t* data, int length) {
    bool idle = false;
    {
        std::lock_guard lock(m_queueGuard);
        idle = QueueCount() == 0 && !m_awaitingRoom;
        if (!AppendLocked(data, length))
            return false;
        if (QueueCount() == length)
            MarkProgress(); // the queue was empty: the frames' wait starts now
    }
    if (!idle)
        return true;
    // Nothing was on its way: send now instead of at the next re-arm. Frames cut from one read of
    // the application's socket go out together once the read is cut: one chunk, as for frames a
    // worker queues in a row, and the rest at the pace of the link's writable turns.
    if (!DeferSendToBatchEnd())
        SendChunk();
    return true;
}

bool CClientSocket::DeferSendToBatchEnd() {
    if (!plat::UiBatch::IsOpen())
        return false;
    std::weak_ptr<CClientSocket> weak = weak_from_this();
    if (weak.expired())
        return false; // not shared-owned: send now
    if (m_kickPending.exchange(true))
        return true; // a kick is on its way already and sends what the batch queues
    std::function<void()> kick = [link = std::move(weak)] {
        if (const auto self = link.lock()) {
            self->m_kickPending.store(false);
            self->SendChunk();
        }
    };
    return plat::UiBatch::Defer(kick);
}

// A paced writer holds its frame back while the queue is over kWriterHoldBack; a writer waiting
// for room only when its frame does not fit, and then until the queue has drained below half, so
// that it does not wake for every chunk that leaves. Either waits until the UI thread has sent
// enough, or gives the frame up when the link goes down, fails, is stuck (no byte moved for
// kStuckAfter: the UI thread resets it at its next re-arm, but the writer does not wait for
// that), or the thread should stop (its token, or its application has gone).
bool CClientSocket::QueueFromWorker(const std::uint8_t* data, int length, WriterWait wait) {
    const std::stop_token stop = plat::CurrentStopToken();
    const bool paced = wait == WriterWait::kPaced;
    bool idle = false;
    {
        std::unique_lock lock(m_queueGuard);
        const int resumeAt = paced ? kWriterHoldBack : kQueueLimit / 2;
        const bool mustWait =
            paced ? QueueCount() > kWriterHoldBack : QueueCount() + length > kQueueLimit;
        const auto roomOrGone = [this, resumeAt] {
            return QueueCount() <= resumeAt || !m_connected.load() || m_failed.load();
        };
        while (mustWait && QueueCount() > resumeAt) {
            const auto now = Clock::now();
            if (!m_connected.load() || m_failed.load() || plat::StopRequested() || NoProgress(now))
                return false;
            // Wake in time to give up right at the bound.
            const auto bound =
                Clock::time_point(Clock::duration(m_lastProgress.load())) + kStuckAfter;
            const auto slice =
                std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(bound - now),
                           std::chrono::milliseconds(1), kWriterRecheck);
            m_queueRoom.wait_for(lock, stop, slice, roomOrGone);
        }
        idle = QueueCount() == 0 && !m_awaitingRoom;
        if (QueueCount() == 0)
            MarkProgress();
        if (!AppendLocked(data, length))
            return false; // a frame longer than the whole queue
    }
    if (idle)
        PostSendKick();
    return true;
}

void CClientSocket::PostSendKick() {
    if (m_kickPending.exchange(true))
        return; // one kick sends the queue head; the rest follows on writable notifications
    std::weak_ptr<CClientSocket> weak = weak_from_this();
    if (weak.expired()) {
        m_kickPending.store(false); // not shared-owned: the next re-arm sends
        return;
    }
    plat::UiThread::Post([link = std::move(weak)] {
        if (const auto self = link.lock()) {
            self->m_kickPending.store(false);
            self->SendChunk();
        }
    });
}

void CClientSocket::SendHubPoll() {
    if (!m_connected.load())
        return;
    const proto::Frame poll = proto::HubStatePoll();
    QueueFrame(poll.data(), static_cast<int>(poll.size()));
}

// ---- sending -------------------------------------------------------------------------------

void CClientSocket::Rearm() {
    if (!m_connected.load())
        return;
    if (IsStuck()) {
        ResetStuckLink(); // may destroy this link
        return;
    }
    AsyncSelect(plat::kEventAll);
}

void CClientSocket::MarkProgress() {
    m_lastProgress.store(Clock::now().time_since_epoch().count());
}

// Bytes are queued and the peer has acknowledged nothing for kStuckAfter (or the queue filled
// from empty that long ago): a session thread gives its frame up then, whatever the reason.
bool CClientSocket::NoProgress(Clock::time_point now) const {
    const Clock::time_point last{Clock::duration(m_lastProgress.load())};
    return m_queuedBytes.load() > 0 && now - last >= kStuckAfter;
}

// UI thread: the peer made progress since the last look when it acknowledged more bytes (where
// the system does not say, when the socket holds fewer for it), or when nothing waits for its
// acknowledgement at all. Looked at before each chunk goes out, so that the first chunk after a
// quiet spell starts the wait afresh, and on each re-arm.
void CClientSocket::NotePeerProgress() {
    const PeerLook look = LookAtPeer(Handle());
    const bool moved =
        look.acked >= 0 ? look.acked > m_lastAcked : look.unsent >= 0 && look.unsent < m_lastUnsent;
    m_lastAcked = look.acked;
    m_lastUnsent = look.unsent;
    if (moved || look.nothingWaits) {
        m_peerProgress = Clock::now();
        MarkProgress();
    }
}

// UI thread, on each re-arm of a link with bytes queued: the controller's 20 ms re-arm runs
// while any queue holds bytes, so no timer of the link's own is needed, and an idle hub (every
// queue empty) makes no check at all. Whether the socket would take more does not matter: only
// the peer's acknowledgements count.
bool CClientSocket::IsStuck() {
    NotePeerProgress();
    return m_queuedBytes.load() > 0 && Clock::now() - m_peerProgress >= kStuckAfter;
}

// The peer keeps its connection but reads nothing: what waits for it is dropped (the queue, and
// with an abortive close what the socket still holds), and the controller closes the link as
// for a peer that closed ("Connection closed"); supervision connects it again once the peer
// answers, and from then on it gets the frames routed after the reset.
void CClientSocket::ResetStuckLink() {
    const int slot = m_slot.load();
    {
        std::lock_guard lock(m_queueGuard);
        m_sendQueue.clear();
        m_sendQueue.shrink_to_fit();
        m_queuedBytes.store(0);
    }
    const linger abort{1, 0};
    ::setsockopt(Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    std::fprintf(stderr,
                 "tshb: unit link of slot %d took no byte for %lld ms while frames waited; "
                 "resetting it\n",
                 slot, static_cast<long long>(kStuckAfter.count()));
    m_controller->OnLinkStuck(slot);
    m_controller->CloseUnitLink(slot); // resets and may destroy this link
}

void CClientSocket::OnSend(int error) {
    if (error != 0) {
        ReportError(error);
        return;
    }
    SendChunk();
}

// One chunk of at most kSendChunk bytes from the queue head, so that the units see the pace of
// one chunk per writable notification however much is queued.
void CClientSocket::SendChunk() {
    if (m_inSend)
        return;
    m_inSend = true;
    if (m_connected.load()) {
        NotePeerProgress();
        std::array<std::uint8_t, kSendChunk> chunk{};
        const int result = TakeFromQueue(chunk.data(), kSendChunk);
        if (result == kQueueBusy)
            PostSendKick(); // an append held the guard: try again right after it
        else if (result == kSendFailed)
            ReportError(LastError());
        else if (result > 0 && m_lastUnsent >= 0)
            m_lastUnsent += result; // what the socket holds now, for the next look
    }
    m_inSend = false;
    if (m_queuedBytes.load() > 0)
        m_controller->OnLinkBacklog(); // the rest goes out on the controller's re-arms
}

// Hands up to max bytes from the queue head to the socket and drops from the queue what the
// socket took; bytes it refused stay at the head for the next writable notification. Never
// waits for an append in progress: kQueueBusy, and the caller tries again later.
int CClientSocket::TakeFromQueue(std::uint8_t* buffer, int max) {
    int taken = 0;
    {
        std::unique_lock lock(m_queueGuard, std::try_to_lock);
        if (!lock.owns_lock())
            return kQueueBusy;
        m_awaitingRoom = false;
        const int peeked = std::min(max, QueueCount());
        std::copy_n(m_sendQueue.begin(), peeked, buffer);
        if (peeked <= 0)
            return 0;
        const int sent = Send(buffer, peeked);
        if (sent < 0) {
            if (!IsWouldBlock(LastError()))
                return kSendFailed;
            m_awaitingRoom = true;
            return 0;
        }
        m_sendQueue.erase(m_sendQueue.begin(), m_sendQueue.begin() + sent);
        m_queuedBytes.store(QueueCount());
        m_awaitingRoom = sent < peeked;
        taken = sent; // no progress yet: that is the peer's acknowledgement
    }
    if (taken > 0)
        m_queueRoom.notify_all();
    return taken;
}

// ---- connection ----------------------------------------------------------------------------

// A connect that fails at once (an address that cannot be resolved, no route) would otherwise
// leave the link connecting for good: report it as a failed connect, after the controller's
// call has returned.
void CClientSocket::PostConnectFailure(int error) {
    std::weak_ptr<CClientSocket> weak = weak_from_this();
    if (weak.expired())
        return;
    plat::UiThread::Post([link = std::move(weak), error] {
        if (const auto self = link.lock(); self && self->m_connecting.load())
            self->OnConnect(error);
    });
}

void CClientSocket::OnConnect(int error) {
    m_connecting.store(false);
    const int slot = m_slot.load();
    if (error != 0) {
        m_connected.store(false);
        WakeWriters();
        m_controller->CloseUnitLink(slot); // may destroy this link
        return;
    }
    const bool wasConnected = m_connected.exchange(true);
    m_failed.store(false);
    m_peerProgress = Clock::now(); // a new peer has had no chance to acknowledge anything yet
    m_unitState.store(proto::kStateUp);
    m_controller->OnUnitConnected(slot);
    if (!wasConnected)
        SendHandshake();
}

void CClientSocket::SendHandshake() {
    const int slot = m_slot.load();
    if (IsHubLink()) {
        SendHubPoll();
        const proto::Frame status = proto::HubStatusPoll();
        QueueFrame(status.data(), static_cast<int>(status.size()));
        return;
    }
    const auto address = static_cast<std::uint8_t>(slot);
    const proto::Frame greeting = proto::LinkGreeting(address);
    QueueFrame(greeting.data(), static_cast<int>(greeting.size()));
    const proto::Frame local = proto::LocalAddress(address, GetLocalAddress());
    QueueFrame(local.data(), static_cast<int>(local.size()));
    // The applications learn of the unit as if it had announced itself.
    if (m_unitState.load() == proto::kStateUp) {
        const proto::Frame connected = proto::UnitConnected(address);
        m_controller->OnUnitFrame(slot, connected.data(), static_cast<int>(connected.size()));
    }
}

void CClientSocket::OnClose(int /*error*/) {
    m_controller->CloseUnitLink(m_slot.load()); // resets and may destroy this link
}

void CClientSocket::ResetLink() {
    Close();
    m_connected.store(false);
    m_connecting.store(false);
    m_failed.store(false);
    {
        std::lock_guard lock(m_queueGuard);
        m_awaitingRoom = false; // the new socket owes no writable notification
    }
    m_lastAcked = -1;
    m_lastUnsent = 0;
    Create(0, {}, plat::kEventAll);
    ResetHubTables();
    WakeWriters();
}

void CClientSocket::ResetHubTables() {
    for (auto& state : m_hubUnitStates)
        state.store(proto::kStateNoLink);
    for (auto& status : m_hubUnitStatusBytes)
        status.store(kNoHubStatusByte);
}

// The flags a waiting writer looks at are set before this; taking the guard once makes sure no
// writer is between its check and its wait when the wake-up goes out.
void CClientSocket::WakeWriters() {
    { std::lock_guard lock(m_queueGuard); }
    m_queueRoom.notify_all();
}

void CClientSocket::ReportError(int code) {
    LogUnitLine(m_slot.load(), "Error code = " + std::to_string(code));
    m_failed.store(true);
    WakeWriters();
}

// ---- receiving -----------------------------------------------------------------------------

void CClientSocket::OnReceive(int error) {
    if (error != 0) {
        ReportError(error);
        return;
    }
    if (m_inReceive)
        return;
    m_inReceive = true;
    if (m_receiveBuffer.FreeSpace() > 0) {
        const int received = Receive(m_receiveBuffer.FreeTail(), m_receiveBuffer.FreeSpace());
        if (received > 0)
            m_receiveBuffer.Commit(received);
    }
    const bool fromHub = IsHubLink();
    while (m_connected.load()) {
        m_receiveBuffer.SkipToStx();
        const int length = m_receiveBuffer.UnitFrameEnd(fromHub);
        if (length == 0)
            break; // incomplete, or a code outside the unit table emptied the buffer
        if (m_receiveBuffer.Data()[length - 1] != proto::kEtx) {
            m_receiveBuffer.Clear(); // the frame takes everything behind it with it
            break;
        }
        // The applications see which slot answered; the HB7000 writes the unit number itself.
        if (!fromHub)
            m_receiveBuffer.SetAddress(static_cast<std::uint8_t>(m_slot.load()));
        HandleUnitFrame(length);
        m_receiveBuffer.Consume(length);
    }
    m_inReceive = false;
}

void CClientSocket::HandleUnitFrame(int length) {
    const std::uint8_t* frame = m_receiveBuffer.Data();
    switch (frame[2]) {
    case proto::code::kStatusBytes:
        if (IsHubLink()) {
            for (std::size_t i = 0; i < m_hubUnitStatusBytes.size(); ++i)
                m_hubUnitStatusBytes[i].store(frame[3 + i]);
        } else {
            m_unitStatusByte.store(frame[3]);
        }
        return;
    case proto::code::kUnitNumber:
        return;
    case proto::code::kStateTable:
        for (std::size_t i = 0; i < m_hubUnitStates.size(); ++i)
            m_hubUnitStates[i].store(frame[4 + i]);
        if (m_unitState.load() == proto::kStateUp)
            m_controller->RefreshUnitIcons();
        return;
    default:
        break;
    }
    if (length > kMaxUnitFrame || m_unitState.load() != proto::kStateUp)
        return;
    std::array<std::uint8_t, kMaxUnitFrame> copy{};
    const int copied = m_receiveBuffer.CopyOut(copy.data(), length);
    m_controller->OnUnitFrame(m_slot.load(), copy.data(), copied);
}
