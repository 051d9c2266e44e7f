/*
 * Turns the simulator's command line into an Options value or an error message, and holds the help
 * text. ParseOptions walks the arguments once from left to right and hands device and table values
 * to small parsers, which return nullopt for malformed text and leave the wording of the error to
 * their caller. Order matters for table entries, since they attach to the hub named most recently
 * before them. The first error ends parsing, and no partly filled Options is returned. The byte
 * and number parsers also serve the interactive commands.
 */
#include "cli_options.h"

#include <arpa/inet.h>
#include <charconv>
#include <rusim/hex.h>

namespace rusim::cli {

namespace {

// Keeps empty parts, so "a::b" gives "a", "" and "b", and an empty text gives one empty part. The
// result thus has at least one element, which lets ParseHubSpec read parts[0] without a size
// check. The parts are views into text and live no longer than the characters behind it.
std::vector<std::string_view> Split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) {
            return parts;
        }
        start = at + 1;
    }
}

// Accepts the text only if all of it is a number within min and max, both included. from_chars
// skips no blanks and takes no plus sign, so " 5" and "+5" fail, and "5x" fails because ptr stops
// before the end.
template <class T> std::optional<T> ParseDecimal(std::string_view text, T min, T max) {
    long long value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The range is checked on the wide value, before the cast. For a 16-bit port, 65536 is refused
    // here, where a cast first would have wrapped it to 0.
    if (text.empty() || ec != std::errc{} || ptr != end || value < min || value > max) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

bool IsIpv4(std::string_view text) {
    // inet_pton needs a terminated string, and the view may be a slice of a longer argument, so it
    // is copied.
    const std::string s(text);
    in_addr addr{};
    return ::inet_pton(AF_INET, s.c_str(), &addr) == 1;
}

} // namespace

std::optional<std::uint8_t> ParseHexByte(std::string_view text) {
    if (text.empty() || text.size() > 2) {
        return std::nullopt;
    }
    // A single digit gets a leading zero to make a whole byte: "7" is parsed as "07" and gives
    // 0x07.
    const std::string padded = text.size() == 1 ? "0" + std::string(text) : std::string(text);
    const auto bytes = ParseHex(padded);
    if (!bytes || bytes->size() != 1) {
        return std::nullopt;
    }
    return (*bytes)[0];
}

std::optional<int> ParseNumber(std::string_view text, int min, int max) {
    return ParseDecimal<int>(text, min, max);
}

std::optional<UnitSpec> ParseUnitSpec(std::string_view text) {
    const auto parts = Split(text, ':');
    if (parts.size() != 3 && parts.size() != 4) {
        return std::nullopt;
    }
    UnitSpec device;
    const auto port = ParseDecimal<std::uint16_t>(parts[1], 1, 65535);
    // Unit numbers above 15 are allowed on purpose: the hub's scan must ignore such a unit.
    const auto number = ParseDecimal<std::uint8_t>(parts[2], 0, 255);
    if (!IsIpv4(parts[0]) || !port || !number) {
        return std::nullopt;
    }
    device.address = std::string(parts[0]);
    device.port = *port;
    device.unitNumber = *number;
    if (parts.size() == 4) {
        const auto status = ParseHexByte(parts[3]);
        if (!status) {
            return std::nullopt;
        }
        device.status = *status;
    }
    return device;
}

std::optional<HubSpec> ParseHubSpec(std::string_view text) {
    const auto parts = Split(text, ':');
    if (parts.size() > 2 || !IsIpv4(parts[0])) {
        return std::nullopt;
    }
    HubSpec device;
    device.address = std::string(parts[0]);
    if (parts.size() == 2) {
        const auto port = ParseDecimal<std::uint16_t>(parts[1], 1, 65535);
        if (!port) {
            return std::nullopt;
        }
        device.port = *port;
    }
    return device;
}

// "3=30" becomes index 3 and value 0x30: the index is decimal, the value hexadecimal. A second
// equals sign makes three parts and is refused.
std::optional<std::pair<int, std::uint8_t>> ParseTableEntry(std::string_view text) {
    const auto parts = Split(text, '=');
    if (parts.size() != 2) {
        return std::nullopt;
    }
    const auto index = ParseDecimal<int>(parts[0], 0, 15);
    const auto value = ParseHexByte(parts[1]);
    if (!index || !value) {
        return std::nullopt;
    }
    return std::pair{*index, *value};
}

