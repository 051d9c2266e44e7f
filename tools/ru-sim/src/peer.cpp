/*
 * Plays a device on a listening TCP socket for one hub connection at a time: it collects what the
 * hub sends, cuts it into frames, answers them and can send a timed stream. One I/O thread owns
 * the sockets, buffers and stream run; public calls read results under the mutex, set atomics, or
 * hand a closure to that thread through Call. Incoming bytes pass from ReadConnection through
 * CutFrames and HandleFrame to Answer, replies leave through Queue and Flush, and then Publish
 * shows the bytes to waiting callers. Start opens the listener before the thread exists, and Stop
 * joins the thread before closing the wake descriptor.
 */
#include "rusim/peer.h"

#include "rusim/frame_cutter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace rusim {

namespace {

using Clock = std::chrono::steady_clock;

// Limits what is stored, not what is counted: receivedCount and frameCount go on rising past these
// two limits, so the waits on them still work.
constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxKeptFrames = std::size_t{1} << 18;
// Bytes waiting for a hub that does not read: beyond this, answers and Send() are refused...
constexpr std::size_t kMaxOutgoing = std::size_t{4} << 20;
// ... and a stream waits for the hub to take what it has.
constexpr std::size_t kStreamBackpressure = std::size_t{256} << 10;
constexpr std::size_t kReceiveChunk = std::size_t{64} << 10;
// Longer than kCloseFlushWait, so that a CloseConnection which uses up its whole flush time can
// still report back.
constexpr auto kCommandWait = std::chrono::seconds(2);
// Bounded wait for the last bytes of a connection that is being closed on request.
constexpr auto kCloseFlushWait = std::chrono::milliseconds(500);
// The I/O thread wakes at least this often even when nothing happens.
constexpr auto kIdleWake = std::chrono::seconds(1);
constexpr int kListenBacklog = 16;
// Ends an accept pass even under a burst of connects, so that commands and the stream get their
// turn.
constexpr int kMaxAcceptsPerWake = 16;

// Leaves -1 behind, so a second call does nothing and the tests for >= 0 elsewhere see a closed
// descriptor.
void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// NextWake gives a negative time once a stream deadline has passed, and ppoll rejects that with
// EINVAL, so it is clamped to zero, which polls without sleeping. A wait of 1.5 s becomes tv_sec 1
// and tv_nsec 500,000,000.
timespec ToTimespec(Clock::duration d) {
    if (d < Clock::duration::zero()) {
        d = Clock::duration::zero();
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return ts;
}

} // namespace

// Holds the fields in three groups by who may touch them: those under mutex, atomics for any
// thread, and those of the I/O thread. The last need no lock because callers reach them only
// through Call or while no thread runs.
struct Peer::State {
    State(Peer& owner, PeerConfig cfg) : self(owner), config(std::move(cfg)) {
        silent.store(false);
        echo.store(config.echo);
        boundPort.store(0);
        reading.store(true);
        paceBytes.store(0);
        paceInterval.store(0);
        receiveBuffer.store(0);
        maxSegment.store(0);
    }

    // The promise is shared between the queue and the caller, so the I/O thread can still fulfil
    // it after the caller has given up waiting.
    struct Command {
        std::function<bool()> work;
        std::shared_ptr<std::promise<bool>> done;
    };

    // Carried out on the I/O thread only.
    struct StreamRun {
        bool active = false;
        double rate = 0;
        int count = 0;
        int sent = 0;
        FrameMaker make;
        Clock::time_point start;
        Clock::time_point end;

        // Counted from the start and not from the previous frame, so delays do not add up: at rate
        // 50, frame 100 is due 2 s after the start however late frame 99 went out.
        Clock::time_point Deadline(int seq) const {
            const auto offset = std::chrono::duration<double>(seq / rate);
            return start + std::chrono::duration_cast<Clock::duration>(offset);
        }
    };

    Peer& self;
    const PeerConfig config;

