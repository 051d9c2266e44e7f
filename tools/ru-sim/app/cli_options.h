#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rusim::cli {

struct UnitSpec {
    std::string address;
    std::uint16_t port = 0;
    std::uint8_t unitNumber = 0;
    std::uint8_t status = 0x30;
};

struct HubSpec {
    std::string address;
    std::uint16_t port = 3000;
    std::vector<std::pair<int, std::uint8_t>> unitStates;  // --hb-state i=hex
    std::vector<std::pair<int, std::uint8_t>> statusBytes; // --hb-status i=hex
};

struct Options {
    std::vector<UnitSpec> units;
    std::vector<HubSpec> hubs;
    bool echo = false;
    bool autoStatus = false;
    bool silent = false;
    int receiveBuffer = 0; // --receive-buffer: SO_RCVBUF of every device; 0 the default
    int maxSegment = 0;    // --max-segment: TCP_MAXSEG of every device; 0 the default
    int unansweredQueries = 0; // --unanswered-queries: per connection, on every unit
    bool stdinCommands = false;
    bool help = false;
    std::string logPath; // empty: no recording; "-": standard output
};

struct ParseResult {
    std::optional<Options> options;
    std::string error; // set when options is empty
};

// The arguments after the program name.
ParseResult ParseOptions(std::span<const std::string_view> args);

// address:port:unitnumber[:status-hex], e.g. 127.0.0.11:8888:0 or 127.0.0.12:8888:1:31.
std::optional<UnitSpec> ParseUnitSpec(std::string_view text);
// address[:port], e.g. 127.0.0.20 or 127.0.0.20:3000.
std::optional<HubSpec> ParseHubSpec(std::string_view text);
// i=hex with i from 0 to 15, e.g. 3=30.
std::optional<std::pair<int, std::uint8_t>> ParseTableEntry(std::string_view text);
// One or two hexadecimal digits.
std::optional<std::uint8_t> ParseHexByte(std::string_view text);
// A decimal number from min to max.
std::optional<int> ParseNumber(std::string_view text, int min, int max);

std::string HelpText();

} // namespace rusim::cli
