#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

class QSocketNotifier;
struct epoll_event;

namespace plat {

// What a descriptor in a reactor is told when it is ready. `readable` covers bytes, the end of
// the stream and a broken connection; `writable` covers room and a broken connection (so a
// failed connect is heard by whoever waits for it to finish).
class ReactorClient {
public:
    virtual void OnReady(bool readable, bool writable) = 0;

protected:
    ReactorClient() = default;
    ~ReactorClient() = default;
    ReactorClient(const ReactorClient&) = default;
    ReactorClient& operator=(const ReactorClient&) = default;
};

// The descriptors of one thread's event sockets in one epoll set. On a thread that runs the hub's
// own event loop (EventDispatcher) the set is that loop's: its one epoll_wait is the wait of the
// whole thread. Under any other dispatcher (the window's) the loop watches the set through a
// single notifier, so it still waits on a handful of descriptors however many links are open.
// Level-triggered, as the notifiers it replaces.
//
// For the thread that registers only. A descriptor is removed before it is closed. A client
// removed while others are being told about their readiness hears nothing more, even when its
// readiness was already collected.
class SocketReactor final {
public:
    // The reactor of the calling thread, made on first use and gone again when its last
    // descriptor is removed. The thread must run a Qt event loop for clients to be told anything.
    static SocketReactor& OfThisThread();
    // For the event loop of the calling thread that waits through the reactor itself (Turn):
    // the thread's reactor, made now or taken over from the notifier that watched it.
    static SocketReactor& AttachToLoop();
    // That loop is going: the reactor stays for the clients still registered (nobody tells them
    // anything more) and goes with the last of them.
    void DetachFromLoop();
    // One turn: waits up to timeoutMs (-1: no limit, 0: not at all) for a descriptor to be ready
    // and tells the ready clients. Returns how many were ready. An attached loop calls it; the
    // notifier calls it under any other loop, with 0.
    int Turn(int timeoutMs);

    // Registers fd, watched for nothing yet. The token names it from now on. The sends of
    // batched clients, told of their readiness in one turn, leave together at its end (UiBatch);
    // a client that is not batched is told outside any batch.
    std::uint64_t Add(int fd, ReactorClient& client, bool batched = true);
    // Sets what fd is watched for. Watched for nothing, it is out of the epoll set, so a broken
    // connection nobody listens to cannot make the loop spin.
    void Watch(std::uint64_t token, bool read, bool write);
    // Forgets the registration; the reactor may be gone after this.
    void Remove(std::uint64_t token);

    ~SocketReactor();
    SocketReactor(const SocketReactor&) = delete;
    SocketReactor& operator=(const SocketReactor&) = delete;

private:
    struct Entry {
        int fd = -1;
        ReactorClient* client = nullptr;
        bool read = false;
        bool write = false;
        bool inSet = false;
        bool batched = true;
    };

    SocketReactor();
    void DispatchReady(const ::epoll_event* ready, int count);
    void DeleteIfUnused();

    int m_epoll = -1;
    std::unique_ptr<QSocketNotifier> m_notifier; // unless a loop calls Turn itself
    bool m_attached = false;                     // to such a loop: not deleted while it runs
    std::unordered_map<std::uint64_t, Entry> m_entries;
    std::uint64_t m_nextToken = 1;
    int m_dispatching = 0; // passes running: a handler may run a nested event loop
};

} // namespace plat