    // Start, Stop and Restart, one at a time.
    std::mutex lifeMutex;
    // Guarded by lifeMutex. Joinable from Start until a Stop from another thread has joined it,
    // which is how both tell whether there is a thread to deal with.
    std::jthread thread;

    // Shared between the I/O thread and the callers.
    mutable std::mutex mutex;
    // One variable serves all the waits, so a notify wakes every waiter and each tests its own
    // predicate again.
    mutable std::condition_variable changed;
    std::vector<std::uint8_t> received;
    std::size_t receivedCount = 0;
    std::vector<proto::Frame> frames;
    std::size_t frameCount = 0;
    bool running = false;
    bool connected = false;
    bool refusing = false;
    // Start does not reset it, so it identifies a connection over restarts too.
    int acceptCount = 0;
    StreamProgress stream;
    std::deque<Command> commands;
    std::thread::id ioThread;
    int wakeFd = -1; // valid while running; written and closed under mutex
    // Shared, so that HandleFrame can copy it under the lock and call it unlocked while
    // SetFrameObserver puts another in its place.
    std::shared_ptr<const FrameObserver> observer;

    std::atomic<bool> silent;
    std::atomic<bool> echo;
    // 0 until the first successful bind, and then kept when the listener closes, so that the next
    // one asks for the same port.
    std::atomic<std::uint16_t> boundPort;
    std::atomic<bool> reading;
    std::atomic<std::size_t> paceBytes;     // 0: no pace
    std::atomic<std::int64_t> paceInterval; // milliseconds between paced reads
    std::atomic<int> receiveBuffer;         // SO_RCVBUF of the listener; 0: default
    std::atomic<int> maxSegment;            // TCP_MAXSEG of the listener; 0: default

    // I/O thread only (and the caller of Start() before the thread exists).
    int listenFd = -1;
    int connFd = -1;
    std::vector<std::uint8_t> assembly; // bytes of the current connection not yet cut
    std::vector<std::uint8_t> outgoing;
    // Flush moves this forward instead of erasing the front of outgoing after each partial send;
    // the bytes before it are already sent.
    std::size_t outOffset = 0;
    StreamRun streamRun;
    Clock::time_point nextRead{}; // a paced peer reads again from then on

    // --- called from any thread ---

    void WakeLocked() const {
        // Holding the mutex keeps Stop from closing the descriptor during the write. An eventfd
        // adds up its writes, so several wakes before one read merge into one.
        if (wakeFd >= 0) {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
        }
    }

    // Runs work on the I/O thread and waits for its result (false when the peer is stopped or
    // the thread does not get to it in time).
    bool Call(std::function<bool()> work) {
        auto done = std::make_shared<std::promise<bool>>();
        auto result = done->get_future();
        {
            std::lock_guard lock(mutex);
            // Tested under the same lock that queues the command. Run clears the flag and takes
            // the leftovers in one locked step, so a command is either refused here or gets an
            // answer.
            if (!running) {
                return false;
            }
            // An observer or Answer may call back into the peer from the I/O thread. Waiting for
            // that same thread could only time out, so the work is run directly below.
            if (std::this_thread::get_id() == ioThread) {
                done.reset();
            } else {
                commands.push_back(Command{std::move(work), done});
                WakeLocked();
            }
        }
        if (!done) {
            // Outside the lock, because the work may take the mutex itself.
            return work();
        }
        // Giving up ends only the wait: the command stays queued and may still run later. Its
        // closure must therefore own its data or refer to State, and false does not prove that
        // nothing happened.
        if (result.wait_for(kCommandWait) != std::future_status::ready) {
            return false;
        }
        return result.get();
    }

    // The predicate runs with the mutex held, so it must read the State fields directly; the
    // locking accessors would deadlock. It is tested before the first wait, so a condition already
    // met returns at once.
    template <class Pred> bool WaitFor(std::chrono::milliseconds timeout, Pred pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }

    // --- I/O thread ---

