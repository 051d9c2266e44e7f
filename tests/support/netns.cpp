/*
 * Gives a test a network namespace of its own, joined to the caller's by a veth pair, and runs
 * programs in it. Build makes the namespace, reserves a subnet and brings both ends up;
 * m_namespaceMade and m_index record how far it got, and the destructor undoes just that much.
 * Links, addresses and routes are changed by running the ip command, kernel settings by writing to
 * /proc, for the inner side from a thread that has joined the namespace. Programs started by Exec
 * are remembered, because they have to end before the namespace goes.
 */
#include "support/netns.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tshb::test {

namespace {

using namespace std::chrono_literals;

// 198.18.0.0/15 holds 512 subnets of /24; N picks one.
constexpr int kSubnets = 512;
// How many `ip link add` tries a NetNs makes before it gives up on finding a free subnet.
constexpr int kReserveTries = 32;
// Holds for each ip command separately, not for building a NetNs as a whole.
constexpr auto kCommandTimeout = 10s;
constexpr auto kPollStep = 2ms;

// Looked up once and then kept. The fixed candidates make it independent of PATH; an empty result
// makes Available say no.
const std::string& IpPath() {
    static const std::string path = [] {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (::access(candidate, X_OK) == 0)
                return std::string(candidate);
        return std::string();
    }();
    return path;
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int ExitCode(int waitStatus) {
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return -1;
}

// The file descriptors a child gets on 0, 1 and 2: a file to open (empty: keep the caller's),
// or a descriptor to duplicate.
struct ChildIo {
    std::filesystem::path workingDirectory;
    std::filesystem::path stdoutFile;
    std::filesystem::path stderrFile;
    // Below zero means unset. A descriptor takes precedence over the file named for the same
    // stream.
    int stdoutFd = -1;
    int stderrFd = -1;
};

// Starts path with argv and envp; the child gets default signal handling and an empty signal
// mask whatever the test process set up, its own process group, stdin from /dev/null, and no
// descriptor of ours beyond 0..2 (a simulated unit's listening socket must not live on in it).
pid_t Spawn(const std::string& path, const std::vector<std::string>& argv, char* const* envp,
            const ChildIo& io, int& error) {
    // The pointers refer to the strings in argv, which outlive the spawn call. The extra element
    // is the null that has to end the list.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added, so relative output paths are
    // resolved against this directory.
    if (!io.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, io.workingDirectory.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy that dup2 makes is not close-on-exec, so a pipe opened with O_CLOEXEC still reaches
    // the program as descriptor 1.
    if (io.stdoutFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, io.stdoutFd, 1);
    else if (!io.stdoutFile.empty())
        posix_spawn_file_actions_addopen(&actions, 1, io.stdoutFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (io.stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, io.stderrFd, 2);
    else if (!io.stderrFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, io.stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to be the last action: the pipe ends copied above are themselves among the descriptors
    // closed here.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Group 0 means a new group named after the child's pid, so a Ctrl-C at the terminal does not
    // reach the child.
    posix_spawnattr_setpgroup(&attr, 0);
    // Without these flags posix_spawn would ignore the mask, the defaults and the group set above.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                        POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so it is handed to the caller
    // through error.
    error = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// When the command could not be started, err holds the reason; when no pipe could be made, it
// stays empty.
struct CommandResult {
    bool ok = false; // started, ended in time, exit code 0
    std::string out;
    std::string err;
};

// Reads until nothing is there for now, the end is reached or a read fails. One call takes at most
// 1024 times 512 bytes, 512 KiB, so a command that never stops writing cannot keep RunCommand from
// checking its deadline.
void Drain(int fd, std::string& into) {
    char chunk[512];
    for (int turn = 0; turn < 1024; ++turn) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return;
        into.append(chunk, static_cast<std::size_t>(n));
    }
}

// Runs a short command and collects its output; killed when it outlasts the timeout.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         std::chrono::milliseconds timeout = kCommandTimeout) {
    CommandResult result;
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    ChildIo io;
    io.stdoutFd = outPipe[1];
    io.stderrFd = errPipe[1];
    int error = 0;
    const pid_t pid = Spawn(argv.front(), argv, environ, io, error);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
        result.err = argv.front() + ": " + std::strerror(error);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
    ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    bool ended = false;
    while (!ended) {
        // The pipes are emptied while the command runs, because a full one would block it. Its end
        // is taken from waitpid, not from end of file, since a process it leaves behind may still
        // hold the pipes.
        pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
        ::poll(fds, 2, 10);
        Drain(outPipe[0], result.out);
        Drain(errPipe[0], result.err);
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        // Checked only when the command has not ended, so one that finishes right at the deadline
        // still counts.
        if (!ended && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0); // SIGKILL cannot be caught: this returns promptly
            result.err += "timed out";
            ::close(outPipe[0]);
            ::close(errPipe[0]);
            return result;
        }
    }
    // Fetches what the command wrote between the last Drain in the loop and its exit.
    Drain(outPipe[0], result.out);
    Drain(errPipe[0], result.err);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.ok = ExitCode(status) == 0;
    return result;
}

// The arguments come without the program name: {"netns", "add", "x"} runs "ip netns add x".
CommandResult Ip(std::vector<std::string> args) {
    args.insert(args.begin(), IpPath());
    return RunCommand(args);
}

std::string Describe(const std::vector<std::string>& args, const CommandResult& result) {
    std::ostringstream text;
    text << "ip";
    for (const auto& arg : args)
        text << ' ' << arg;
    text << ": " << result.err;
    return text.str();
}

// There is no O_CREAT: these are kernel settings that must already exist, so a wrong path fails.
// The value goes out in one write, and a short write counts as failure.
bool WriteFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string ReadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    Drain(fd, text);
    ::close(fd);
    return text;
}

// A link of the machine already has an address in subnet N (someone set one up by hand).
bool SubnetInUse(int n) {
    ifaddrs* list = nullptr;
    // When the addresses cannot be listed the subnet counts as taken, so ReserveSubnet passes over
    // it.
    if (::getifaddrs(&list) != 0)
        return true;
    bool used = false;
    for (const ifaddrs* entry = list; entry != nullptr && !used; entry = entry->ifa_next) {
        // An interface without any address is listed with a null pointer.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr.s_addr);
        // The address is in network byte order, so its bytes read left to right on any machine.
        // For n = 300 the match is 198.19.44.x: 18 + 300 / 256 is 19 and 300 % 256 is 44.
        used = b[0] == 198 && b[1] == 18 + n / 256 && b[2] == n % 256;
    }
    ::freeifaddrs(list);
    return used;
}

// Together with the pid it makes namespace names unique, and it also shifts where ReserveSubnet
// starts looking.
std::atomic<int> g_created{0};

} // namespace

// ---- Process -------------------------------------------------------------------------------

NetNs::Process::~Process() {
    if (IsRunning()) {
        Kill(SIGKILL);
        Wait(5s);
    }
}

// waitpid hands out a status only once, so it is stored and later calls return the stored value.
// Wait and IsRunning pass false, because a blocking wait would hold the mutex and keep Kill out
// meanwhile.
std::optional<int> NetNs::Process::Reap(bool block) {
    std::lock_guard lock(m_mutex);
    if (m_status)
        return m_status;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    if (r == m_pid)
        m_status = ExitCode(status);
    else if (r < 0 && errno == ECHILD)
        m_status = -1; // not ours to wait for any more
    return m_status;
}

bool NetNs::Process::Kill(int signal) {
    std::lock_guard lock(m_mutex);
    // Until it is reaped, a child keeps its pid even after it has ended. Checking m_status under
    // the mutex that Reap takes means the signal cannot reach a stranger that was given the same
    // pid.
    return !m_status && ::kill(m_pid, signal) == 0;
}

// Tries to reap before looking at the clock, so a timeout of zero still makes one check.
std::optional<int> NetNs::Process::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto status = Reap(false))
            return status;
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(kPollStep);
    }
}

