/*
 * Runs a benchmark from argument check to exit status: RunBench and RunLongBench enter a private
 * network, hand a Report to the benchmark's body and turn its count of misses into the result. A
 * body can build a RelayBed, which puts simulated units on the host end of a network namespace,
 * starts the hub program inside it and connects as the application. HubProcess and HaproxyProcess
 * give their programs a folder of their own and leave starting and stopping to ChildProcess. A
 * signal handler sets one flag that the longer waits poll, so an interrupted run still returns
 * through the destructors that stop programs and remove folders. The sampling functions read
 * running counters from /proc, so a cost is the difference between two samples.
 */
#include "bench/bench_support.h"

#include "support/netns.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <protocol/frame_rules.h>
#include <random>
#include <regex>
#include <rusim/unit_sim.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tshb::bench {

namespace {

// Set by the signal handler and never cleared, so once a run is interrupted every later wait that
// reads it gives up early too.
std::atomic<bool> g_interrupted{false};

// Runs in signal context, where few calls are allowed: it only stores to the atomic and leaves
// printing and clean-up to the normal code that polls it.
void OnInterrupt(int) {
    g_interrupted.store(true);
}

std::string FormatValue(double value) {
    char text[64];
    const double magnitude = std::fabs(value);
    if (value == std::floor(value) && magnitude < 1e12)
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (magnitude >= 100)
        std::snprintf(text, sizeof text, "%.0f", value);
    else if (magnitude >= 10)
        std::snprintf(text, sizeof text, "%.1f", value);
    else if (magnitude >= 1)
        std::snprintf(text, sizeof text, "%.2f", value);
    else
        std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// A limit is shown as it was given rather than rounded like a measured value: 5 prints as "5" and
// 0.25 as "0.25".
std::string FormatLimit(double value) {
    char text[64];
    std::snprintf(text, sizeof text, value == std::floor(value) ? "%.0f" : "%g", value);
    return text;
}

// Gives an empty string for a file that cannot be opened; the /proc readers depend on that when a
// process or thread ends between being listed and being read. Reading through the stream buffer
// needs no file size.
std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A new folder of its own under the temporary directory for one started program; empty (and
// why) when it cannot be made.
std::filesystem::path FreshFolder(std::string_view prefix, std::string& why) {
    // The process id separates benchmarks running at once, the counter separates calls within one
    // process, and the random part separates the folder from one left by an earlier process with
    // the same id.
    static std::atomic<int> made{0};
    std::random_device random;
    const auto folder = std::filesystem::temp_directory_path() /
                        (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(made++) + "-" + std::to_string(random() % 100000));
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        why = "cannot make " + folder.string() + ": " + ec.message();
        return {};
    }
    return folder;
}

} // namespace

// ---- figures ------------------------------------------------------------------------------

void Report::Figure(std::string_view name, double value, std::string_view unit) {
    std::printf("%.*s: %s %.*s\n", static_cast<int>(name.size()), name.data(),
                FormatValue(value).c_str(), static_cast<int>(unit.size()), unit.data());
    // Flushed line by line so that figures show up at once when the output goes to a pipe or file,
    // and are kept if the benchmark is killed later.
    std::fflush(stdout);
}

// Shared end of AtMost, Below and Exactly: they decide whether the target is met and word it, this
// one counts and prints. The verdict is handed back so that a body can act on it.
bool Report::Checked(std::string_view name, double value, std::string_view unit, bool met,
                     std::string_view target) {
    ++m_checked;
    if (!met)
        ++m_misses;
    std::printf("%.*s: %s %.*s (target %.*s)%s\n", static_cast<int>(name.size()), name.data(),
                FormatValue(value).c_str(), static_cast<int>(unit.size()), unit.data(),
                static_cast<int>(target.size()), target.data(), met ? "" : " MISSED");
    std::fflush(stdout);
    return met;
}

// The comparison is inclusive, so a value equal to the limit passes here and misses in Below. A
// NaN compares false and therefore counts as a miss in all three checks.
bool Report::AtMost(std::string_view name, double value, std::string_view unit, double limit) {
    const std::string target = "<= " + FormatLimit(limit) + " " + std::string(unit);
    return Checked(name, value, unit, value <= limit, target);
}

bool Report::Below(std::string_view name, double value, std::string_view unit, double limit) {
    const std::string target = "< " + FormatLimit(limit) + " " + std::string(unit);
    return Checked(name, value, unit, value < limit, target);
}

// Compares doubles with ==, so it suits counts and other whole values that a double holds exactly,
// not measured times.
bool Report::Exactly(std::string_view name, double value, std::string_view unit, double expected) {
    const std::string target = FormatLimit(expected) + " " + std::string(unit);
    return Checked(name, value, unit, value == expected, target);
}

// Raises the misses but not the number of checked figures, as nothing was measured. A run that
// fails before its first figure therefore ends with "0 figures held to targets, 1 missed or
// failed".
void Report::Fail(std::string_view what) {
    ++m_misses;
    std::printf("%s: FAILED: %.*s\n", m_program.c_str(), static_cast<int>(what.size()),
                what.data());
    std::fflush(stdout);
}

void Report::Note(std::string_view text) const {
    std::printf("%s: %.*s\n", m_program.c_str(), static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
}

// The return value is meant as the process's exit status: 0 only when nothing missed its target
// and nothing called Fail.
int Report::Finish() const {
    if (m_misses == 0)
        std::printf("%s: %d figures held to targets, all met\n", m_program.c_str(), m_checked);
    else
        std::printf("%s: %d figures held to targets, %d missed or failed\n", m_program.c_str(),
                    m_checked, m_misses);
    std::fflush(stdout);
    return m_misses == 0 ? 0 : 1;
}

// Takes the series by value because it has to sort it; the caller's order stays as it was. An
// empty series gives the default Summary, which also keeps front() and back() off an empty vector.
Summary Summarise(std::vector<double> values) {
    Summary s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const auto rank = [&](double fraction) {
        // Nearest rank: the smallest value with at least that fraction of the series at or
        // below it.
        const auto n = static_cast<double>(values.size());
        // With 10 values the median is ceil(5) - 1 = index 4, the fifth smallest, and p99 is
        // ceil(9.9) - 1 = index 9, the largest. Values are never interpolated, so each result is
        // one that was really measured.
        const auto index = static_cast<std::size_t>(std::ceil(fraction * n)) - 1;
        return values[std::min(index, values.size() - 1)];
    };
    s.count = values.size();
    s.min = values.front();
    s.median = rank(0.5);
    s.p99 = rank(0.99);
    s.max = values.back();
    return s;
}

double MicrosecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- the run's surroundings -----------------------------------------------------------------

bool AcceptArguments(int argc, char** argv, std::string_view usage) {
    // Any argument without the accepted prefix, a request for help included, prints the usage and
    // makes the caller stop.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--benchmark_"))
            continue; // meant for the Google Benchmark programs that scripts/bench also runs
        std::printf("%.*s\n", static_cast<int>(usage.size()), usage.data());
        return false;
    }
    return true;
}

std::optional<std::string> SkipReason() {
    // Root is needed for making network namespaces. The tests go from the general to the
    // particular, so the reason names the first thing to put right.
    if (::geteuid() != 0 || !test::NetNs::Available())
        return std::string(test::NetNs::kUnavailableReason);
    const std::filesystem::path hub = std::filesystem::path(TSHB_BIN_DIR) / "tshb";
    if (::access(hub.c_str(), X_OK) != 0)
        return "needs the hub program " + hub.string() + " (cmake --build build --target tshb)";
    return std::nullopt;
}

bool EnterPrivateNetwork(std::string& why) {
    // Moves only the calling thread into the new network namespace. Threads and child processes
    // created afterwards inherit it, so this has to come before anything that starts them.
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first so that setting IFF_UP leaves the others as they are.
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // The message is built before the socket is closed, since close may overwrite errno.
    if (!ok)
        why = std::string("bringing lo up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

void InstallInterruptHandler() {
    // The flags stay zero, so without SA_RESTART a blocking call that is hit by the signal returns
    // EINTR and its loop gets to look at the flag.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // Writing to a pipe or socket whose other end has gone then fails with EPIPE instead of ending
    // the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
    return g_interrupted.load();
}

// Tests before it first sleeps, so a condition that already holds costs no step.
bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (pred())
            return true;
        // The condition gets one more look after time runs out or a signal comes, as it may have
        // turned true since the last test. The predicate must therefore bear being called twice in
        // a row.
        if (Interrupted() || Clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(step);
    }
}

// Sleeps in slices of at most 50 ms so that a signal is noticed soon: 120 ms becomes roughly 50,
// 50 and 20. The result is false whenever the run was interrupted, even if the whole time had
// passed.
bool PauseFor(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (Clock::now() < deadline) {
        if (Interrupted())
            return false;
        const auto left = deadline - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
    }
    return !Interrupted();
}

// ---- the hub program --------------------------------------------------------------------------

// A program started either through a test host (`ip netns exec`) or here. A child of our own
// is forked from the calling thread with a parent-death signal, so even a benchmark that is
// killed outright takes it along.
class ChildProcess final {
public:
    // A null ns means this process's own network. In a NetNs, standard output gets its own
    // stdout.txt, while a child forked here writes both streams to the errors file. Null means
    // that the start itself failed; when the exec fails in the forked child it exits with 127,
    // which shows only later through IsRunning.
    static std::unique_ptr<ChildProcess> Spawn(test::NetNs* ns,
                                               const std::vector<std::string>& argv,
                                               const std::vector<std::string>& env,
                                               const std::filesystem::path& folder,
                                               const std::filesystem::path& errors) {
        auto child = std::unique_ptr<ChildProcess>(new ChildProcess);
        if (ns != nullptr) {
            test::NetNs::ExecOptions options;
            options.workingDirectory = folder;
            options.environment = env;
            options.stdoutFile = folder / "stdout.txt";
            options.stderrFile = errors;
            child->m_inside = ns->Exec(argv, options);
            if (!child->m_inside)
                return nullptr;
            child->m_pid = child->m_inside->Pid();
            return child;
        }
        // The argument and environment arrays are built before the fork because allocating memory
        // in the child of a threaded process could deadlock. They point into argv and env, which
        // outlive the exec, and each ends with the null pointer that execve requires.
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (out < 0 || in < 0) {
            if (out >= 0)
                ::close(out);
            if (in >= 0)
                ::close(in);
            return nullptr;
        }
        // Taken before the fork so that the child can tell whether its parent died before the
        // parent-death signal was set. In that case the signal would never come, and the changed
        // parent id makes the child exit.
        const pid_t parent = ::getpid();
        // The parent-death signal follows the thread that forks, not the whole process: if that
        // thread ends, the child is killed. The thread that calls Spawn therefore has to live as
        // long as the child is needed.
        const pid_t pid = ::fork();
        // The child gets a process group of its own, so Ctrl-C at the terminal reaches the
        // benchmark alone, which then stops the child in order. The copies made by dup2 lack the
        // close-on-exec flag and so stay open in the new program.
        if (pid == 0) {
            // Only async-signal-safe calls from here to the exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::setpgid(0, 0);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::chdir(folder.c_str()) != 0)
                ::_exit(127);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(in);
        if (pid < 0)
            return nullptr;
        child->m_pid = pid;
        return child;
    }

    ~ChildProcess() { Stop(); }

    pid_t Pid() const { return m_pid; }

    // A child forked here has to be reaped to learn that it has ended; until then it stays a
    // zombie that still holds its process id.
    bool IsRunning() {
        if (m_inside)
            return m_inside->IsRunning();
        Reap(false);
        return !m_ended;
    }

    // Asks with SIGTERM, allows three seconds, then kills and waits for the end. A child already
    // reaped is not signalled, because the system may have given its id to another process. That
    // also lets the destructor follow an explicit Stop.
    void Stop() {
        if (m_inside) {
            m_inside->Stop(std::chrono::seconds(3));
            return;
        }
        if (m_pid <= 0 || m_ended)
            return;
        ::kill(m_pid, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (!Reap(false) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!m_ended) {
            ::kill(m_pid, SIGKILL);
            Reap(true);
        }
    }

private:
    ChildProcess() = default;

    // Returns whether the child has ended. Without blocking, waitpid gives 0 while it still runs.
    // ECHILD counts as ended too, since there is then no child left to wait for and Stop would
    // otherwise wait in vain.
    bool Reap(bool block) {
        if (m_ended)
            return true;
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
        if (r == m_pid || (r < 0 && errno == ECHILD))
            m_ended = true;
        return m_ended;
    }

    // Set only for a program started in a NetNs, and then it decides every call. Otherwise m_pid
    // and m_ended track the child that was forked here.
    std::shared_ptr<test::NetNs::Process> m_inside;
    pid_t m_pid = -1;
    bool m_ended = false;
};

// Success means that the program was launched, not that it already accepts connections, so callers
// have to retry or wait. On each early return the half-built HubProcess is destroyed, which
// removes the folder again.
std::unique_ptr<HubProcess> HubProcess::Start(test::NetNs* ns, const Config& config,
                                              std::string& why) {
    std::unique_ptr<HubProcess> hub(new HubProcess);
    hub->m_folder = FreshFolder("tshb-bench", why);
    if (hub->m_folder.empty())
        return nullptr;
    std::error_code ec;
    const auto settingsDir = hub->m_folder / "config" / "tshb";
    std::filesystem::create_directories(settingsDir, ec);
    std::filesystem::create_directories(hub->m_folder / "xdg", ec);
    // The XDG base directory specification wants the runtime folder to be accessible to its owner
    // alone, hence mode 0700.
    std::filesystem::create_directories(hub->m_folder / "run", ec);
    ::chmod((hub->m_folder / "run").c_str(), 0700);
    if (ec) {
        why = "cannot make " + hub->m_folder.string() + ": " + ec.message();
        return nullptr;
    }

    // The settings are written as registry text. All 16 slots are always listed: with two
    // addresses given, RU0 and RU1 carry them and RU2 to RU15 are empty strings. Addresses past
    // the sixteenth are ignored.
    std::ostringstream reg;
    reg << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n";
    for (std::size_t slot = 0; slot < 16; ++slot) {
        const std::string text =
            slot < config.unitAddresses.size() ? config.unitAddresses[slot] : "";
        reg << "\"RU" << slot << "\"=\"" << text << "\"\n";
    }
    reg << "\"HBIP\"=\"\"\n";
    reg << "\"Log\"=dword:0000000" << (config.log ? 1 : 0) << "\n";
    // Each extra value must already be a complete line in registry syntax, since it is copied
    // unchanged. The lines land under the same key because no other key header follows.
    for (const auto& value : config.values)
        reg << value << "\n";
    {
        // The inner scope closes the stream, and so flushes it, before the hub program is started.
        std::ofstream out(settingsDir / "user.reg", std::ios::binary | std::ios::trunc);
        out << reg.str();
        if (!out) {
            why = "cannot write the settings file";
            return nullptr;
        }
    }

    const std::string program = (std::filesystem::path(TSHB_BIN_DIR) / "tshb").string();
    const std::string home = hub->m_folder.string();
    // No DISPLAY: the hub runs headless. Its own XDG folders keep the settings and the autostart
    // entry away from the machine's.
    const std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_CONFIG_DIRS=" + home + "/xdg",
        "XDG_RUNTIME_DIR=" + home + "/run",
        "LANG=C.UTF-8",
    };
    hub->m_child =
        ChildProcess::Spawn(ns, {program}, env, hub->m_folder, hub->m_folder / "stderr.txt");
    if (!hub->m_child) {
        why = "cannot start " + program;
        return nullptr;
    }
    hub->m_pid = hub->m_child->Pid();
    return hub;
}

HubProcess::~HubProcess() {
    // The program is stopped before its folder is removed, so that it cannot write new files there
    // during the removal. The error code overload keeps a failed removal from throwing out of the
    // destructor.
    m_child.reset();
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

bool HubProcess::IsRunning() {
    return m_child && m_child->IsRunning();
}

// Gives the log's lines without their time stamps, so that texts can be compared directly. The
// stamp is 20 characters: 8 of time, a space, 10 of date and a space. A line without one is kept
// whole, and a log that does not exist yet gives an empty list.
std::vector<std::string> HubProcess::LogTexts() const {
    static const std::regex stamp(R"(^\d\d:\d\d:\d\d \d\d-\d\d-\d{4} )");
    std::vector<std::string> texts;
    std::ifstream in(m_folder / "vdxmanager.log");
    for (std::string line; std::getline(in, line);)
        texts.push_back(std::regex_replace(line, stamp, ""));
    return texts;
}

// Works for as long as this object lives, also after the program has ended, because the folder
// goes only with the destructor. For a hub started without a NetNs the file holds its standard
// output as well.
std::string HubProcess::ErrorOutput() const {
    return ReadWholeFile(m_folder / "stderr.txt");
}

// ---- the yardstick ----------------------------------------------------------------------------

std::optional<std::filesystem::path> HaproxyProcess::Program() {
    // The first executable found wins, whatever PATH says, so Version and Start agree on the
    // program.
    for (const char* candidate : {"/usr/sbin/haproxy", "/usr/local/sbin/haproxy",
                                  "/usr/bin/haproxy", "/usr/local/bin/haproxy"})
        if (::access(candidate, X_OK) == 0)
            return std::filesystem::path(candidate);
    return std::nullopt;
}

std::string HaproxyProcess::Version() {
    const auto program = Program();
    if (!program)
        return {};
    // The path is one of Program()'s fixed candidates, so it needs no quoting beyond this.
    const std::string command = "'" + program->string() + "' -v 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    // Only the first line of the answer is kept, cut at 255 characters, with its line ending
    // stripped. If nothing could be read, the result is empty, the same as when the program is
    // absent.
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string text = read ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::unique_ptr<HaproxyProcess> HaproxyProcess::Start(test::NetNs& ns, const Config& config,
                                                      std::string& why) {
    const auto program = Program();
    if (!program) {
        why = "haproxy is not installed";
        return nullptr;
    }
    std::unique_ptr<HaproxyProcess> proxy(new HaproxyProcess);
    proxy->m_folder = FreshFolder("tshb-bench-haproxy", why);
    if (proxy->m_folder.empty())
        return nullptr;
    const auto configFile = proxy->m_folder / "haproxy.cfg";
    {
        // TCP mode, one listener, one server, HAProxy's own defaults otherwise (it disables
        // Nagle on both sides by itself). The timeouts only have to outlast the run.
        std::ofstream out(configFile, std::ios::trunc);
        out << "global\n"
               "    maxconn 64\n"
               "defaults\n"
               "    mode tcp\n"
               "    timeout connect 5s\n"
               "    timeout client 30m\n"
               "    timeout server 30m\n"
               "listen relay\n"
            << "    bind " << config.listenAddress << ':' << config.listenPort << "\n"
            << "    server unit " << config.unitAddress << ':' << config.unitPort << "\n";
        // The further sections are numbered from 1, next to the plain "relay" above: moreRoutes[0]
        // becomes relay1. Section names have to differ, whereas the server name "unit" may repeat
        // because it belongs to its section.
        for (std::size_t i = 0; i < config.moreRoutes.size(); ++i) {
            const HaproxyProcess::Config::Route& route = config.moreRoutes[i];
            out << "listen relay" << i + 1 << "\n"
                << "    bind " << route.listenAddress << ':' << route.listenPort << "\n"
                << "    server unit " << route.unitAddress << ':' << route.unitPort << "\n";
        }
        if (!out) {
            why = "cannot write " + configFile.string();
            return nullptr;
        }
    }
    const std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME=" + proxy->m_folder.string(),
        "LANG=C.UTF-8",
    };
    // The -db option keeps HAProxy in the foreground. Otherwise the started process would fork and
    // exit, and m_pid would no longer name the process that does the relaying.
    proxy->m_child = ChildProcess::Spawn(&ns, {program->string(), "-db", "-f", configFile.string()},
                                         env, proxy->m_folder, proxy->m_folder / "stderr.txt");
    if (!proxy->m_child) {
        why = "cannot start " + program->string();
        return nullptr;
    }
    proxy->m_pid = proxy->m_child->Pid();
    return proxy;
}

HaproxyProcess::~HaproxyProcess() {
    // As with the hub, the process has to be gone before its folder is deleted.
    m_child.reset();
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

bool HaproxyProcess::IsRunning() {
    return m_child && m_child->IsRunning();
}

std::string HaproxyProcess::ErrorOutput() const {
    return ReadWholeFile(m_folder / "stderr.txt");
}

// ---- the application ------------------------------------------------------------------------

AppConnection::~AppConnection() {
    Close();
}

bool AppConnection::Connect(const std::string& address, std::uint16_t port,
                            std::chrono::milliseconds timeout) {
    // Any earlier connection is dropped first, so one object can be connected again and again.
    Close();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    // Only numeric IPv4 addresses are accepted; a host name fails at once, without using up the
    // timeout.
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1)
        return false;
    const auto deadline = Clock::now() + timeout;
    // Keeps trying because the other side may not be listening yet. Each attempt uses a new
    // socket, since one whose connect failed cannot be relied on for another. Even with a timeout
    // of zero there is one attempt.
    for (int attempt = 0; attempt < 10000 && !Interrupted(); ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
        if (!up && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The wait is at least 1 ms: a deadline already passed would give a negative number,
            // which poll takes as waiting without end.
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) == 1) {
                // A failed connect makes the socket writable as well, so only SO_ERROR tells
                // whether the connection is up.
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
                up = error == 0;
            }
        }
        if (up) {
            // Switches off Nagle's algorithm, which could hold back a small frame until earlier
            // data is acknowledged and so add delay to the measured times.
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_fd = fd;
            // Bytes left from an earlier connection must not run into the first frame of this one.
            m_buffer.clear();
            m_start = 0;
            return true;
        }
        ::close(fd);
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Loops because a non-blocking send may take only part of the bytes. When the socket's buffer is
// full it waits in 10 ms steps, up to 5 seconds in all. After a false result some of the bytes may
// already have gone out, so the stream can end in the middle of a frame.
bool AppConnection::Send(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (m_fd >= 0 && sent < bytes.size()) {
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (Clock::now() >= deadline)
                return false;
            pollfd p{m_fd, POLLOUT, 0};
            ::poll(&p, 1, 10);
            continue;
        }
        return false;
    }
    return m_fd >= 0;
}

// Returns true as soon as one read has added bytes, not when a whole frame is there. It reads
// before looking at the clock, so bytes already waiting are picked up even after the deadline.
// False means closed, failed, out of time or interrupted; only the first two close the socket.
bool AppConnection::ReadMore(Clock::time_point deadline) {
    if (m_fd < 0)
        return false;
    // Consumed bytes are dropped cheaply when nothing is left over; otherwise they stay until more
    // than 64 KiB has piled up, so that the remainder is not moved on every read. Positions in the
    // buffer do not survive this call.
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start > 65536) {
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
        m_start = 0;
    }
    for (;;) {
        std::uint8_t chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            // Stamped before the bytes are copied, so the arrival time does not include the cost
            // of growing the buffer.
            m_lastRead = Clock::now();
            m_buffer.insert(m_buffer.end(), chunk, chunk + n);
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Close();
            return false;
        }
        const auto now = Clock::now();
        if (now >= deadline || Interrupted())
            return false;
        // The remaining time is cut to whole milliseconds, so one is added to avoid spinning on
        // poll with 0: 0.4 ms left waits 1 ms. The cap makes 250 ms left a wait of 100, after
        // which the interrupt flag is looked at again.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd p{m_fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count() + 1, 1, 100)));
    }
}

// Takes the first whole frame out of the buffered bytes, skipping whatever stands before an STX.
// With no whole frame there it returns nothing and leaves m_start at the STX, so the next call,
// with more bytes, begins again at the same place.
std::optional<proto::Frame> AppConnection::CutFrame() {
    for (;;) {
        while (m_start < m_buffer.size() && m_buffer[m_start] != proto::kStx)
            ++m_start;
        const std::span<const std::uint8_t> rest(m_buffer.data() + m_start,
                                                 m_buffer.size() - m_start);
        if (rest.size() < static_cast<std::size_t>(proto::kMinFrameLength))
            return std::nullopt;
        int length = 0;
        // Settled before the general rule is asked, because this notice comes from the hub itself
        // and has a fixed length.
        if (rest[2] == proto::code::kFileSent) {
            length = 4; // the hub's own file-sent notice, 02 s 29 03
        } else {
            // The hub's replies from address 138 follow the rules of the HB7000's frames.
            const auto rule = proto::UnitFrameLength(rest, rest[1] == proto::kAddrHub);
            if (rule.unknownCode) {
                // Steps over this one byte only, not a whole frame, as the STX may have been a
                // data byte with the real start close behind it.
                ++m_start; // not a frame start after all: look for the next STX
                continue;
            }
            length = rule.length;
        }
        // A length of 0 is handled like a frame that is still incomplete: nothing is consumed and
        // the caller has to read more.
        if (length == 0 || rest.size() < static_cast<std::size_t>(length))
            return std::nullopt;
        // The frame is a copy, so it stays valid when ReadMore later shifts or clears the buffer.
        proto::Frame frame(rest.begin(), rest.begin() + length);
        m_start += static_cast<std::size_t>(length);
        return frame;
    }
}

// Buffered frames come first, so a frame already received is returned even after the deadline or
// once the connection has closed. As this loop reads only when no whole frame is left, the time
// given is that of the read that completed the frame, and frames completed by the same read share
// it. A null receivedAt is allowed.
std::optional<proto::Frame> AppConnection::NextFrame(Clock::time_point deadline,
                                                     Clock::time_point* receivedAt) {
    for (;;) {
        if (auto frame = CutFrame()) {
            if (receivedAt != nullptr)
                *receivedAt = m_lastRead;
            return frame;
        }
        if (!ReadMore(deadline))
            return std::nullopt;
    }
}

// Throws away everything that arrives during the given time, half a frame at the end included. If
// the rest of such a frame comes later, CutFrame skips it up to the next STX.
void AppConnection::Drain(std::chrono::milliseconds duration) {
    const auto deadline = Clock::now() + duration;
    while (ReadMore(deadline)) {
    }
    m_buffer.clear();
    m_start = 0;
}

// May be called repeatedly; m_fd of -1 is what makes Send and ReadMore refuse. The buffer is left
// alone, so frames received before the other side hung up can still be fetched.
void AppConnection::Close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// One attempt without retries, unlike AppConnection::Connect. The caller owns the returned
// descriptor, which stays non-blocking, and gets -1 on any failure. The timeout must not be
// negative, since poll would then wait without end.
int ConnectWithin(const std::string& address, std::uint16_t port,
                  std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    int error = 0;
    socklen_t length = sizeof error;
    pollfd p{fd, POLLOUT, 0};
    // The order of the chain matters: the address is filled in before connect uses it, and errno
    // is examined right after connect, before another call can change it.
    const bool up =
        ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) == 1 &&
        (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 ||
         (errno == EINPROGRESS && ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0));
    if (!up) {
        ::close(fd);
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// ---- the relay set-up -----------------------------------------------------------------------

std::string StartUnitOnHostEnd(test::NetNs& host, int slot, bool echo,
                               std::vector<std::unique_ptr<rusim::UnitSim>>& units,
                               std::string& why) {
    // Slot 3 gets AddressAt(13). The address has to exist on the host end before the simulated
    // unit starts, because the unit listens on it.
    const std::string address = host.AddressAt(10 + slot);
    if (!host.AddHostAddress(address)) {
        why = "cannot add the host address " + address;
        return {};
    }
    rusim::UnitConfig unit;
    unit.address = address;
    unit.unitNumber = static_cast<std::uint8_t>(slot);
    unit.echo = echo;
    // The unit goes into the caller's list before it is started, so the list owns it whether or
    // not the start succeeds.
    units.push_back(std::make_unique<rusim::UnitSim>(unit));
    if (!units.back()->Start()) {
        why = "cannot start the simulated unit on " + address + ":8888";
        return {};
    }
    return address;
}

// Builds from the outside in: namespace, units, hub, application, then a wait for the links.
// Whichever step fails, returning null destroys the bed, and its destructor takes down just the
// parts that exist.
std::unique_ptr<RelayBed> RelayBed::Create(std::string& why,
                                           const std::vector<std::string>& extraValues) {
    std::unique_ptr<RelayBed> bed(new RelayBed);
    bed->m_hubHost = test::NetNs::Create(&why);
    if (!bed->m_hubHost)
        return nullptr;
    test::NetNs& host = *bed->m_hubHost;

    HubProcess::Config config;
    config.values = extraValues;
    for (int slot = 0; slot < kUnits; ++slot) {
        const std::string address = StartUnitOnHostEnd(host, slot, true, bed->m_units, why);
        if (address.empty())
            return nullptr;
        // Addresses are added in slot order, so the position in this list is also the number of
        // the RU setting that the hub gets.
        config.unitAddresses.push_back(address);
    }

    // The start-up time begins before the hub is launched and ends after the drain, so it covers
    // the launch, the application's connection, the links coming up and the drain's 100 ms.
    const auto started = Clock::now();
    bed->m_hub = HubProcess::Start(&host, config, why);
    if (!bed->m_hub)
        return nullptr;
    bed->m_app = std::make_unique<AppConnection>();
    if (!bed->m_app->Connect(host.Address(), kAppPort, std::chrono::seconds(10))) {
        why = "the hub took no application connection on " + host.Address() + ":3000";
        if (!bed->m_hub->IsRunning())
            why += "; the hub ended: " + bed->m_hub->ErrorOutput();
        return nullptr;
    }

    // A link sends its greeting and local address frame once the hub counts it up. (The unit
    // connected frames 02 s 17 03 tell the same only for links that came up after the
    // application connected.)
    const bool up = PollUntil(
        [&] {
            return std::all_of(bed->m_units.begin(), bed->m_units.end(), [](const auto& unit) {
                return unit->IsConnected() && unit->ReceivedFrameCount() >= 2;
            });
        },
        std::chrono::seconds(20));
    if (!up) {
        const auto count = std::count_if(bed->m_units.begin(), bed->m_units.end(),
                                         [](const auto& unit) { return unit->IsConnected(); });
        why = "only " + std::to_string(count) + " of 16 links came up within 20 s";
        if (!bed->m_hub->IsRunning())
            why += "; the hub ended: " + bed->m_hub->ErrorOutput();
        return nullptr;
    }
    // Frames that the hub sent during start-up are thrown away on the application's side, and the
    // units' records are cleared below, so that a benchmark counts only its own traffic.
    bed->m_app->Drain(std::chrono::milliseconds(100));
    bed->m_startupMs = MillisecondsBetween(started, Clock::now());
    for (auto& unit : bed->m_units)
        unit->ClearReceived();
    return bed;
}

// Takes things down in the reverse order of Create: the hub goes before the units it is linked to,
// and the namespace last because the hub runs inside it. Empty pointers and an empty list are
// fine, which a bed that was only half built needs.
RelayBed::~RelayBed() {
    m_app.reset();
    m_hub.reset();
    for (auto& unit : m_units)
        unit->Stop();
    m_units.clear();
    m_hubHost.reset();
}

// ---- a process's cost -----------------------------------------------------------------------

ProcessSample SampleProcess(pid_t pid) {
    ProcessSample sample;
    // The time is taken before the files are read, next to the CPU counters. An early return
    // leaves valid unset, so callers must test it before using the numbers.
    sample.at = Clock::now();
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = ReadWholeFile(proc + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so only the last one marks where the plain fields begin.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return sample;
    // After the command name: field 3 (state) onwards; utime and stime are fields 14 and 15.
    std::istringstream fields(stat.substr(close + 1));
    std::vector<std::string> tokens;
    for (std::string token; fields >> token && tokens.size() < 13;)
        tokens.push_back(token);
    if (tokens.size() < 13)
        return sample;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // The first token is field 3, so fields 14 and 15 are tokens 11 and 12. With 100 ticks per
    // second, 250 user and 50 system ticks give 3 seconds of CPU time.
    sample.cpuSeconds = (std::stod(tokens[11]) + std::stod(tokens[12])) / ticks;

    std::istringstream status(ReadWholeFile(proc + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The number parsers skip the blanks after the label and stop at the unit, so "VmRSS:
        // 5120 kB" gives 5120.
        if (line.starts_with("VmRSS:"))
            sample.rssKiB = std::stol(line.substr(6));
        else if (line.starts_with("Threads:"))
            sample.threads = std::stoi(line.substr(8));
    }
    std::error_code ec;
    // The process's own status file counts context switches for its main thread only, so those of
    // all threads are added up. The search text matches the voluntary and the nonvoluntary line
    // alike. A thread that has ended takes its count with it, so the sum can fall between two
    // samples.
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        std::istringstream taskStatus(ReadWholeFile(task.path() / "status"));
        for (std::string line; std::getline(taskStatus, line);) {
            const auto colon = line.find(':');
            if (colon != std::string::npos && line.find("ctxt_switches") != std::string::npos)
                sample.contextSwitches += std::stoll(line.substr(colon + 1));
        }
    }
    sample.valid = true;
    return sample;
}

// The same counters as in SampleProcess, but kept apart by thread and kind; the thread id lets a
// caller match entries from two samples.
std::vector<ThreadSwitches> SampleThreadSwitches(pid_t pid) {
    std::vector<ThreadSwitches> threads;
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        ThreadSwitches thread;
        try {
            thread.tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        } catch (const std::exception&) {
            continue;
        }
        std::istringstream status(ReadWholeFile(task.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            // The test is for the start of the line because "nonvoluntary_ctxt_switches:" contains
            // the shorter label and a plain search would take both lines.
            if (line.starts_with("voluntary_ctxt_switches:"))
                thread.voluntary = std::stoll(line.substr(line.find(':') + 1));
            else if (line.starts_with("nonvoluntary_ctxt_switches:"))
                thread.involuntary = std::stoll(line.substr(line.find(':') + 1));
        }
        threads.push_back(thread);
    }
    return threads;
}

// The first number in the file is the average over the last minute. An unreadable file gives 0.
double LoadAverage() {
    std::istringstream in(ReadWholeFile("/proc/loadavg"));
    double load = 0;
    in >> load;
    return load;
}

CpuTicks SampleCpuTicks() {
    // cpu  user nice system idle iowait irq softirq steal guest guest_nice
    std::istringstream in(ReadWholeFile("/proc/stat"));
    std::string label;
    in >> label;
    CpuTicks ticks;
    if (label != "cpu")
        return ticks;
    // Stops after steal, the eighth field, because the kernel already counts guest time within
    // user and nice; adding the last two would count it twice.
    for (int field = 0; field < 8; ++field) {
        long long value = 0;
        if (!(in >> value))
            break;
        ticks.total += value;
        if (field == 7)
            ticks.steal = value;
    }
    return ticks;
}

// The share of all processor time between the two samples that the hypervisor gave to others: 50
// stolen of 2000 ticks gives 0.025. Without any progress in the total it returns 0 rather than
// dividing by zero.
double StealShare(const CpuTicks& before, const CpuTicks& after) {
    const long long total = after.total - before.total;
    return total > 0 ? static_cast<double>(after.steal - before.steal) / static_cast<double>(total)
                     : 0;
}

// Appends the lowest bytes of the value, highest first: 0x1234 in 3 bytes becomes 00 12 34, while
// in 1 byte only 34 is left. The count must not exceed 8, as a shift by 64 or more is undefined.
void PutBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The inverse of PutBigEndian: 12 34 gives 0x12 and then 0x1234. An empty span gives 0, and with
// more than 8 bytes only the last 8 count.
std::uint64_t GetBigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes)
        value = (value << 8) | b;
    return value;
}

namespace {

// What every hub benchmark does around its body once its arguments are read.
int RunInPrivateNetwork(std::string_view name, const std::function<void(Report&)>& body) {
    Report report{std::string(name)};
    // A machine that cannot run the benchmark counts as skipped, not failed: the reason is printed
    // and the exit status is 0.
    if (const auto reason = SkipReason()) {
        report.Note("skipped: " + *reason);
        return 0;
    }
    std::string why;
    // Comes before the body, so that the threads and programs the body starts all belong to the
    // private network.
    if (!EnterPrivateNetwork(why)) {
        report.Fail(why);
        return report.Finish();
    }
    InstallInterruptHandler();
    // The load is reported on both sides of the body so that a reader can judge whether other work
    // on the machine disturbed the figures.
    report.Figure("machine_load_average_at_start", LoadAverage(), "threads");
    body(report);
    report.Figure("machine_load_average_at_end", LoadAverage(), "threads");
    return report.Finish();
}

} // namespace

int RunBench(int argc, char** argv, std::string_view name,
             const std::function<void(Report&)>& body) {
    const std::string usage = "usage: " + std::string(name) + " (needs root; takes no options)";
    // Exit status 2 stands for wrong arguments, apart from 1 for missed targets.
    if (!AcceptArguments(argc, argv, usage))
        return 2;
    return RunInPrivateNetwork(name, body);
}

int RunLongBench(int argc, char** argv, std::string_view name, int defaultMinutes,
                 std::string_view seedFigure,
                 const std::function<void(Report&, int minutes, std::uint32_t seed)>& body) {
    int minutes = defaultMinutes;
    // Without a --seed the low 32 bits of the clock serve, so each run differs. A given seed
    // replaces it below.
    auto seed = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--benchmark_"))
            continue;
        if (arg.starts_with("--minutes=")) {
            // The number starts after the 10 characters of "--minutes=". Text that is not a number
            // reads as 0, which becomes 1, so a run always lasts at least a minute. If an option
            // is repeated, the last one counts.
            minutes = std::max(1, std::atoi(argv[i] + 10));
        } else if (arg.starts_with("--seed=")) {
            seed = static_cast<std::uint32_t>(std::strtoul(argv[i] + 7, nullptr, 10));
        } else {
            std::printf("usage: %.*s [--minutes=N] [--seed=N] (needs root)\n",
                        static_cast<int>(name.size()), name.data());
            return 2;
        }
    }
    return RunInPrivateNetwork(name, [&](Report& report) {
        // The seed is printed before the work starts, so that even a run that breaks off can be
        // repeated with --seed. A double holds any 32-bit number exactly, and FormatValue prints
        // whole numbers in full.
        report.Figure(seedFigure, seed, "");
        body(report, minutes, seed);
        // A run cut short has not shown what its full length should, so it ends with a failure
        // even if every figure up to then met its target.
        if (Interrupted())
            report.Fail("interrupted");
    });
}

} // namespace tshb::bench