    bool OpenListener() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        // Lets a restart bind the same port while connections of the last run are still in
        // TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ApplySocketLimits(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        const std::uint16_t port = boundPort.load() != 0 ? boundPort.load() : config.port;
        addr.sin_port = htons(port);
        if (::inet_pton(AF_INET, config.address.c_str(), &addr.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, kListenBacklog) != 0) {
            ::close(fd);
            return false;
        }
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        // With port 0 the kernel chooses. Reading the choice back lets Port report it and makes a
        // restart bind it again: if the first run got 40123, so does the next.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            boundPort.store(ntohs(bound.sin_port));
        }
        listenFd = fd;
        return true;
    }

    // On the listening socket, before listen() at a (re)start, so that the window scale and
    // segment size the connections announce fit; accepted connections inherit both.
    void ApplySocketLimits(int fd) const {
        if (const int bytes = receiveBuffer.load(); bytes > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        }
        if (const int bytes = maxSegment.load(); bytes > 0) {
            ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &bytes, sizeof bytes);
        }
    }

    // Whether the hub's connection may be read now: reading is on and a paced peer's next read
    // is due.
    bool ReadDue(Clock::time_point now) const {
        // Without a pace nextRead is ignored, so switching the pace off takes effect even in the
        // middle of a long interval.
        return reading.load() && (paceBytes.load() == 0 || now >= nextRead);
    }

    void PublishConnected(bool up, bool accepted) {
        {
            std::lock_guard lock(mutex);
            connected = up;
            if (accepted) {
                ++acceptCount;
            }
        }
        changed.notify_all();
    }

    // Copies the progress of the unlocked streamRun to the locked field that callers read, so
    // changes there stay unseen until this runs.
    void PublishStream() {
        {
            std::lock_guard lock(mutex);
            stream.sent = streamRun.sent;
            stream.running = streamRun.active;
        }
        changed.notify_all();
    }

    // Does nothing without an active run, so each path that may end a stream can call it. Clearing
    // make also releases whatever the callback holds.
    void EndStream() {
        if (streamRun.active) {
            streamRun.active = false;
            streamRun.make = nullptr;
            PublishStream();
        }
    }

    // Sends until the queue is empty or the socket takes no more; Run then waits for POLLOUT.
    // Other errors drop the connection, which clears the queue and ends the stream, so a caller
    // must look at connFd again afterwards.
    void Flush() {
        while (connFd >= 0 && outOffset < outgoing.size()) {
            // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE
            // would by default end the process.
            const ssize_t n = ::send(connFd, outgoing.data() + outOffset,
                                     outgoing.size() - outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                outOffset += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                // Must not ask for a flush, which would lead straight back here.
                DropConnection(false);
                return;
            }
        }
        if (outOffset == outgoing.size()) {
            outgoing.clear();
            outOffset = 0;
        }
    }

    std::size_t Pending() const { return outgoing.size() - outOffset; }

    // Takes the bytes whole or not at all, so the limit never cuts a frame in two. With 10 bytes
    // of room a 10-byte frame is taken and an 11-byte one refused. True means queued, not
    // delivered: the Flush may even have dropped the connection.
    bool Queue(std::span<const std::uint8_t> bytes) {
        if (connFd < 0 || Pending() + bytes.size() > kMaxOutgoing) {
            return false;
        }
        outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
        Flush();
        return true;
    }

    // Writes what is still queued, waiting a bounded time for the hub to take it.
    void FlushBounded() {
        // A fixed end point, so that a hub taking a few bytes at a time cannot stretch the wait
        // with each round.
        const auto until = Clock::now() + kCloseFlushWait;
        Flush();
        while (connFd >= 0 && Pending() > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd pfd{connFd, POLLOUT, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            Flush();
        }
    }

    // Clears both buffers so that the next connection does not start with half a frame of this
    // one. Without a connection it does nothing, so callers need not test first.
    void DropConnection(bool flushFirst) {
        if (connFd < 0) {
            return;
        }
        if (flushFirst) {
            FlushBounded();
            if (connFd < 0) {
                return; // the flush found the connection gone and dropped it already
            }
        }
        CloseFd(connFd);
        assembly.clear();
        outgoing.clear();
        outOffset = 0;
        // Comes before PublishConnected, so that a caller who sees the link down also sees the
        // stream ended.
        EndStream();
        PublishConnected(false, false);
    }

    void AcceptAll() {
        for (int i = 0; i < kMaxAcceptsPerWake && listenFd >= 0; ++i) {
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return; // EAGAIN, or a connect that was aborted before we took it
            }
            // Sends small answers at once; Nagle's algorithm could hold them back until the hub
            // has acknowledged earlier data.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // A device serves one hub connection: the newest replaces the old one.
            DropConnection(false);
            connFd = fd;
            // A quick replacement can leave the connected flag looking unchanged to a waiter, but
            // the accept count always shows it.
            PublishConnected(true, true);
        }
    }

    // Publishes one receive together with the frames completed by it, after they have been
    // answered: a caller that sees a frame counted also sees the peer's reaction to it.
    void Publish(std::span<const std::uint8_t> bytes, std::vector<proto::Frame>& completed) {
        {
            std::lock_guard lock(mutex);
            receivedCount += bytes.size();
            // The inner min keeps the unsigned subtraction from wrapping. With 10 bytes of room
            // and a receive of 16, the count above grows by 16 and the store by 10.
            const std::size_t room = kMaxKeptBytes - std::min(kMaxKeptBytes, received.size());
            const std::size_t take = std::min(room, bytes.size());
            received.insert(received.end(), bytes.begin(), bytes.begin() + take);
            frameCount += completed.size();
            for (proto::Frame& f : completed) {
                if (frames.size() >= kMaxKeptFrames) {
                    break;
                }
                frames.push_back(std::move(f));
            }
        }
        changed.notify_all();
    }

    // Runs on the I/O thread before the frame is counted, so an observer or Answer that asks for
    // ReceivedFrameCount does not find this frame in it yet. A slow observer holds up all of the
    // peer's traffic.
    void HandleFrame(const proto::Frame& frame) {
        std::shared_ptr<const FrameObserver> watcher;
        {
            std::lock_guard lock(mutex);
            watcher = observer;
        }
        // Called before the silent test, so a silent peer still reports its frames. The lock is
        // already released, which lets the observer use the locking accessors.
        if (watcher && *watcher) {
            (*watcher)(frame);
        }
        if (silent.load()) {
            return;
        }
        for (const proto::Frame& answer : self.Answer(frame)) {
            // An answer over the limit is dropped, and the next one, perhaps shorter, is still
            // tried.
            Queue(answer);
        }
    }

    // Cuts the hub's frames off the front of the assembly bytes, the way the hub's own
    // application session does: bytes before an STX are dropped, and so is a frame whose last
    // byte is not ETX (just that frame).
    void CutFrames(std::vector<proto::Frame>& completed) {
        std::size_t pos = 0;
        // HandleFrame may find the connection broken and clear assembly, so connFd is tested
        // before pos is used on it again.
        while (connFd >= 0) {
            const auto stx = std::find(assembly.begin() + static_cast<std::ptrdiff_t>(pos),
                                       assembly.end(), proto::kStx);
            pos = static_cast<std::size_t>(stx - assembly.begin());
            if (pos == assembly.size()) {
                break;
            }
            const std::span<const std::uint8_t> rest(assembly.data() + pos, assembly.size() - pos);
            const int length = HubFrameLength(rest);
            // The bytes from the STX on stay in assembly and are tried again with the next
            // receive. The access to rest[n - 1] below relies on HubFrameLength giving 0 for as
            // long as the frame is incomplete.
            if (length == 0) {
                break;
            }
            if (length > kMaxHubFrame) {
                pos = assembly.size(); // can never complete: drop everything buffered
                break;
            }
            const auto n = static_cast<std::size_t>(length);
            if (rest[n - 1] == proto::kEtx) {
                completed.emplace_back(rest.begin(), rest.begin() + length);
                HandleFrame(completed.back());
            }
            pos += n;
        }
        // After a drop assembly is already empty and pos belongs to its old content, so erasing up
        // to it would run past the end.
        if (connFd >= 0) {
            assembly.erase(assembly.begin(), assembly.begin() + static_cast<std::ptrdiff_t>(pos));
        }
    }

    void ReadConnection() {
        std::uint8_t chunk[kReceiveChunk];
        std::size_t want = sizeof chunk;
        // A pace of 100 bytes every 50 ms reads at most about 2000 bytes a second. The rest stays
        // in the kernel's receive buffer, which shrinks the TCP window and slows the hub down.
        if (const std::size_t pace = paceBytes.load(); pace > 0) {
            want = std::min(want, pace);
            nextRead = Clock::now() + std::chrono::milliseconds(paceInterval.load());
        }
        const ssize_t n = ::recv(connFd, chunk, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        if (n <= 0) {
            DropConnection(false); // the hub closed the link, or it broke
            return;
        }
        const std::span<const std::uint8_t> bytes(chunk, static_cast<std::size_t>(n));
        // Records each receive as it came, before cutting, so a line may hold part of a frame or
        // several of them.
        if (config.recorder) {
            config.recorder->Record(config.name, bytes);
        }
        assembly.insert(assembly.end(), bytes.begin(), bytes.end());
        std::vector<proto::Frame> completed;
        CutFrames(completed);
        // Runs even if an answer has just found the connection broken, so the bytes that arrived
        // are still counted.
        Publish(bytes, completed);
    }

    // Sends each frame that is already due, so the stream catches up after a late wake: at rate
    // 100, a pause of 50 ms leaves about 5 frames for one pass. At kStreamBackpressure it stops,
    // and a later pass goes on from the same number.
    void PumpStream() {
        if (!streamRun.active) {
            return;
        }
        if (connFd < 0) {
            EndStream();
            return;
        }
        const int before = streamRun.sent;
        auto now = Clock::now();
        while (streamRun.sent < streamRun.count && now < streamRun.end &&
               now >= streamRun.Deadline(streamRun.sent) && Pending() < kStreamBackpressure) {
            const proto::Frame frame = streamRun.make(streamRun.sent);
            // A refused frame does not use up its number, so make is called with the same one
            // again in the next pass.
            if (!Queue(frame)) {
                break;
            }
            ++streamRun.sent;
            if (connFd < 0) {
                break;
            }
            now = Clock::now();
        }
        if (streamRun.sent >= streamRun.count || now >= streamRun.end || connFd < 0) {
            EndStream();
        } else if (streamRun.sent != before) {
            PublishStream();
        }
    }

    // Gives the time to the next paced read, stream frame or stream end, whichever comes first,
    // but at most kIdleWake. The result is negative when a deadline has already passed.
    Clock::duration NextWake() const {
        Clock::duration wait = kIdleWake;
        if (const auto now = Clock::now();
            connFd >= 0 && reading.load() && paceBytes.load() > 0 && nextRead > now) {
            wait = std::min(wait, nextRead - now); // then the connection is polled for input
        }
        // With a full queue PumpStream could not send, and an overdue frame would make the loop
        // spin on zero timeouts. POLLOUT wakes the thread instead once the hub takes data.
        if (streamRun.active && Pending() < kStreamBackpressure) {
            const auto now = Clock::now();
            wait =
                std::min(wait, std::min(streamRun.Deadline(streamRun.sent), streamRun.end) - now);
        }
        return wait;
    }

    // Takes the whole queue under the lock and runs it unlocked, because the work may lock the
    // mutex itself.
    void RunCommands() {
        std::deque<Command> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(commands);
        }
        for (Command& c : batch) {
            c.done->set_value(c.work());
        }
    }

    void Run(const std::stop_token& stop) {
        {
            // Set before the loop, so that Call recognises this thread from the first frame on.
            std::lock_guard lock(mutex);
            ioThread = std::this_thread::get_id();
        }
        while (!stop.stop_requested()) {
            pollfd fds[3];
            nfds_t count = 0;
            fds[count++] = pollfd{wakeFd, POLLIN, 0};
            const int polledListen = listenFd;
            const int polledConn = connFd;
            if (polledListen >= 0) {
                fds[count++] = pollfd{polledListen, POLLIN, 0};
            }
            if (polledConn >= 0) {
                // Unread data would make ppoll return at once again and again, so POLLIN is asked
                // for only when a read is due, and POLLOUT only with bytes to send. POLLHUP and
                // POLLERR are reported in any case.
                const short in = ReadDue(Clock::now()) ? POLLIN : 0;
                const short out = Pending() > 0 ? POLLOUT : 0;
                fds[count++] = pollfd{polledConn, static_cast<short>(in | out), 0};
            }
            const timespec timeout = ToTimespec(NextWake());
            const int ready = ::ppoll(fds, count, &timeout, nullptr);
            if (ready < 0 && errno != EINTR) {
                break;
            }
            // Must come before RunCommands: a command queued after the swap there then signals
            // anew and the next poll returns at once. In the other order its signal could be
            // swallowed and it would wait for another wake.
            if (fds[0].revents & POLLIN) {
                std::uint64_t value = 0;
                [[maybe_unused]] const auto n = ::read(wakeFd, &value, sizeof value);
            }
            RunCommands();
            for (nfds_t i = 1; i < count; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                // A command may have closed or replaced the socket since the poll; reads and
                // writes are non-blocking, so a stale readiness costs nothing.
                if (fds[i].fd == polledListen && listenFd == polledListen) {
                    AcceptAll();
                } else if (fds[i].fd == polledConn && connFd >= 0) {
                    if (fds[i].revents & POLLOUT) {
                        Flush();
                    }
                    // On a hang-up a read is tried first when one is due, so data that came before
                    // the break is still taken.
                    if (connFd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                        // Reading may have been switched off by a command since the poll.
                        if ((fds[i].events & POLLIN) && ReadDue(Clock::now())) {
                            ReadConnection();
                        } else if (fds[i].revents & (POLLHUP | POLLERR)) {
                            DropConnection(false); // broken while not reading: nothing to wait for
                        }
                    }
                }
            }
            // Comes after the socket events, so that room just made by Flush is used in the same
            // pass.
            PumpStream();
        }
        DropConnection(false);
        CloseFd(listenFd);
        std::deque<Command> left;
        {
            // Clearing running and taking the leftover commands in one locked step means none can
            // be queued afterwards and wait in vain.
            std::lock_guard lock(mutex);
            running = false;
            connected = false;
            ioThread = std::thread::id{};
            left.swap(commands);
        }
        changed.notify_all();
        for (Command& c : left) {
            c.done->set_value(false);
        }
    }
};

