/*
 * Executes one line of text as a command on the simulated devices and reports done, failed or quit
 * together with a message. A line is cut into words, the second word selects the device by name,
 * and the rest is matched by command, number of arguments and kind of device. Whatever matches no
 * branch ends in one general error at the bottom. The shell itself holds only the list of devices;
 * changes of state are made through calls on them.
 */
#include "command_shell.h"

#include "cli_options.h"

#include <rusim/hex.h>
#include <rusim/hub_sim.h>
#include <rusim/unit_sim.h>

namespace rusim::cli {

namespace {

// Runs of blanks count as one separator, and blanks at either end give no empty word. The carriage
// return is included so that lines ending in CR LF work. The words are views into line.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            words.push_back(line.substr(start, i - start));
        }
    }
    return words;
}

// An empty result means neither word was given, which differs from a contained false. Callers must
// test for presence before they read the value.
std::optional<bool> OnOff(std::string_view word) {
    if (word == "on") {
        return true;
    }
    if (word == "off") {
        return false;
    }
    return std::nullopt;
}

// Takes 0 to 15 without leading zeros: "12" gives 10 + 2, while "07" and "16" are refused.
std::optional<int> UnitIndex(std::string_view word) {
    if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') {
        return word[0] - '0';
    }
    if (word.size() == 2 && word[0] == '1' && word[1] >= '0' && word[1] <= '5') {
        return 10 + (word[1] - '0');
    }
    return std::nullopt;
}

using Result = CommandShell::Result;
using Outcome = CommandShell::Outcome;

Result Ok(std::string text = {}) {
    return Result{Outcome::Done, std::move(text)};
}
Result Fail(std::string text) {
    return Result{Outcome::Failed, std::move(text)};
}

Result Check(bool ok, std::string_view what, const Peer& peer) {
    if (ok) {
        return Ok();
    }
    // The connection is looked at after the failure, so the hint describes the state at that
    // moment.
    return Fail(std::string(what) + " failed on " + peer.Name() +
                (peer.IsConnected() ? "" : " (no connection)"));
}

} // namespace

// The pointers are used without a null check and are not owned here, so the list must hold no null
// and the devices must outlive the use of the shell.
CommandShell::CommandShell(std::vector<Peer*> peers) : m_peers(std::move(peers)) {}

Peer* CommandShell::Find(std::string_view name) const {
    for (Peer* p : m_peers) {
        if (p->Name() == name) {
            return p;
        }
    }
    return nullptr;
}

std::string CommandShell::List() const {
    std::string text;
    for (const Peer* p : m_peers) {
        // The line break goes before each entry but the first, so the text does not end in one.
        if (!text.empty()) {
            text.push_back('\n');
        }
        text += p->Name() + " " + p->Address() + ":" + std::to_string(p->Port());
        text += p->IsRunning() ? (p->IsRefusing() ? " refusing" : " listening") : " stopped";
        text += p->IsConnected() ? " connected" : " idle";
        text += " accepts=" + std::to_string(p->AcceptCount());
        text += " received=" + std::to_string(p->ReceivedCount());
        if (p->IsEcho()) {
            text += " echo";
        }
        if (p->IsSilent()) {
            text += " silent";
        }
        if (!p->IsReading()) {
            text += " not-reading";
        }
    }
    return text;
}

