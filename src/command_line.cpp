/*
 * Turns the program's arguments into one Options value and supplies the help and version texts.
 * The argc/argv form of Parse copies its arguments into strings and passes them to the vector
 * form, where Qt's parser splits options from positional arguments. The checks then run in a fixed
 * order, and the first fault found is returned as a kError result instead of being printed or
 * ending the process. Help and version are decided first, then the settings modes, then the
 * combinations and values of the other options. Values whose meaning belongs elsewhere, such as
 * addresses and setting names, are passed on as text.
 */
#include "command_line.h"

#include "build_id.h"

#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>

namespace cli {
namespace {

// The highest slot --monitor accepts, itself included. The slot error message and the help text
// spell the range out by hand, so they have to change together with this number.
constexpr int kHighestSlot = 16; // the HB7000 link

// Starts from fresh Options, so an error result carries nothing of what was already parsed: a
// caller that sees kError finds only the message filled in.
Options Wrong(std::string text) {
    Options wrong;
    wrong.mode = Mode::kError;
    wrong.error = std::move(text);
    return wrong;
}

// Compares with the names the platform layer itself gives its methods, so the spelling is kept in
// one place. The match is exact and case-sensitive: "raw" is found, "RAW" is not.
std::optional<plat::IcmpMethod> IcmpMethodNamed(const QString& name) {
    for (auto method :
         {plat::IcmpMethod::kDatagram, plat::IcmpMethod::kRaw, plat::IcmpMethod::kHelper})
        if (name == QLatin1String(plat::IcmpMethodName(method)))
            return method;
    // In Options an empty method also stands for "no --icmp given", so the caller has to test for
    // this result at once and turn it into an error.
    return std::nullopt;
}

// --get [NAME...] and --set NAME=VALUE...: alone, with the names or assignments as the
// positional arguments. Whether a name and its value are right is the settings' own judgement.
Options ParseSettingsMode(const QCommandLineParser& parser, bool get, bool set, int otherOptions) {
    // Tested first, so that below exactly one of the two is set and a single flag can choose both
    // the name and the mode.
    if (get && set)
        return Wrong("--get and --set cannot be combined");
    const char* which = get ? "--get" : "--set";
    if (otherOptions > 0)
        return Wrong(std::string(which) + " takes no other options");
    const QStringList positional = parser.positionalArguments();
    // Only --set needs an argument; --get without names is valid and leaves the settings list
    // empty, which asks for all of them.
    if (set && positional.isEmpty())
        return Wrong("--set takes one or more NAME=VALUE");
    Options options;
    options.mode = get ? Mode::kGet : Mode::kSet;
    for (const QString& text : positional)
        options.settings.push_back(text.toStdString());
    return options;
}

} // namespace

// The order of the blocks matters: each may rely on what the earlier ones have ruled out, and the
// early returns keep positional arguments of one mode from being judged by the rules of another.
Options Parse(const std::vector<std::string>& args) {
    QCommandLineParser parser;
    // "-abc" is one unknown option, not three.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{"h", "help"});
    const QCommandLineOption version(QStringList{"version"});
    const QCommandLineOption headless(QStringList{"headless"});
    // The third argument, a value name, is what makes an option take a value. With "--icmp" as the
    // last word the parse itself fails, so further down an option of this kind that is set has at
    // least one value and front() is valid.
    const QCommandLineOption icmp(QStringList{"icmp"}, {}, "method");
    const QCommandLineOption status(QStringList{"status"});
    const QCommandLineOption json(QStringList{"json"});
    const QCommandLineOption monitor(QStringList{"monitor"});
    const QCommandLineOption scan(QStringList{"scan"});
    const QCommandLineOption metrics(QStringList{"metrics"}, {}, "address");
    const QCommandLineOption pcap(QStringList{"pcap"}, {}, "file");
    const QCommandLineOption get(QStringList{"get"});
    const QCommandLineOption set(QStringList{"set"});
    parser.addOptions(
        {help, version, headless, icmp, status, json, monitor, scan, metrics, pcap, get, set});

    QStringList list;
    for (const auto& arg : args)
        list << QString::fromLocal8Bit(arg.data(), static_cast<qsizetype>(arg.size()));
    // Qt takes the first entry as the program name and expects it to be there, so an empty vector
    // is given one and then parses like a call without arguments.
    if (list.isEmpty())
        list << "tshb";
    // parse() only records an error, whereas process() would print it and exit. Unknown options
    // and missing values end here, even when --help is also given.
    if (!parser.parse(list))
        return Wrong(parser.errorText().toStdString());

    Options options;
    // Ahead of the combination checks, so "--help --status --monitor" still shows the help. With
    // both set, help wins over version.
    if (parser.isSet(help) || parser.isSet(version)) {
        options.mode = parser.isSet(help) ? Mode::kHelp : Mode::kVersion;
        return options;
    }

    // Has to return before the positional checks below, which would refuse a setting name such as
    // "RU0" as an unexpected argument.
    if (parser.isSet(get) || parser.isSet(set)) {
        int others = 0;
        for (const auto* option : {&headless, &icmp, &status, &json, &monitor, &scan, &metrics})
            others += parser.isSet(*option) ? 1 : 0;
        return ParseSettingsMode(parser, parser.isSet(get), parser.isSet(set), others);
    }

    // True for the two modes that talk to a hub already running; options that configure a hub are
    // refused for them further down.
    const bool client = parser.isSet(status) || parser.isSet(monitor);
    if (parser.isSet(status) && parser.isSet(monitor))
        return Wrong("--status and --monitor cannot be combined");
    if (parser.isSet(scan) && client)
        return Wrong("--scan cannot be combined with --status or --monitor");
    if (parser.isSet(json) && !parser.isSet(status))
        return Wrong("--json goes with --status");
    if (parser.isSet(pcap)) {
        if (!parser.isSet(monitor))
            return Wrong("--pcap goes with --monitor");
        // values() returns every occurrence, so a repeated option can be refused rather than one
        // of its values being picked silently.
        const QStringList values = parser.values(pcap);
        if (values.size() > 1 || values.front().isEmpty())
            return Wrong(values.size() > 1 ? "--pcap given more than once"
                                           : "--pcap takes a file, or - for standard output");
        // Converted back to the locale's encoding, as the arguments came in, because this text
        // names a file.
        options.pcap = values.front().toLocal8Bit().toStdString();
    }
    if (client && (parser.isSet(headless) || parser.isSet(icmp) || parser.isSet(metrics)))
        return Wrong("--headless, --icmp and --metrics are for the hub, not for --status or "
                     "--monitor");
    // No such check exists for --icmp, since a scan sends echo probes too and may be told which
    // method to use.
    if (parser.isSet(scan) && parser.isSet(headless))
        return Wrong("--headless is for the hub, not for --scan");
    if (parser.isSet(scan) && parser.isSet(metrics))
        return Wrong("--metrics is for the hub, not for --scan");
    if (parser.isSet(metrics)) {
        const QStringList values = parser.values(metrics);
        if (values.size() > 1)
            return Wrong("--metrics given more than once");
        // Whether it is an address the hub can listen on is the hub's own judgement: a wrong
        // one costs the page, not the hub.
        options.metrics = values.front().toStdString();
    }
    // Comes before the scan block, which returns early: placed after it, "--scan FROM TO --icmp
    // raw" would lose its method.
    if (parser.isSet(icmp)) {
        const QStringList values = parser.values(icmp);
        if (values.size() > 1)
            return Wrong("--icmp given more than once");
        options.icmp = IcmpMethodNamed(values.front());
        if (!options.icmp)
            return Wrong("--icmp takes datagram, raw or helper, not '" +
                         values.front().toStdString() + "'");
    }
    const QStringList positional = parser.positionalArguments();
    if (parser.isSet(scan)) {
        // Whether the two make a range that may be scanned is the scan's own judgement.
        if (positional.size() != 2)
            return Wrong("--scan takes two addresses, FROM and TO");
        options.mode = Mode::kScan;
        options.scanFrom = positional[0].toStdString();
        options.scanTo = positional[1].toStdString();
        // Returns before the positional check that follows, which would refuse the two addresses.
        // The flags set at the end keep their defaults, as --headless and --json have been refused
        // with --scan by now.
        return options;
    }
    if (!positional.isEmpty() && !parser.isSet(monitor))
        return Wrong("unexpected argument '" + positional.front().toStdString() + "'");
    for (const QString& text : positional) {
        bool number = false;
        // The flag is needed because toInt gives 0 on failure, so "abc" would otherwise pass as
        // slot 0. Base 10 is fixed: "010" is slot 10, and "0x10" is refused.
        const int slot = text.toInt(&number, 10);
        if (!number || slot < 0 || slot > kHighestSlot)
            return Wrong("not a slot: '" + text.toStdString() + "' (0 to 15, 16 the HB7000)");
        // Once each: the monitor request names every slot once and so stays within the hub's
        // bound for a request, however long the command line.
        if (std::find(options.monitorSlots.begin(), options.monitorSlots.end(), slot) ==
            options.monitorSlots.end())
            options.monitorSlots.push_back(slot);
    }

    options.headless = parser.isSet(headless);
    options.json = parser.isSet(json);
    // --status and --monitor cannot both be set here, so their order does not matter; with
    // neither, the program is the hub.
    options.mode = parser.isSet(status)    ? Mode::kStatus
                   : parser.isSet(monitor) ? Mode::kMonitor
                                           : Mode::kHub;
    return options;
}

Options Parse(int argc, char** argv) {
    std::vector<std::string> args;
    // A null entry becomes an empty string, because building a std::string from a null pointer is
    // undefined. With argc 0 the vector stays empty, which the other Parse handles.
    for (int i = 0; i < argc; ++i)
        args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return Parse(args);
}

// Kept by hand beside the parser: a new or changed option in Parse has to be entered here too. The
// same goes for exit status 2, which is kUsageStatus in the header.
std::string HelpText() {
    return "Usage: tshb [--headless] [--icmp datagram|raw|helper] [--metrics ADDR:PORT|off]\n"
           "       tshb --status [--json]\n"
           "       tshb --monitor [SLOT...] [--pcap FILE|-]\n"
           "       tshb --scan FROM TO [--icmp datagram|raw|helper]\n"
           "       tshb --get [NAME...]\n"
           "       tshb --set NAME=VALUE...\n"
           "\n"
           "Without arguments tshb is the hub: it relays command frames between the user\n"
           "application on TCP port 3000 and up to sixteen RU units, with a status window when\n"
           "there is a display.\n"
           "\n"
           "  --headless        run without a window even when there is a display; the event\n"
           "                    log's lines and the hub's state changes also go to stderr\n"
           "  --icmp METHOD     probe the units only with this ICMP echo method: datagram\n"
           "                    (ping socket), raw (raw socket) or helper (tshb-ping)\n"
           "  --metrics ADDR:PORT|off\n"
           "                    serve the hub's counters and states for Prometheus at\n"
           "                    http://ADDR:PORT/metrics (PORT alone: on 127.0.0.1), or serve\n"
           "                    none; over the \"Metrics\" setting, which is off when empty\n"
           "  --status          print the running hub's state: role, hub address, the\n"
           "                    application, and per slot the link and its frame counters\n"
           "  --json            with --status: the same as one JSON object\n"
           "  --monitor [SLOT...]\n"
           "                    print every frame the running hub passes (only those of the\n"
           "                    slots named, 0 to 16), one line each, until interrupted\n"
           "  --pcap FILE|-     with --monitor: write the frames as a capture for Wireshark\n"
           "                    (FILE, or - for standard output: tshb --monitor --pcap - |\n"
           "                    wireshark -k -i -), one packet per frame as it passes\n"
           "  --scan FROM TO    find the RU units and the HB7000 at the addresses FROM to TO\n"
           "                    (the same first three numbers; TO gives only the last one), as\n"
           "                    the IP Setting dialog's Auto Check does: progress on stderr, and\n"
           "                    on stdout a REGEDIT4 fragment (\"RU0\" to \"RU15\", \"HBIP\") to\n"
           "                    merge into the settings file; the settings are not changed.\n"
           "                    It probes every address of the range (echo, TCP 8888 and 3000)\n"
           "                    but this computer's own, and may run beside a running hub.\n"
           "  --get [NAME...]   print the settings (all, or those named), one NAME=value a\n"
           "                    line: RU0 to RU15, HBIP, HB, MainIP, Manual, Log, ShowIcon,\n"
           "                    Min, Metrics\n"
           "  --set NAME=VALUE...\n"
           "                    change settings: RU0..RU15 a dotted IPv4 address, a host name\n"
           "                    or HB (empty: no unit); HBIP a dotted IPv4 address or a host\n"
           "                    name; MainIP a dotted IPv4 address; HB 0 Normal, 1 Backup Main,\n"
           "                    2 Backup Slave; Manual, Log, ShowIcon, Min 0 or 1; Metrics as\n"
           "                    --metrics takes it. A wrong name or value writes nothing.\n"
           "                    A running hub of this user applies the change at once (only a\n"
           "                    slot whose address changed is linked anew); otherwise it\n"
           "                    applies at the next start. Min and Metrics apply at the next\n"
           "                    start. SIGHUP makes a running hub read the settings file again\n"
           "                    and open its event log anew.\n"
           "  --version         print the version and build id\n"
           "  -h, --help        print this help\n"
           "\n"
           "Exit status: 0 success (also a second start beside a running hub of this user),\n"
           "1 no running hub or none this user trusts (--status, --monitor), the hub's name\n"
           "held by a program that is not a hub of this user, output or a settings file that\n"
           "could not be written, or a running hub that did not apply --set (the change is\n"
           "stored), 2 wrong arguments (also a range that --scan cannot scan, a setting or\n"
           "value that --get or --set does not know),\n"
           "3 a scan that did not cover its whole range (--scan writes no fragment then).\n";
}

std::string VersionText() {
    // The leading std::string makes the first plus a string concatenation, as two character
    // pointers cannot be added. TSHB_BUILD_ID has to be a string literal, since it is joined to
    // its neighbours at compile time.
    return std::string("tshb ") + kVersion + " (build " TSHB_BUILD_ID ")";
}

} // namespace cli
