#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tshb::test {

// A test host of its own for tests and benchmarks that run as root: a network namespace with a
// unique name, joined to the caller's namespace by a veth pair. The pair gets a /24 of
// 198.18.0.0/15 that no other NetNs on the machine holds at the same time: the host end is
// 198.18.N.1 (the caller's side), the end inside is 198.18.N.2, more addresses of that /24 can
// be added on either side, and lo is up inside. Traffic never leaves the pair.
//
// Units, hubs and HB7000s can then live at addresses that answer echoes and TCP like hosts on a
// network, and a host can be made to stop answering echoes while its TCP stays up.
//
// The destructor stops every process it started, then deletes the veth pair and the namespace.
// Every command it runs is bounded in time; `ip` is run with an argument vector, never a shell.
class NetNs final {
public:
    // The reason tests give when Available() is false.
    static constexpr const char* kUnavailableReason = "needs root for network namespaces";

    // A process started inside the namespace. Waits poll the child, so none blocks for longer
    // than its timeout; the destructor kills and reaps a child that still runs.
    class Process final {
    public:
        ~Process();
        Process(const Process&) = delete;
        Process& operator=(const Process&) = delete;

        pid_t Pid() const { return m_pid; }
        // Sends the signal unless the child has been reaped already (so a reused pid is never
        // hit). False when nothing was sent.
        bool Kill(int signal = SIGTERM);
        // Waits for the child's end: its exit code, or 128 + the signal that ended it. Nothing
        // when it still runs after the timeout.
        std::optional<int> Wait(std::chrono::milliseconds timeout);
        bool IsRunning();
        // SIGTERM, up to `grace` for the end, then SIGKILL: the exit status of whichever ended
        // it (nothing only if even SIGKILL did not end it within five seconds).
        std::optional<int> Stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

    private:
        friend class NetNs;
        explicit Process(pid_t pid) : m_pid(pid) {}
        std::optional<int> Reap(bool block);

        const pid_t m_pid;
        std::mutex m_mutex; // m_status, and the one waitpid that reaps
        std::optional<int> m_status;
    };

    struct ExecOptions {
        std::filesystem::path workingDirectory; // empty: the caller's
        // "NAME=value" entries, the child's whole environment; nothing: the caller's.
        std::optional<std::vector<std::string>> environment;
        std::filesystem::path stdoutFile; // empty: the caller's; else truncated and written
        std::filesystem::path stderrFile;
    };

    // Root and the `ip` program are here.
    static bool Available();
    // A fresh namespace with its veth pair and addresses; nothing when that failed (why says
    // which step), with whatever was made of it already removed again.
    static std::unique_ptr<NetNs> Create(std::string* why = nullptr);

    ~NetNs();
    NetNs(const NetNs&) = delete;
    NetNs& operator=(const NetNs&) = delete;

    const std::string& Name() const { return m_name; }
    // The veth end in the caller's namespace (for tc, counters, ...).
    const std::string& HostLink() const { return m_hostLink; }
    // 198.18.N.<hostByte> of this pair's /24.
    std::string AddressAt(int hostByte) const;
    std::string HostAddress() const { return AddressAt(1); } // the caller's end
    std::string Address() const { return AddressAt(2); }     // the end inside

    // Adds an address of this pair's /24 (bytes 3..254) inside the namespace or on the host
    // end. Any other address is refused.
    bool AddAddress(const std::string& ip);
    bool AddHostAddress(const std::string& ip);

    // net.ipv4.icmp_echo_ignore_all inside the namespace: while on, none of its addresses
    // answers an echo request, and TCP goes on as before.
    bool SetIcmpEchoIgnored(bool ignored);

    // Joins this namespace to another one through the caller's namespace: this namespace routes
    // the other's /24 via the host end, and the caller's namespace forwards between the two
    // host ends (forwarding is switched on for those two links only, and goes with them). Call
    // it on both to have traffic go both ways.
    bool RouteTo(const NetNs& other);

    // A default route inside the namespace, via the host end: the namespace's programs then take
    // the pair as their way out, as a computer takes its network card.
    bool AddDefaultRoute();

    // Sets the host end of the pair down or up: the namespace is cut off from the caller's (and
    // from every namespace routed through it) while its processes and addresses stay.
    bool SetHostLinkUp(bool up);

    // Runs argv (argv[0] a path or a name on PATH) inside the namespace through
    // `ip netns exec`, which becomes the program itself, so Pid() is the program's pid.
    // Nothing when it could not be started.
    std::shared_ptr<Process> Exec(const std::vector<std::string>& argv,
                                  const ExecOptions& options = {});

    // Runs fn on a short-lived thread that has joined the namespace, and waits for it: sockets
    // fn creates (a simulated unit's listener, for instance) belong to the namespace, while the
    // threads that later serve them may run anywhere. False when the thread could not join, or
    // fn threw.
    bool RunInside(const std::function<void()>& fn);

    // Puts the calling thread into the namespace while it lives, for code that must run on one
    // particular thread (a window's): sockets the thread creates, threads it starts and what it
    // reads of /proc/thread-self/net belong to the namespace. The thread's own namespace comes
    // back when it goes.
    class ThreadInside final {
    public:
        ~ThreadInside();
        ThreadInside(const ThreadInside&) = delete;
        ThreadInside& operator=(const ThreadInside&) = delete;

    private:
        friend class NetNs;
        explicit ThreadInside(int home) : m_home(home) {}
        const int m_home; // the thread's own namespace
    };
    // Nothing when the thread could not join.
    std::unique_ptr<ThreadInside> EnterOnThisThread();

private:
    NetNs() = default;
    bool Build(std::string& why);
    bool ReserveSubnet(std::string& why);
    bool InSubnet(const std::string& ip) const;
    void StopProcesses();

    std::string m_name;
    int m_index = -1; // N: 0..511 over 198.18.0.0/15
    std::string m_hostLink;
    std::string m_innerLink;
    bool m_namespaceMade = false;

    std::mutex m_processGuard; // m_processes
    std::vector<std::shared_ptr<Process>> m_processes;
};

} // namespace tshb::test