Peer::Peer(PeerConfig config) : m_state(std::make_unique<State>(*this, std::move(config))) {}

// A derived class with its own Answer must call Stop in its destructor already, because its part
// of the object is gone by the time this runs.
Peer::~Peer() {
    Stop();
}

bool Peer::Start() {
    State& s = *m_state;
    std::lock_guard life(s.lifeMutex);
    if (s.thread.joinable()) {
        return true;
    }
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        return false;
    }
    // Opened on the caller's thread, so that a failed bind is returned from here and Port is right
    // as soon as Start returns.
    if (!s.OpenListener()) {
        ::close(wake);
        return false;
    }
    s.connFd = -1;
    s.assembly.clear();
    s.outgoing.clear();
    s.outOffset = 0;
    s.streamRun = State::StreamRun{};
    {
        // running is set before the thread exists, so a command issued right after Start is queued
        // and not refused. Received data and the accept count are kept from the run before.
        std::lock_guard lock(s.mutex);
        s.wakeFd = wake;
        s.running = true;
        s.connected = false;
        s.refusing = false;
        s.stream = StreamProgress{};
    }
    s.thread = std::jthread([&s](std::stop_token stop) { s.Run(stop); });
    return true;
}

void Peer::Stop() {
    State& s = *m_state;
    std::lock_guard life(s.lifeMutex);
    if (!s.thread.joinable()) {
        return;
    }
    if (std::this_thread::get_id() == s.thread.get_id()) {
        s.thread.request_stop(); // cannot join itself; a later Stop() from outside joins
        return;
    }
    s.thread.request_stop();
    {
        // Wakes the thread after the stop request, so that the loop finds the request at once
        // instead of sleeping on for up to kIdleWake.
        std::lock_guard lock(s.mutex);
        s.WakeLocked();
    }
    s.thread.join();
    s.thread = std::jthread{};
    // Only after the join, since Run polls the descriptor without the lock.
    std::lock_guard lock(s.mutex);
    CloseFd(s.wakeFd);
}

