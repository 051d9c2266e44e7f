// ru-sim: simulated RU units and HB7000 hubs on loopback addresses, for trying the hub without
// devices. See --help.
#include "cli_options.h"
#include "command_shell.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <poll.h>
#include <rusim/hub_sim.h>
#include <rusim/unit_sim.h>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

using rusim::cli::CommandShell;

// Empty text prints nothing, so a command that is done without output leaves no blank line.
void PrintLine(std::FILE* out, const std::string& text) {
    if (text.empty()) {
        return;
    }
    const std::string line = text + "\n"; // one write: recorder lines may share the stream
    std::fputs(line.c_str(), out);
    // Flushed at once because a piped stdout is block-buffered: a script waiting for a line would
    // otherwise not see it yet.
    std::fflush(out);
}

// Unique names: the first device of a name keeps it, later ones get "-2", "-3", ...
std::string UniqueName(const std::string& base, std::map<std::string, int>& used) {
    // A new map entry starts at 0, so the first use of a base yields 1 and the bare name. Two
    // units numbered 3 become "unit3" and "unit3-2".
    const int n = ++used[base];
    return n == 1 ? base : base + "-" + std::to_string(n);
}

// Builds the devices without starting them: units first, then hubs, in option order. Both loops
// share one name map, and all peers share the recorder, which may be null.
std::vector<std::unique_ptr<rusim::Peer>>
MakePeers(const rusim::cli::Options& options, const std::shared_ptr<rusim::Recorder>& recorder) {
    std::vector<std::unique_ptr<rusim::Peer>> peers;
    std::map<std::string, int> used;
    for (const auto& device : options.units) {
        rusim::UnitConfig config;
        config.address = device.address;
        config.port = device.port;
        config.unitNumber = device.unitNumber;
        config.status = device.status;
        config.echo = options.echo;
        config.autoStatus = options.autoStatus;
        config.unansweredNumberQueries = options.unansweredQueries;
        config.name = UniqueName("unit" + std::to_string(device.unitNumber), used);
        config.recorder = recorder;
        peers.push_back(std::make_unique<rusim::UnitSim>(std::move(config)));
    }
    for (const auto& device : options.hubs) {
        rusim::HubConfig config;
        config.address = device.address;
        config.port = device.port;
        config.echo = options.echo;
        config.name = UniqueName("hb7000", used);
        config.recorder = recorder;
        // Held as a HubSim until its tables are filled, since the Peer interface has no setters
        // for them.
        auto hub = std::make_unique<rusim::HubSim>(std::move(config));
        for (const auto& [unit, state] : device.unitStates) {
            hub->SetUnitState(unit, state);
        }
        for (const auto& [unit, status] : device.statusBytes) {
            hub->SetStatusByte(unit, status);
        }
        peers.push_back(std::move(hub));
    }
    // These settings are not part of the config structs. They are applied before Start(), so the
    // listening sockets have them from the first connection on.
    for (auto& p : peers) {
        p->SetSilent(options.silent);
        p->SetReceiveBuffer(options.receiveBuffer);
        p->SetMaxSegment(options.maxSegment);
    }
    return peers;
}

// Waits for SIGINT/SIGTERM and, with stdinCommands, for command lines. Returns the exit code.
int RunUntilDone(CommandShell& shell, bool stdinCommands, int signalFd) {
    // Input bytes after the last newline, kept between reads because a read can end in the middle
    // of a command.
    std::string pending;
    bool inputOpen = stdinCommands;
    while (true) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Without stdin commands only the signal descriptor is polled, and the revents of the
        // second entry stay 0.
        const nfds_t count = inputOpen ? 2 : 1;
        // Bounded wait; the loop just polls again.
        const int ready = ::poll(fds, count, 1000);
        // An interrupted poll falls through: revents were initialised to 0, so neither descriptor
        // looks ready and the loop starts over.
        if (ready < 0 && errno != EINTR) {
            return 1;
        }
        // Checked before stdin, so a stop signal wins over waiting commands. Either signal ends
        // the run with code 0, which is why the data read is not examined.
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            [[maybe_unused]] const auto n = ::read(signalFd, &info, sizeof info);
            return 0;
        }
        // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
        // read below then sees the end of input.
        if (!inputOpen || fds[1].revents == 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (!pending.empty()) {
                shell.Execute(pending);
            }
            return 0; // end of the command input ends the run
        }
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t eol = 0;
        // One read may bring several commands: "a\nb\nc" runs a and b and leaves c pending. Quit
        // returns at once, so lines behind it are not run.
        while ((eol = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            const CommandShell::Result result = shell.Execute(line);
            if (result.outcome == CommandShell::Outcome::Quit) {
                return 0;
            }
            if (result.outcome == CommandShell::Outcome::Failed) {
                PrintLine(stderr, "ru-sim: " + result.text);
            } else {
                PrintLine(stdout, result.text);
            }
        }
    }
}

} // namespace

// Exit codes are 2 for bad options, 1 when setup or polling fails, and 0 for help or a normal end.
int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const auto parsed = rusim::cli::ParseOptions(args);
    if (!parsed.options) {
        PrintLine(stderr, "ru-sim: " + parsed.error + " (see ru-sim --help)");
        return 2;
    }
    const rusim::cli::Options& options = *parsed.options;
    if (options.help) {
        std::fputs(rusim::cli::HelpText().c_str(), stdout);
        return 0;
    }

    // The devices' threads must never take these signals: the main thread reads them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must come before any peer starts, because new threads inherit this mask. Blocking also
    // suspends the default action, which would end the process before the signal could be read
    // from the descriptor.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        PrintLine(stderr, "ru-sim: cannot watch for signals");
        return 1;
    }

    // Stays null without a log path; the peers then record nothing. With "-" the recording shares
    // stdout with the command output.
    std::shared_ptr<rusim::Recorder> recorder;
    if (options.logPath == "-") {
        recorder = std::make_shared<rusim::Recorder>(stdout);
    } else if (!options.logPath.empty()) {
        recorder = std::make_shared<rusim::Recorder>(std::filesystem::path(options.logPath));
        if (!recorder->IsOpen()) {
            PrintLine(stderr, "ru-sim: cannot write " + options.logPath);
            return 1;
        }
    }

    auto peers = MakePeers(options, recorder);
    std::vector<rusim::Peer*> view;
    for (auto& p : peers) {
        if (!p->Start()) {
            PrintLine(stderr, "ru-sim: " + p->Name() + " cannot listen on " + p->Address() + ":" +
                                  std::to_string(p->Port()));
            return 1; // the peers' destructors stop the ones already started
        }
        // Printed only once the peer listens, so the port shown is the bound one even if port 0
        // was asked for.
        PrintLine(stdout,
                  p->Name() + " listening on " + p->Address() + ":" + std::to_string(p->Port()));
        view.push_back(p.get());
    }

    // The shell keeps plain pointers into peers, which is declared earlier and so outlives it.
    CommandShell shell(view);
    const int code = RunUntilDone(shell, options.stdinCommands, signalFd);
    for (auto& p : peers) {
        p->Stop();
    }
    ::close(signalFd);
    return code;
}
