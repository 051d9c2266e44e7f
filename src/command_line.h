#pragma once

#include "platform/icmp_echo.h"

#include <optional>
#include <string>
#include <vector>

// The tshb program's command line. Without arguments the program is the hub; --status and
// --monitor make it a client of the hub already running on this machine; --scan FROM TO runs the
// IP Setting dialog's automatic scan without a window and prints what it found; --get and --set
// read and change the settings (and a running hub applies the change).
namespace cli {

enum class Mode {
    kHub,
    kStatus,
    kMonitor,
    kScan,
    kGet, // --get [NAME...]: print the settings
    kSet, // --set NAME=VALUE...: change them
    kHelp,
    kVersion,
    kError, // the arguments are wrong: print `error`, exit with kUsageStatus
};

inline constexpr int kUsageStatus = 2;
inline constexpr const char* kVersion = "4.2";

struct Options {
    Mode mode = Mode::kHub;
    bool headless = false;                // no window even with a display
    std::optional<plat::IcmpMethod> icmp; // the one echo method the hub may use
    bool json = false;                    // --status as one JSON object
    std::vector<int> monitorSlots;        // --monitor SLOT...; empty: every slot
    std::optional<std::string> pcap;      // --pcap FILE|-: the monitor writes a capture
    std::string scanFrom;                 // --scan FROM TO
    std::string scanTo;
    std::optional<std::string> metrics; // --metrics ADDR:PORT|off, over the "Metrics" setting
    std::vector<std::string> settings;  // --get NAME..., --set NAME=VALUE..., as given
    std::string error;                  // for kError, one line without the program name
};

// args[0] is the program name, as in argv.
Options Parse(const std::vector<std::string>& args);
Options Parse(int argc, char** argv);

std::string HelpText();
// "tshb 4.2 (build <id>)".
std::string VersionText();

} // namespace cli