bool NetNs::Process::IsRunning() {
    return !Reap(false).has_value();
}

// For a process that has already been reaped, Kill does nothing and Wait returns the stored status
// at once. Otherwise this can take the grace time plus 5 s, and gives nothing if the process is
// still there after that. Only the process itself is signalled, not its children.
std::optional<int> NetNs::Process::Stop(std::chrono::milliseconds grace) {
    Kill(SIGTERM);
    if (auto status = Wait(grace))
        return status;
    Kill(SIGKILL);
    return Wait(5s);
}

// ---- NetNs ---------------------------------------------------------------------------------

bool NetNs::Available() {
    return ::geteuid() == 0 && !IpPath().empty();
}

std::unique_ptr<NetNs> NetNs::Create(std::string* why) {
    std::string reason;
    if (!Available()) {
        if (why != nullptr)
            *why = kUnavailableReason;
        return nullptr;
    }
    // From here on the destructor cleans up, so Build can return at any failing step without
    // undoing anything itself.
    std::unique_ptr<NetNs> ns(new NetNs);
    if (!ns->Build(reason)) {
        if (why != nullptr)
            *why = reason;
        return nullptr; // the destructor removes the half-built pair and namespace
    }
    return ns;
}

// The namespace comes before the pair, because the inner end is created straight inside it. The
// flag is set as soon as the namespace exists, so any later failure still removes it.
bool NetNs::Build(std::string& why) {
    m_name = "tshb-" + std::to_string(::getpid()) + "-" + std::to_string(g_created++);
    const std::vector<std::string> add = {"netns", "add", m_name};
    if (auto r = Ip(add); !r.ok) {
        why = Describe(add, r);
        return false;
    }
    m_namespaceMade = true;
    if (!ReserveSubnet(why))
        return false;

    // No IPv6 on the pair (set while both ends are still down): nothing but the tests' own
    // IPv4 traffic crosses it.
    WriteFile("/proc/sys/net/ipv6/conf/" + m_hostLink + "/disable_ipv6", "1");
    // The inner end's entry is visible only to a thread inside the namespace. The results of both
    // writes are ignored: a kernel without IPv6 has no such entries, and Build goes on.
    RunInside(
        [this] { WriteFile("/proc/sys/net/ipv6/conf/" + m_innerLink + "/disable_ipv6", "1"); });

    // Steps with "-n" act inside the namespace. A new namespace starts with its loopback down, so
    // without the last step programs in there could not reach 127.0.0.1.
    const std::vector<std::vector<std::string>> steps = {
        {"addr", "add", HostAddress() + "/24", "dev", m_hostLink},
        {"link", "set", m_hostLink, "up"},
        {"-n", m_name, "addr", "add", Address() + "/24", "dev", m_innerLink},
        {"-n", m_name, "link", "set", m_innerLink, "up"},
        {"-n", m_name, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
        if (auto r = Ip(step); !r.ok) {
            why = Describe(step, r);
            return false;
        }
    }
    return true;
}

bool NetNs::ReserveSubnet(std::string& why) {
    // The host end's name is the reservation: link names are unique in the caller's namespace,
    // so of two processes that pick the same N at once only one gets to create the pair.
    const int start = static_cast<int>(
        (static_cast<unsigned>(::getpid()) * 37u + static_cast<unsigned>(g_created.load()) * 131u) %
        kSubnets);
    int tries = 0;
    // Wraps round past 511. Subnets skipped as taken do not count as tries, so all 512 can be
    // looked at while ip runs at most 32 times.
    for (int k = 0; k < kSubnets && tries < kReserveTries; ++k) {
        const int n = (start + k) % kSubnets;
        const std::string host = "tshb" + std::to_string(n) + "h";
        const std::string inner = "tshb" + std::to_string(n) + "n";
        if (::if_nametoindex(host.c_str()) != 0 || SubnetInUse(n))
            continue;
        ++tries;
        const std::vector<std::string> add = {"link", "add",  host,  "type",  "veth",
                                              "peer", "name", inner, "netns", m_name};
        auto r = Ip(add);
        if (r.ok) {
            // An index of zero or more also tells the destructor that there is a link to delete.
            m_index = n;
            m_hostLink = host;
            m_innerLink = inner;
            return true;
        }
        why = Describe(add, r);
    }
    // Empty here means that every subnet was skipped without a try; otherwise it holds the error
    // of the last one.
    if (why.empty())
        why = "no free subnet of 198.18.0.0/15";
    return false;
}

NetNs::~NetNs() {
    // A namespace lives on while a process is in it, even after its name is deleted, so the
    // processes have to go first.
    StopProcesses();
    if (m_index >= 0)
        Ip({"link", "del", m_hostLink}); // takes the end inside with it
    if (m_namespaceMade)
        Ip({"netns", "del", m_name});
}

void NetNs::StopProcesses() {
    std::vector<std::shared_ptr<Process>> processes;
    {
        // The list is taken over under the lock but stopped outside it, so an Exec on another
        // thread does not wait through the grace times. A second call finds the list empty.
        std::lock_guard lock(m_processGuard);
        processes.swap(m_processes);
    }
    for (const auto& process : processes)
        process->Stop(1s);
    if (!m_namespaceMade)
        return;
    // Whatever our programs started in there themselves (the namespace is ours alone).
    auto r = Ip({"netns", "pids", m_name});
    std::istringstream pids(r.out);
    // Zero and negative values would make kill signal whole groups of processes, and pid 1 is the
    // system's init.
    for (pid_t pid = 0; pids >> pid;)
        if (pid > 1)
            ::kill(pid, SIGKILL);
}

// With m_index 300, host byte 5 gives 198.19.44.5. Meaningful only once a subnet is reserved.
std::string NetNs::AddressAt(int hostByte) const {
    return "198." + std::to_string(18 + m_index / 256) + "." + std::to_string(m_index % 256) + "." +
           std::to_string(hostByte);
}

// Malformed text fails in inet_pton. Host bytes 3 to 254 are accepted, which leaves out 1 and 2 as
// well as the network address 0 and the broadcast address 255.
bool NetNs::InSubnet(const std::string& ip) const {
    in_addr address{};
    if (m_index < 0 || ::inet_pton(AF_INET, ip.c_str(), &address) != 1)
        return false;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
    return b[0] == 198 && b[1] == 18 + m_index / 256 && b[2] == m_index % 256 && b[3] >= 3 &&
           b[3] <= 254;
}

bool NetNs::AddAddress(const std::string& ip) {
    if (!InSubnet(ip))
        return false;
    // A /32 adds the address alone; the route to the subnet already comes from the /24 that Build
    // set.
    return Ip({"-n", m_name, "addr", "add", ip + "/32", "dev", m_innerLink}).ok;
}

// Sets the route in this namespace only, so answers need a route back in the other one. Packets
// pass through the caller's namespace. Forwarding applies to the link a packet arrives on, so the
// first setting serves the way out and the second the way back.
bool NetNs::RouteTo(const NetNs& other) {
    if (m_index < 0 || other.m_index < 0 || other.m_index == m_index)
        return false;
    const std::string subnet = other.AddressAt(0) + "/24";
    if (!Ip({"-n", m_name, "route", "replace", subnet, "via", HostAddress()}).ok)
        return false;
    return WriteFile("/proc/sys/net/ipv4/conf/" + m_hostLink + "/forwarding", "1") &&
           WriteFile("/proc/sys/net/ipv4/conf/" + other.m_hostLink + "/forwarding", "1");
}

// Adds the route alone; unlike RouteTo, it does not touch forwarding.
bool NetNs::AddDefaultRoute() {
    if (m_index < 0)
        return false;
    return Ip({"-n", m_name, "route", "replace", "default", "via", HostAddress()}).ok;
}

// With one end of a veth pair down, the other loses its carrier, so programs inside are cut off
// while their addresses stay.
bool NetNs::SetHostLinkUp(bool up) {
    if (m_index < 0)
        return false;
    return Ip({"link", "set", m_hostLink, up ? "up" : "down"}).ok;
}

bool NetNs::AddHostAddress(const std::string& ip) {
    if (!InSubnet(ip))
        return false;
    return Ip({"addr", "add", ip + "/32", "dev", m_hostLink}).ok;
}

bool NetNs::SetIcmpEchoIgnored(bool ignored) {
    constexpr const char* kPath = "/proc/sys/net/ipv4/icmp_echo_ignore_all";
    const std::string value = ignored ? "1" : "0";
    bool applied = false;
    // /proc/sys/net shows the namespace of the thread that opens it.
    const bool ran = RunInside(
        [&] { applied = WriteFile(kPath, value + "\n") && ReadFile(kPath).starts_with(value); });
    // Reading the setting back confirms that it took effect; only the start is compared, since the
    // kernel adds a newline. A thread that could not join the namespace leaves ran false.
    return ran && applied;
}

// A non-null result means that ip was started. A program that ip then cannot run shows up as a
// Process that ends early with a non-zero code.
std::shared_ptr<NetNs::Process> NetNs::Exec(const std::vector<std::string>& argv,
                                            const ExecOptions& options) {
    if (argv.empty() || !m_namespaceMade)
        return nullptr;
    // `ip netns exec` sets the namespace and then execs the program in its own place.
    std::vector<std::string> full = {IpPath(), "netns", "exec", m_name};
    full.insert(full.end(), argv.begin(), argv.end());

    std::vector<char*> env;
    char* const* envp = environ;
    // A given environment replaces the caller's entirely. Its pointers refer to the strings in
    // options, which stay valid through Spawn.
    if (options.environment) {
        for (const auto& entry : *options.environment)
            env.push_back(const_cast<char*>(entry.c_str()));
        env.push_back(nullptr);
        envp = env.data();
    }
    ChildIo io;
    io.workingDirectory = options.workingDirectory;
    io.stdoutFile = options.stdoutFile;
    io.stderrFile = options.stderrFile;
    int error = 0;
    const pid_t pid = Spawn(full.front(), full, envp, io, error);
    if (pid < 0)
        return nullptr;
    std::shared_ptr<Process> process(new Process(pid));
    std::lock_guard lock(m_processGuard);
    // Keeps the process known to StopProcesses even when the caller drops its pointer.
    m_processes.push_back(process);
    return process;
}

// setns moves only the calling thread, so a short-lived thread does the work and there is nothing
// to switch back. The join makes capturing locals by reference sound.
bool NetNs::RunInside(const std::function<void()>& fn) {
    const std::string path = "/run/netns/" + m_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = false;
    std::thread inside([&] {
        if (::setns(fd, CLONE_NEWNET) != 0)
            return;
        // An exception leaving a std::thread would end the whole test process; here it turns into
        // a false result.
        try {
            fn();
            ok = true;
        } catch (...) {
        }
    });
    inside.join();
    ::close(fd);
    return ok;
}

// Has to run on the thread that entered, since it moves whichever thread calls it. Sockets opened
// in between stay in the namespace they were created in.
NetNs::ThreadInside::~ThreadInside() {
    ::setns(m_home, CLONE_NEWNET);
    ::close(m_home);
}

std::unique_ptr<NetNs::ThreadInside> NetNs::EnterOnThisThread() {
    // Opened before the switch, as the way back. It is thread-self because /proc/self would show
    // the main thread's namespace.
    const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        return nullptr;
    const std::string path = "/run/netns/" + m_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    // Needed only for the switch: the thread stays in the namespace without it.
    if (fd >= 0)
        ::close(fd);
    if (!joined) {
        ::close(home);
        return nullptr;
    }
    // The returned object now owns home and closes it after switching back.
    return std::unique_ptr<ThreadInside>(new ThreadInside(home));
}

} // namespace tshb::test