CommandShell::Result CommandShell::Execute(std::string_view line) {
    const auto words = Words(line);
    // Blank lines and lines starting with # succeed and do nothing, so a command script may
    // contain comments.
    if (words.empty() || words[0].starts_with('#')) {
        return Ok();
    }
    const std::string_view cmd = words[0];
    if (cmd == "quit" || cmd == "exit") {
        return Result{Outcome::Quit, {}};
    }
    if (cmd == "help") {
        return Ok(CommandHelp());
    }
    if (cmd == "list") {
        return Ok(List());
    }
    // From here on a device is required. An unknown command standing alone therefore gets this
    // message too.
    if (words.size() < 2) {
        return Fail("'" + std::string(cmd) + "' needs a device name; try help");
    }
    Peer* peer = Find(words[1]);
    if (peer == nullptr) {
        return Fail("no device named '" + std::string(words[1]) + "'");
    }
    // At most one of these is expected to be set; a null pointer shuts off the commands meant for
    // the other kind of device.
    auto* unit = dynamic_cast<UnitSim*>(peer);
    auto* hub = dynamic_cast<HubSim*>(peer);
    // Counts the words after the device name. Branches compare it exactly, so "close unit3 now" is
    // not taken as a close and reaches the general error.
    const std::size_t argc = words.size() - 2;

    if (cmd == "send") {
        std::string hex;
        for (std::size_t i = 2; i < words.size(); ++i) {
            hex.append(words[i]).push_back(' ');
        }
        const auto bytes = ParseHex(hex);
        if (!bytes || bytes->empty()) {
            return Fail("send needs hexadecimal bytes, e.g. send unit3 02 03 41 03");
        }
        return Check(peer->Send(*bytes), "send", *peer);
    }
    if (cmd == "status" && argc == 0) {
        const bool sent = unit != nullptr  ? unit->SendStatus()
                          : hub != nullptr ? hub->SendStatusTable()
                                           : false;
        return Check(sent, "status", *peer);
    }
    if (cmd == "states" && argc == 0 && hub != nullptr) {
        return Check(hub->SendStateTable(), "states", *peer);
    }
    if (cmd == "close" && argc == 0) {
        return Check(peer->CloseConnection(), "close", *peer);
    }
    if (cmd == "stop" && argc == 0) {
        peer->Stop();
        return Ok();
    }
    if ((cmd == "start" || cmd == "restart") && argc == 0) {
        const bool ok = cmd == "start" ? peer->Start() : peer->Restart();
        if (!ok) {
            return Fail("cannot listen on " + peer->Address() + ":" + std::to_string(peer->Port()));
        }
        return Ok(peer->Name() + " listening on " + peer->Address() + ":" +
                  std::to_string(peer->Port()));
    }
    if (argc == 1) {
        // Tests whether a switch word is present, not whether it is "on". Any other word skips
        // this block and may still be the hex value of setstatus.
        if (const auto on = OnOff(words[2])) {
            if (cmd == "refuse") {
                return Check(peer->SetRefusing(*on), "refuse", *peer);
            }
            if (cmd == "silent") {
                peer->SetSilent(*on);
                return Ok();
            }
            if (cmd == "echo") {
                peer->SetEcho(*on);
                return Ok();
            }
            if (cmd == "read") {
                peer->SetReading(*on);
                return Ok();
            }
            if (cmd == "autostatus" && unit != nullptr) {
                unit->SetAutoStatus(*on);
                return Ok();
            }
        }
        // This is the form for a unit, as in "setstatus unit3 31". A hub takes the unit index as
        // well, as in "setstatus hb7000 3 31", and is handled further down.
        if (cmd == "setstatus" && unit != nullptr) {
            if (const auto value = ParseHexByte(words[2])) {
                unit->SetStatus(*value);
                return Ok();
            }
        }
    }
    if (argc == 2 && cmd == "pace") {
        const auto bytes = ParseNumber(words[2], 0, 1 << 20);
        const auto ms = ParseNumber(words[3], 0, 60000);
        // Zero bytes ends the pacing and goes with any accepted time. A positive amount needs a
        // positive interval, so "pace unit3 1024 0" is refused.
        if (bytes && ms && (*bytes == 0 || *ms > 0)) {
            peer->SetReadPace(static_cast<std::size_t>(*bytes), std::chrono::milliseconds(*ms));
            return Ok();
        }
        return Fail("pace needs BYTES and MS, e.g. pace unit3 1024 200; pace unit3 0 0 ends it");
    }
    if (argc == 2 && hub != nullptr && (cmd == "state" || cmd == "setstatus")) {
        const auto index = UnitIndex(words[2]);
        const auto value = ParseHexByte(words[3]);
        if (index && value) {
            if (cmd == "state") {
                hub->SetUnitState(*index, *value);
            } else {
                hub->SetStatusByte(*index, *value);
            }
            return Ok();
        }
    }
    return Fail("cannot do '" + std::string(line) + "'; try help");
}

// Reuses the command section of the full help, so the list is kept in one place. Should "Commands"
// vanish from that text, substr would throw.
std::string CommandShell::CommandHelp() {
    const std::string help = HelpText();
    const auto from = help.find("Commands");
    const auto to = help.find("Example:");
    // The section is followed by an empty line before "Example:". Taking one character less drops
    // one of the two line breaks at the end.
    return help.substr(from, to - from - 1);
}

} // namespace rusim::cli