bool Peer::Restart() {
    Stop();
    return Start();
}

bool Peer::IsRunning() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

std::string Peer::Name() const {
    return m_state->config.name;
}
std::string Peer::Address() const {
    return m_state->config.address;
}

std::uint16_t Peer::Port() const {
    const std::uint16_t bound = m_state->boundPort.load();
    return bound != 0 ? bound : m_state->config.port;
}

std::vector<std::uint8_t> Peer::Received() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

std::size_t Peer::ReceivedCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->receivedCount;
}

std::vector<proto::Frame> Peer::ReceivedFrames() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->frames;
}

std::size_t Peer::ReceivedFrameCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->frameCount;
}

// Later waits count from here. The I/O thread's assembly is left alone, so a frame half received
// before the call is still completed and counted after it.
void Peer::ClearReceived() {
    std::lock_guard lock(m_state->mutex);
    m_state->received.clear();
    m_state->receivedCount = 0;
    m_state->frames.clear();
    m_state->frameCount = 0;
}

// nBytes is the total since the last ClearReceived, not a number of further bytes.
bool Peer::WaitForReceived(std::size_t nBytes, std::chrono::milliseconds timeout) const {
    return m_state->WaitFor(timeout, [&] { return m_state->receivedCount >= nBytes; });
}

bool Peer::WaitForFrames(std::size_t nFrames, std::chrono::milliseconds timeout) const {
    return m_state->WaitFor(timeout, [&] { return m_state->frameCount >= nFrames; });
}

