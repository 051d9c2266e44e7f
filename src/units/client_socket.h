#pragma once

#include "platform/event_socket.h"
#include "protocol/command_buffer.h"
#include "protocol/slots.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

class IUnitLinkOwner;

// The hub's outbound link to one unit slot: an RU unit (slots 0..15) or the HB7000 (slot 16).
// Its socket and receive side live on the UI thread; frames may be queued from any thread.
// Always owned through plat::MakeUiShared, so that a session thread queuing a frame keeps the
// link alive while the UI thread drops it, and the link is destroyed on the UI thread.
class CClientSocket final : public plat::EventSocket,
                            public std::enable_shared_from_this<CClientSocket> {
public:
    static constexpr int kHubSlot = proto::kHb7000Slot;
    static constexpr int kSendChunk = 1024;
    // The most the link's queue holds: a burst of frames for one unit up to this long waits here
    // without holding up anything routed to the other links.
    static constexpr int kQueueLimit = 1 << 20;
    // A paced writer (a file transfer) holds back while more than this is queued, so that its
    // frames leave at the link's pace without filling the queue.
    static constexpr int kWriterHoldBack = 2048;
    // How a writer on another thread waits when the queue is busy.
    enum class WriterWait {
        kPaced,   // while more than kWriterHoldBack bytes are queued
        kForRoom, // only when the frame does not fit, and then until the queue is below half
    };
    // A link whose peer acknowledges no byte for this long while frames wait in its queue is
    // stuck (its unit or HB7000 keeps the connection but no longer reads): the re-arm resets it,
    // and a session thread waiting for room gives its frame up, so one such peer never holds up
    // the relay to the others. Bytes the hub's own socket takes do not count: it may go on taking
    // some for a peer that reads nothing. A slow peer that still reads acknowledges bytes far
    // more often than this.
    static constexpr std::chrono::milliseconds kStuckAfter{2000};

    explicit CClientSocket(IUnitLinkOwner* controller);
    ~CClientSocket() override;

    void SetSlot(int slot);
    int GetSlot() const;
    bool IsHubLink() const;

    void ConnectToUnit(const std::string& address, std::uint16_t port);

    bool IsConnected() const;
    bool IsConnecting() const;
    bool HasFailed() const;

    int GetUnitState() const;
    void SetUnitState(int code);
    int GetUnitStatusByte() const;
    int GetHubUnitState(int i) const;
    int GetHubUnitStatusByte(int i) const;

    // Queues one whole frame; dropped unless the unit state is 48 ('0'). From another thread it
    // waits as `wait` says; on the UI thread it never waits. False when the frame was dropped
    // (not up, no room, or a writer that gave up its wait).
    bool QueueFrame(const std::uint8_t* data, int length, WriterWait wait = WriterWait::kPaced);
    // The HB7000 state poll 02 8A 2A 03, when connected.
    void SendHubPoll();
    void ResetLink();
    // The controller's periodic re-arm: a connected, writable link reports writable once more.
    // A stuck link is reset instead: its queue is dropped, one line on stderr names the slot, and
    // the controller is asked to close it (CloseUnitLink), which may destroy it.
    void Rearm();
    // Any thread: the bytes waiting in the link's queue for its socket.
    int QueuedBytes() const;
    // Any thread: the UI thread can queue `bytes` more now without any of them being refused for
    // want of room (or the link does not relay, and would drop them whatever their size).
    bool HasRoomFor(int bytes) const;

protected:
    void OnReceive(int error) override;
    void OnSend(int error) override;
    void OnConnect(int error) override;
    void OnClose(int error) override;

private:
    int TakeFromQueue(std::uint8_t* buffer, int max);
    void ReportError(int code);

    void SendChunk();
    bool IsStuck();
    void NotePeerProgress();
    bool NoProgress(std::chrono::steady_clock::time_point now) const;
    void MarkProgress();
    void ResetStuckLink();
    bool QueueFromUiThread(const std::uint8_t* data, int length);
    bool QueueFromWorker(const std::uint8_t* data, int length, WriterWait wait);
    // Queue guard held.
    int QueueCount() const { return static_cast<int>(m_sendQueue.size()); }
    bool AppendLocked(const std::uint8_t* data, int length);
    void PostSendKick();
    // UI thread: within a plat::UiBatch, the send of an idle link waits for the batch's end.
    bool DeferSendToBatchEnd();
    void PostConnectFailure(int error);
    void WakeWriters();
    void SendHandshake();
    void HandleUnitFrame(int length);
    void ResetHubTables();

    IUnitLinkOwner* const m_controller;
    std::atomic<bool> m_connecting{false};
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_slot{-1};
    std::atomic<int> m_unitState;
    std::atomic<int> m_unitStatusByte;
    std::array<std::atomic<int>, 16> m_hubUnitStates;
    std::array<std::atomic<int>, 16> m_hubUnitStatusBytes;

    // The queue guard: every append and take of the send queue, and m_awaitingRoom.
    mutable std::mutex m_queueGuard;
    // Writers waiting for room; woken when bytes leave, and when the link goes down or fails.
    std::condition_variable_any m_queueRoom;
    // Whole frames, at most kQueueLimit bytes; it takes memory only for what it holds.
    std::deque<std::uint8_t> m_sendQueue;
    // The socket took only part of the head (or none of it): the rest goes out on the writable
    // notification the socket reports when room returns, so nobody needs to kick the link.
    bool m_awaitingRoom = false;
    std::atomic<int> m_queuedBytes{0};
    // When the peer last acknowledged bytes (or had none left to acknowledge), or when the queue
    // last filled from empty: steady-clock ticks. What session threads waiting for room go by.
    std::atomic<std::chrono::steady_clock::rep> m_lastProgress{0};
    // A send kick to the UI thread is posted and has not run yet.
    std::atomic<bool> m_kickPending{false};

    // UI thread only.
    CCommand_Buffer m_receiveBuffer;
    bool m_inSend = false;
    bool m_inReceive = false;
    // What the peer had acknowledged at the last look (-1: not known), and, where the system does
    // not say that, what the socket still held for it then (sent or not, unacknowledged; -1
    // otherwise).
    std::int64_t m_lastAcked = -1;
    int m_lastUnsent = 0;
    // When the peer last acknowledged bytes or had none left to acknowledge, as the looks found:
    // what the re-arm judges the link by (a queue that fills from empty starts no new wait while
    // the socket still holds bytes the peer has not acknowledged).
    std::chrono::steady_clock::time_point m_peerProgress{};
};