ParseResult ParseOptions(std::span<const std::string_view> args) {
    Options options;
    auto fail = [](std::string message) { return ParseResult{std::nullopt, std::move(message)}; };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inlineValue;
        // Only the first equals sign separates name and value, so "--hb-state=3=30" gives the name
        // "--hb-state" and the value "3=30". Arguments that do not start with two dashes are left
        // whole.
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            inlineValue = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // Yields the inline value if there is one, otherwise the next argument, even if that looks
        // like an option itself. Taking the next argument advances i, so a branch must call this
        // no more than once and keep the result; a second call would swallow another argument.
        auto value = [&]() -> std::optional<std::string_view> {
            if (inlineValue) {
                return inlineValue;
            }
            if (i + 1 < args.size()) {
                return args[++i];
            }
            return std::nullopt;
        };
        // Returns false if a value was attached, as in "--echo=on", which the caller reports as an
        // error. The target is set either way, which does no harm because the failure discards the
        // options.
        auto flag = [&](bool& target) {
            target = true;
            return !inlineValue;
        };
        // An owned copy of the name without its inline value, for the messages of the branch that
        // serves two options.
        const std::string name(arg);
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on after this, so a bad argument later still produces an error. Help
            // only lifts the demand for a device at the end.
            options.help = true;
        } else if (arg == "--echo") {
            if (!flag(options.echo)) {
                return fail("--echo takes no value");
            }
        } else if (arg == "--auto-status") {
            if (!flag(options.autoStatus)) {
                return fail("--auto-status takes no value");
            }
        } else if (arg == "--silent") {
            if (!flag(options.silent)) {
                return fail("--silent takes no value");
            }
        } else if (arg == "--unanswered-queries") {
            const auto v = value();
            // A missing value and a malformed one both end as nullopt and share one message, which
            // then quotes either nothing or the rejected text. The other options with values
            // follow the same pattern.
            const auto count = v ? ParseDecimal<int>(*v, 0, 1000) : std::nullopt;
            if (!count) {
                return fail("--unanswered-queries needs a count 0..1000, got '" +
                            std::string(v.value_or("")) + "'");
            }
            options.unansweredQueries = *count;
        } else if (arg == "--stdin-commands") {
            if (!flag(options.stdinCommands)) {
                return fail("--stdin-commands takes no value");
            }
        } else if (arg == "--unit") {
            const auto v = value();
            const auto device = v ? ParseUnitSpec(*v) : std::nullopt;
            if (!device) {
                return fail("--unit needs address:port:unitnumber[:status-hex], got '" +
                            std::string(v.value_or("")) + "'");
            }
            options.units.push_back(*device);
        } else if (arg == "--hb7000") {
            const auto v = value();
            const auto device = v ? ParseHubSpec(*v) : std::nullopt;
            if (!device) {
                return fail("--hb7000 needs address[:port], got '" + std::string(v.value_or("")) +
                            "'");
            }
            options.hubs.push_back(*device);
        } else if (arg == "--hb-state" || arg == "--hb-status") {
            const auto v = value();
            const auto entry = v ? ParseTableEntry(*v) : std::nullopt;
            if (!entry) {
                return fail(name + " needs unit=hex with unit 0..15, got '" +
                            std::string(v.value_or("")) + "'");
            }
            // Entries go to the last hub in the list, so without a hub there is nothing to attach
            // them to. With two hubs, an entry placed between them belongs to the first.
            if (options.hubs.empty()) {
                return fail(name + " must follow the --hb7000 it belongs to");
            }
            auto& table = arg == "--hb-state" ? options.hubs.back().unitStates
                                              : options.hubs.back().statusBytes;
            // Repeated entries for one unit are all kept, in the order given.
            table.push_back(*entry);
        } else if (arg == "--receive-buffer") {
            const auto v = value();
            // The upper limit 1 << 26 is 67108864 bytes. Zero is refused because Options uses 0 to
            // mean that the option was not given.
            const auto bytes = v ? ParseDecimal<int>(*v, 1, 1 << 26) : std::nullopt;
            if (!bytes) {
                return fail("--receive-buffer needs a byte count, got '" +
                            std::string(v.value_or("")) + "'");
            }
            options.receiveBuffer = *bytes;
        } else if (arg == "--max-segment") {
            const auto v = value();
            const auto bytes = v ? ParseDecimal<int>(*v, 88, 65535) : std::nullopt;
            if (!bytes) {
                return fail("--max-segment needs a byte count from 88 to 65535, got '" +
                            std::string(v.value_or("")) + "'");
            }
            options.maxSegment = *bytes;
        } else if (arg == "--log") {
            const auto v = value();
            // An empty name is refused, since an empty logPath stands for no recording.
            if (!v || v->empty()) {
                return fail("--log needs a file name or -");
            }
            options.logPath = std::string(*v);
        } else {
            // Quotes args[i] and not arg, so that the message shows the argument as typed, with
            // any inline value that was cut off above.
            return fail("unknown argument '" + std::string(args[i]) + "'");
        }
    }
    // Checked after the loop, because devices and --help may stand anywhere among the arguments.
    if (!options.help && options.units.empty() && options.hubs.empty()) {
        return fail("nothing to simulate: give at least one --unit or --hb7000");
    }
    return ParseResult{std::move(options), {}};
}