bool Peer::IsConnected() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connected;
}

int Peer::AcceptCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->acceptCount;
}

bool Peer::WaitForConnection(std::chrono::milliseconds timeout) const {
    return m_state->WaitFor(timeout, [&] { return m_state->connected; });
}

bool Peer::WaitForDisconnection(std::chrono::milliseconds timeout) const {
    return m_state->WaitFor(timeout, [&] { return !m_state->connected; });
}

bool Peer::WaitForAcceptCount(int count, std::chrono::milliseconds timeout) const {
    return m_state->WaitFor(timeout, [&] { return m_state->acceptCount >= count; });
}

// Copies the bytes, because Call may give up while the command is still queued, and the caller's
// buffer may be gone when it runs.
bool Peer::Send(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    State& s = *m_state;
    return s.Call([&s, copy = std::move(copy)] { return s.Queue(copy); });
}

bool Peer::CloseConnection() {
    State& s = *m_state;
    return s.Call([&s] {
        if (s.connFd < 0) {
            return false;
        }
        s.DropConnection(true);
        return true;
    });
}

// Refusing closes only the listener, so an existing connection goes on. Ending it opens a new
// listener, which gets the old port through boundPort.
bool Peer::SetRefusing(bool refusing) {
    State& s = *m_state;
    return s.Call([&s, refusing] {
        if (refusing) {
            CloseFd(s.listenFd);
        } else if (s.listenFd < 0 && !s.OpenListener()) {
            return false;
        }
        std::lock_guard lock(s.mutex);
        s.refusing = refusing;
        return true;
    });
}

