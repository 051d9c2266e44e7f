#pragma once

#include <QByteArray>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

class QSocketNotifier;
class QTimer;

namespace svc {

class FrameTap;
struct ControlRequest;

// The running hub's control socket: a local stream socket on which `tshb --status` and
// `tshb --monitor` ask the hub. Only the hub's own user and root are served (the peer's
// credentials are checked on every connection); it offers status, the frame monitor and the
// reload of the settings file (`tshb --set`: what is in the file is what the hub applies, so a
// client can change nothing the file could not). Lives on the UI thread and is served there through
// socket notifiers.
//
// The hub speaks first: kGreeting to a client it serves, "refused" (another user) or "busy" (too
// many clients) and the end of the connection otherwise, so a refused client never has a request
// on its way while the hub closes. A request is then one line: "status", or "monitor" with the
// slots to watch ("monitor 2 5"; none: every slot), or "reload". The answer to "status" is the
// status JSON, to "reload" kReloaded once the settings read again are applied; then the hub closes
// the connection.
class ControlServer final {
public:
    using StatusSource = std::function<QByteArray()>;
    // Takes over a connection that asked to be the hub's window (show: a user started it to see
    // the window); it owns the descriptor from then on.
    using WindowHandler = std::function<void(int fd, bool show)>;
    // Reads the settings file again and applies it; calls done (on the UI thread) once it has.
    using ReloadHandler = std::function<void(std::function<void()> done)>;
    static constexpr const char* kReloadRequest = "reload";
    static constexpr const char* kReloaded = "reloaded\n";
    // Lines a monitor may have waiting for its socket; beyond them its lines are dropped.
    static constexpr std::size_t kMaxMonitorPending = 256 * 1024;
    static constexpr std::chrono::milliseconds kMonitorTick{10};
    static constexpr const char* kGreeting = "tshb control 1\n";
    static constexpr int kMaxClients = 16;
    static constexpr std::size_t kMaxRequest = 256;
    static constexpr std::chrono::seconds kRequestTimeout{5};

    // boundFd: a bound AF_UNIX stream socket that is not listening yet, owned by the caller and
    // open for as long as this object lives.
    ControlServer(int boundFd, StatusSource status, FrameTap& tap);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Starts listening; false (and the hub runs without control socket) when it cannot.
    bool Start();
    int ClientCount() const { return static_cast<int>(m_clients.size()); }
    // Without a handler a window request is an unknown request.
    void SetWindowHandler(WindowHandler handler) { m_window = std::move(handler); }
    // Without a handler a reload request is an unknown request.
    void SetReloadHandler(ReloadHandler handler) { m_reload = std::move(handler); }

private:
    struct Client;

    void OnAcceptable();
    void OnReadable(int fd);
    void OnWritable(int fd);
    void HandleRequest(Client& client, std::string_view request);
    // Writes what the client has pending; false when the client was dropped.
    bool Flush(Client& client);
    void Drop(int fd);
    // Forgets the client without closing its socket.
    int Release(int fd);
    void Sweep();
    void StartMonitor(Client& client, const ControlRequest& request);
    void StartReload(Client& client);
    void OnMonitorTick();
    int MonitorCount() const;

    const int m_fd;
    StatusSource m_status;
    WindowHandler m_window;
    ReloadHandler m_reload;
    std::uint64_t m_nextSerial = 0;
    // Answers that come after the server has gone find this expired.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
    FrameTap& m_tap;
    std::unique_ptr<QSocketNotifier> m_acceptNotifier;
    std::unique_ptr<QTimer> m_sweep;
    std::unique_ptr<QTimer> m_monitorTick;
    std::map<int, std::unique_ptr<Client>> m_clients;
};

} // namespace svc