// CommandShell::CommandHelp cuts its text out of this string, from the first "Commands" to the
// first "Example:", with case significant. Neither word may appear earlier in that spelling, and
// the command list must stay between them. The raw string ends at the first closing parenthesis
// followed directly by a double quote, so the text must not contain that pair.
std::string HelpText() {
    return R"(ru-sim: simulated RU units and HB7000 hubs for the tshb hub to connect to.

The hub connects out to RU units on TCP port 8888 and to an HB7000 on TCP port 3000; each
simulated device listens on its own address and port and takes one connection at a time (a new
connection replaces the old one).

Usage:
  ru-sim [options] --unit SPEC... --hb7000 SPEC...

Devices:
  --unit ADDRESS:PORT:NUMBER[:STATUS]
        An RU unit with unit number NUMBER (0..15) and status byte STATUS (hex, default 30).
        It answers the unit number query 02 xx 31 03 with 02 NUMBER 31 03. Named unitNUMBER.
  --hb7000 ADDRESS[:PORT]
        An HB7000 (port default 3000). It answers the state poll 02 8A 2A 03 with
        02 8A 10 10 s0..s15 03 and the status poll 02 8A 30 03 with 02 8A 14 b0..b15 03.
        Named hb7000 (a second one hb7000-2, and so on).
  --hb-state UNIT=HEX
        State of unit UNIT (0..15) in the state table of the last --hb7000 (default 10;
        30 means online).
  --hb-status UNIT=HEX
        Status byte of unit UNIT in the status table of the last --hb7000 (default 00).

Behaviour (all devices):
  --echo         Answer every frame (except codes 11, 27 and 31 hex) with 02 u 1B n <frame> 03,
                 u the unit number (on an HB7000: byte 1 of the frame, units 0..15 only).
                 Frames longer than 255 bytes are not echoed.
  --auto-status  Units send their status frame 02 u 14 STATUS 03 when the hub's local address
                 frame 02 s 27 n text 03 arrives.
  --silent       Accept and record, but answer nothing.
  --receive-buffer BYTES
                 Receive buffer (SO_RCVBUF) of every device's connections, as a device with
                 little memory has; the kernel's minimum applies. With "read" and "pace" below,
                 the hub's bytes then pile up on the hub's side soon.
  --max-segment BYTES
                 Largest TCP segment the devices announce (1460 as on Ethernet). On loopback
                 the hub otherwise sends 64 KiB segments and buffers far more for a device.
  --unanswered-queries N
                 Units leave the first N unit number queries (02 xx 31 03) of each connection
                 unanswered, as a unit slow to come up (the hub's scan asks up to three times).

Output:
  --log FILE|-   Record every receive as a line "HH:MM:SS.mmm <peer> <hex bytes>", to FILE
                 or to standard output (-).
  One line "<peer> listening on ADDRESS:PORT" is printed for each device when it listens.

Control:
  --stdin-commands
        Read commands from standard input, one per line; end at end of input or "quit".
        Without it, ru-sim runs until SIGINT or SIGTERM (both stop it cleanly).
  -h, --help     This text.

Commands (PEER is unit0..unit15 by unit number, or hb7000):
  send PEER HEX...          send bytes now, e.g. send unit3 02 03 41 03
  status PEER               a unit sends its status frame; an HB7000 its status table
  states HUB                an HB7000 sends its state table
  state HUB UNIT HEX        set a unit's state in an HB7000's state table
  setstatus UNIT HEX        set a unit's status byte
  setstatus HUB UNIT HEX    set a status byte in an HB7000's status table
  close PEER                close the current connection
  refuse PEER on|off        stop listening (connects are refused) / listen again
  silent PEER on|off        answer nothing / answer again
  echo PEER on|off          echo mode
  read PEER on|off          stop reading the hub's connection (it stays up; sends and
                            answers to what was read still go out) / read again
  pace PEER BYTES MS        read at most BYTES every MS milliseconds, a slow device;
                            pace PEER 0 0 reads whatever arrives again
  autostatus UNIT on|off    status frame after the local address frame
  stop PEER | start PEER | restart PEER
  list                      one line per device with its state
  help                      the command list
  quit                      stop all devices and end

Example:
  ru-sim --unit 127.0.0.11:8888:0 --unit 127.0.0.12:8888:1 --unit 127.0.0.13:8888:2 \
         --hb7000 127.0.0.20:3000 --hb-state 3=30 --echo --auto-status --log -
)";
}

} // namespace rusim::cli