bool Peer::IsRefusing() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->refusing;
}

void Peer::SetSilent(bool silent) {
    m_state->silent.store(silent);
}
bool Peer::IsSilent() const {
    return m_state->silent.load();
}
void Peer::SetEcho(bool echo) {
    m_state->echo.store(echo);
}
bool Peer::IsEcho() const {
    return m_state->echo.load();
}

void Peer::SetReading(bool reading) {
    State& s = *m_state;
    s.reading.store(reading);
    // Carried past the I/O thread's next wake, so that no read starts after this returns.
    s.Call([] { return true; });
}

bool Peer::IsReading() const {
    return m_state->reading.load();
}

// The interval is stored first, so a reader that sees the new byte count also finds its interval.
// 0 bytes ends the pacing.
void Peer::SetReadPace(std::size_t bytes, std::chrono::milliseconds interval) {
    State& s = *m_state;
    s.paceInterval.store(std::max<std::int64_t>(0, interval.count()));
    s.paceBytes.store(bytes);
    s.Call([] { return true; });
}

// Connections accepted later inherit the size; the present one keeps its own. 0 leaves an open
// listener as it is, and the system default returns with the next one. While stopped, the value is
// just kept for Start.
void Peer::SetReceiveBuffer(int bytes) {
    State& s = *m_state;
    s.receiveBuffer.store(std::max(0, bytes));
    s.Call([&s] {
        if (s.listenFd >= 0) {
            s.ApplySocketLimits(s.listenFd);
        }
        return true;
    });
}

