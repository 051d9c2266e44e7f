#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <protocol/frames.h>
#include <rusim/recorder.h>
#include <span>
#include <string>
#include <vector>

namespace rusim {

// The ports the hub connects out to.
inline constexpr std::uint16_t kUnitPort = 8888;
inline constexpr std::uint16_t kHubPort = 3000;

// Code of the frame that carries an echoed frame back: 02 u 1B n <n bytes> 03. The unit length
// rules read it as 5 + byte 3, and the hub passes it on to the application.
inline constexpr std::uint8_t kEchoCode = 27;
inline constexpr std::size_t kMaxEchoed = 255;

struct PeerConfig {
    std::string name;       // in the recording and on the command line ("unit3", "hb7000")
    std::string address;    // dotted IPv4 to listen on, e.g. 127.0.0.11
    std::uint16_t port = 0; // 0 takes any free port; Port() tells which
    bool echo = false;      // start in echo mode
    std::shared_ptr<Recorder> recorder{}; // optional; may be shared by several peers
};

struct StreamProgress {
    int sent = 0;         // frames handed to the connection so far
    bool running = false; // false once the count, the time bound or the connection ended it
};

// One simulated device: the listening end of one of the hub's unit links. Each peer runs its own
// I/O thread (poll() over the listening socket, the hub's connection and a wake-up eventfd), so
// it never needs the caller's event loop. Every public method may be called from any thread;
// those that touch the sockets are carried out on the peer's thread and waited for, at most
// two seconds.
//
// The peer keeps one connection from the hub at a time: a new connection replaces the old one.
// It records every byte it receives, cuts the hub's frames (frame_cutter.h) and hands each
// complete frame to Answer() of the kind of device it plays.
//
// Subclasses must be final and call Stop() in their destructor, so that the I/O thread never
// calls Answer() on a half-destroyed object.
class Peer {
public:
    virtual ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Binds and listens, then starts the I/O thread. False when the address cannot be bound.
    // Starting a running peer does nothing and returns true. A (re)start always listens, so it
    // ends a refusing state.
    bool Start();
    // Closes the connection and the listening socket and joins the I/O thread. What was received
    // stays readable. Never call it from a frame observer (that runs on the I/O thread).
    void Stop();
    // Stop() and Start() on the same address and port (the port first bound, when it was 0).
    bool Restart();
    bool IsRunning() const;

    std::string Name() const;
    std::string Address() const;
    std::uint16_t Port() const;

    // Everything received since the last ClearReceived(), in order, over all connections.
    // At most 64 MiB are kept; ReceivedCount() goes on counting past that. A receive is counted
    // once the frames it completed have been answered, so after WaitForReceived() or
    // WaitForFrames() the answers are on their way, and a change of mode (echo, silent) made then
    // applies only to later frames.
    std::vector<std::uint8_t> Received() const;
    std::size_t ReceivedCount() const;
    // The complete, ETX-terminated frames cut from it (at most 262144 kept).
    std::vector<proto::Frame> ReceivedFrames() const;
    std::size_t ReceivedFrameCount() const;
    void ClearReceived();
    bool WaitForReceived(std::size_t nBytes, std::chrono::milliseconds timeout) const;
    bool WaitForFrames(std::size_t nFrames, std::chrono::milliseconds timeout) const;

    bool IsConnected() const;
    int AcceptCount() const; // connections accepted since construction
    bool WaitForConnection(std::chrono::milliseconds timeout) const;
    bool WaitForDisconnection(std::chrono::milliseconds timeout) const;
    bool WaitForAcceptCount(int count, std::chrono::milliseconds timeout) const;

    // Sends the bytes on the current connection. False when there is none (or the peer is
    // stopped). Bytes are written in the order of the calls.
    bool Send(std::span<const std::uint8_t> bytes);
    // Closes the current connection after writing what is still queued for it. False when there
    // was none.
    bool CloseConnection();
    // true: closes the listening socket, so new connects are refused (the current connection
    // stays). false: listens again. Returns whether the peer is now in the state asked for.
    bool SetRefusing(bool refusing);
    bool IsRefusing() const;
    // A silent peer keeps accepting and recording but answers nothing by itself (streams and
    // Send() still go out).
    void SetSilent(bool silent);
    bool IsSilent() const;
    // Echo mode: see the subclasses for which frames are echoed.
    void SetEcho(bool echo);
    bool IsEcho() const;

    // A device that hangs while its connection stays up: with reading off the peer takes no
    // byte from the hub's connection (they pile up in the socket buffers, and frames in them are
    // neither recorded nor answered), while it still accepts, and Send() and streams still go
    // out. A connection that breaks meanwhile (reset by the hub) is dropped. On again: it reads
    // what waited.
    void SetReading(bool reading);
    bool IsReading() const;
    // A slow device: reads at most `bytes` from the hub's connection every `interval`.
    // bytes 0 reads whatever arrives, as by default.
    void SetReadPace(std::size_t bytes, std::chrono::milliseconds interval);
    // bytes > 0: SO_RCVBUF of the listening socket, now and at every (re)start, so connections
    // accepted from then on get it (the kernel's minimum applies). A device with little memory:
    // the hub's bytes pile up on its own side sooner, and a slow reader's window reopens in
    // small steps. 0: the system's default from the next (re)start on.
    void SetReceiveBuffer(int bytes);
    // bytes > 0: the largest segment the peer announces (TCP_MAXSEG of the listening socket),
    // now and at every (re)start, e.g. 1460 as on Ethernet. On loopback the hub would otherwise
    // send 64 KiB segments, and its socket would hold a megabyte or more for a peer that does
    // not read. 0: the system's default from the next (re)start on.
    void SetMaxSegment(int bytes);

    // Called on the I/O thread with every complete frame from the hub, before it is answered.
    // Keep it short; it must not call Stop() or Restart().
    using FrameObserver = std::function<void(const proto::Frame&)>;
    void SetFrameObserver(FrameObserver observer);

    // Sends make(0), make(1), ... make(count - 1) on the current connection, frame k at
    // start + k / ratePerSecond (absolute deadlines, so pacing does not drift), from the I/O
    // thread. The stream ends after count frames, after maxDuration, when the connection ends,
    // or at StopStream(). While the hub does not take the bytes (more than 256 KiB waiting), the
    // stream waits, and then catches up. A new stream replaces a running one. False without a
    // connection or with a rate or count that is not positive.
    using FrameMaker = std::function<proto::Frame(int seq)>;
    bool StartStream(double ratePerSecond, int count, FrameMaker make,
                     std::chrono::milliseconds maxDuration = std::chrono::seconds(60));
    void StopStream();
    StreamProgress Stream() const;
    bool WaitForStreamEnd(std::chrono::milliseconds timeout) const;

protected:
    explicit Peer(PeerConfig config);

    // The device's answers to one complete frame from the hub. Runs on the I/O thread; not
    // called while the peer is silent.
    virtual std::vector<proto::Frame> Answer(const proto::Frame& frame) = 0;

    // The echo of a frame: the code-27 frame 02 unitNumber 1B n <the n bytes> 03, which the hub
    // passes on to the application. Nothing for frames of more than 255 bytes, and for the
    // handshake and scan codes 0x11, 0x27 and 0x31, which a device answers differently or not
    // at all.
    static std::optional<proto::Frame> EchoOf(std::uint8_t unitNumber, const proto::Frame& frame);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace rusim