void Peer::SetMaxSegment(int bytes) {
    State& s = *m_state;
    s.maxSegment.store(std::max(0, bytes));
    s.Call([&s] {
        if (s.listenFd >= 0) {
            s.ApplySocketLimits(s.listenFd);
        }
        return true;
    });
}

// The old observer may still be running when this returns, since HandleFrame holds its own
// reference to it.
void Peer::SetFrameObserver(FrameObserver observer) {
    auto shared = observer ? std::make_shared<const FrameObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(m_state->mutex);
    m_state->observer = std::move(shared);
}

bool Peer::StartStream(double ratePerSecond, int count, FrameMaker make,
                       std::chrono::milliseconds maxDuration) {
    // Written as a negated comparison so that a NaN rate is refused too.
    if (!(ratePerSecond > 0) || count <= 0 || !make) {
        return false;
    }
    State& s = *m_state;
    return s.Call([&s, ratePerSecond, count, maxDuration, make = std::move(make)]() mutable {
        if (s.connFd < 0) {
            return false;
        }
        State::StreamRun run;
        run.active = true;
        run.rate = ratePerSecond;
        run.count = count;
        run.make = std::move(make);
        run.start = Clock::now();
        run.end = run.start + maxDuration;
        // Replaces a run still in progress, whose remaining frames are then not sent.
        s.streamRun = std::move(run);
        s.PublishStream();
        s.PumpStream(); // frame 0 is due at once
        return true;
    });
}

// Frames already in the outgoing queue are still sent.
void Peer::StopStream() {
    State& s = *m_state;
    s.Call([&s] {
        s.EndStream();
        return true;
    });
}

StreamProgress Peer::Stream() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->stream;
}

bool Peer::WaitForStreamEnd(std::chrono::milliseconds timeout) const {
    return m_state->WaitFor(timeout, [&] { return !m_state->stream.running; });
}

// Wraps a whole frame in a new one: a 4-byte frame becomes 9 bytes, with 4 in the length byte. The
// lower size limit also covers the access to byte 2.
std::optional<proto::Frame> Peer::EchoOf(std::uint8_t unitNumber, const proto::Frame& frame) {
    if (frame.size() < 4 || frame.size() > kMaxEchoed) {
        return std::nullopt;
    }
    switch (frame[2]) {
    case proto::code::kLinkGreeting:
    case proto::code::kLocalAddress:
    case proto::code::kUnitNumber:
        return std::nullopt;
    default:
        break;
    }
    proto::Frame echo;
    echo.reserve(frame.size() + 5);
    echo.push_back(proto::kStx);
    echo.push_back(unitNumber);
    echo.push_back(kEchoCode);
    // The size travels in one byte, so kMaxEchoed must not exceed 255.
    echo.push_back(static_cast<std::uint8_t>(frame.size()));
    echo.insert(echo.end(), frame.begin(), frame.end());
    echo.push_back(proto::kEtx);
    return echo;
}

} // namespace rusim
